// One run of a program as a child process: what it wrote and what it used.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kestrova::bench {

struct ChildRun {
    bool started = false;
    int exit_status = -1;      ///< 128 + signal when a signal ended it
    std::size_t out_bytes = 0; ///< standard output is counted, not kept
    std::size_t out_lines = 0;
    std::string err; ///< standard error, whole
    double wall_seconds = 0;
    double cpu_seconds = 0;     ///< user + system
    long peak_resident_kb = -1; ///< ru_maxrss of the child alone
};

/// Runs `words` (the program first) to its end, reading its standard output
/// as fast as it comes. The child is started by a small copy of this program
/// (`launcher_flag`): a process started straight from a large one is charged
/// that one's resident memory in its own peak.
ChildRun run_child(const std::vector<std::string>& words);

/// The word that makes this program a launcher: main() hands the rest of its
/// arguments to run_as_launcher when argv[1] is this.
inline constexpr const char* launcher_flag = "--launch-measured";

/// Starts `argv` (null-terminated) with this process's standard streams,
/// waits for it and writes "exit-status peak-kB cpu-seconds" to descriptor 3.
int run_as_launcher(char** argv);

} // namespace kestrova::bench
