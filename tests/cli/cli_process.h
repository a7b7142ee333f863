// kestrova-cli as a child process: arguments, bytes on standard input,
// standard error on a pipe or on a terminal, signals, bounded waits.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrova::cli_test {

using namespace std::chrono_literals;

struct CliResult {
    int exit_code = -1; ///< -1 when it did not exit in time (then it was killed)
    std::string out;
    std::string err;
};

/// Asks CliProcess to keep the child's standard input open for writing.
struct OpenInput {};

class CliProcess {
public:
    /// Starts the built kestrova-cli with `args`; `input` is its whole
    /// standard input (at most 60 KB, so it fits in the pipe).
    /// `launcher` words, when given, come first: a program found on PATH
    /// that runs the rest (prlimit, unshare).
    explicit CliProcess(const std::vector<std::string>& args, const std::string& input = {},
                        bool stderr_on_terminal = false,
                        const std::vector<std::string>& launcher = {});
    /// Starts it with its standard input on a pipe that stays open:
    /// write_input() feeds it, close_input() ends it.
    CliProcess(OpenInput, const std::vector<std::string>& args);
    ~CliProcess();
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    void send_interrupt();
    void send_signal(int signal);
    pid_t pid() const { return pid_; }
    /// Collects output for up to `limit`; false once the process has exited.
    bool still_running_after(std::chrono::milliseconds limit);
    /// Standard output collected so far.
    const std::string& output_so_far() const { return result_.out; }
    /// Standard error collected so far.
    const std::string& errors_so_far() const { return result_.err; }
    /// Closes our end of its standard output, as a reader that went away.
    void close_output();
    /// With OpenInput: writes all of `bytes` to its standard input (at most
    /// what the pipe holds, 60 KB), and ends that input.
    void write_input(const std::string& bytes);
    void close_input();
    /// Waits up to `limit` for the exit, then kills it.
    CliResult finish(std::chrono::milliseconds limit = 30s);

private:
    int start(const std::vector<std::string>& args, bool stderr_on_terminal,
              const std::vector<std::string>& launcher);
    void collect(std::chrono::milliseconds limit);
    bool reap(bool block);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int in_fd_ = -1; ///< with OpenInput, until close_input()
    CliResult result_;
    bool exited_ = false;
};

/// Runs kestrova-cli to its end (at most `limit`).
CliResult run_cli(const std::vector<std::string>& args, const std::string& input = {},
                  std::chrono::milliseconds limit = 30s);

} // namespace kestrova::cli_test
