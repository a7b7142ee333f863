// `kestrova-cli judge` as a child process: waits for lines on its standard
// error, sends signals, collects the exit code. Every wait is bounded; the
// destructor kills and reaps a child that is still running.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kestrova::judge_test {

class JudgeProcess {
public:
    /// Starts the built kestrova-cli with "judge" and `args`.
    explicit JudgeProcess(const std::vector<std::string>& args);
    ~JudgeProcess();
    JudgeProcess(const JudgeProcess&) = delete;
    JudgeProcess& operator=(const JudgeProcess&) = delete;

    /// The first whole line of standard error containing `text`, once it
    /// has arrived; nothing when the child ends or `limit` passes first.
    std::optional<std::string> wait_for_line(std::string_view text,
                                             std::chrono::milliseconds limit);
    /// "127.0.0.1:41234" from the ready line; "" when none came.
    std::string wait_until_listening(std::chrono::milliseconds limit);
    void send_signal(int signal);
    /// The exit code, once the child exits by itself within `limit`; -1
    /// when it did not (or ended by a signal).
    int wait_for_exit(std::chrono::milliseconds limit);
    const std::string& standard_error() const { return err_; }

private:
    bool read_some(std::chrono::milliseconds limit);

    pid_t pid_ = -1;
    int err_fd_ = -1;
    bool reaped_ = false;
    std::string err_;
};

} // namespace kestrova::judge_test
