// One run of the command-line front end, kestrova-cli check, over the farm's
// proxies, as a child process: its own wall time, memory and verdicts.
#pragma once

#include "proxy_farm.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kestrova::bench {

struct CliSettings {
    std::string program; ///< path of kestrova-cli
    int threads = 30;
    std::int64_t timeout_ms = 2000;
    std::string probe_url;
    std::string work_prefix; ///< the address list and the results go to PREFIX.list / .tsv
    double time_cap_seconds = 600;
    /// A program and its words that run it, e.g. {"/usr/bin/prlimit", "--nofile=1024:1024", "--"}.
    std::vector<std::string> wrapper;
    std::vector<std::string> more_words{}; ///< further options of the check ("--integrity")
};

struct CliRunResult {
    bool finished = false; ///< exited 0 or 3 (done, some untested) within the time cap
    int exit_status = -1;
    double wall_seconds = 0;
    double cpu_seconds = 0;
    long peak_resident_kb = -1; ///< its VmHWM, last read while it ran (every 5 ms)
    std::map<std::string, bool> usable_by_address;           ///< from its tsv output
    std::map<std::string, std::string> integrity_by_address; ///< "intact", "modified" or ""
    std::size_t results = 0;                                 ///< lines of its tsv output
    std::size_t usable = 0; ///< counted by line, so repeated addresses count each time
    std::size_t unusable = 0;
    std::size_t untested = 0;
    std::string notices; ///< its standard error
};

CliRunResult run_cli(const std::vector<FarmProxy>& proxies, const CliSettings& settings);

} // namespace kestrova::bench
