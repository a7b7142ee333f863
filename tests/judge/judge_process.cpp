/*
 * Runs the CLI's judge command as a child, with standard output discarded and standard error fed
 * into a pipe, and collects everything read from that pipe in err_. wait_for_line and
 * wait_for_exit both pull bytes through read_some, which closes the pipe once it reaches end of
 * file. wait_for_exit takes that close as the sign the child has exited and then reaps it with
 * waitpid. reaped_ records the reap, so neither send_signal nor the destructor acts on a process
 * ID that may since have been reused.
 */
#include "judge_process.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrova::judge_test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero so that after the deadline poll returns at once, rather than taking a negative
// timeout as a wait without end.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

} // namespace

JudgeProcess::JudgeProcess(const std::vector<std::string>& args) {
    int err_pipe[2];
    // Both ends are close-on-exec, so the child keeps only the copy placed on its descriptor 2; a
    // stray inherited write end would keep the pipe open after the child exits.
    if (pipe2(err_pipe, O_CLOEXEC) != 0)
        return;
    std::vector<std::string> words = {KESTROVA_CLI_PATH, "judge"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers point into words, which stays alive until after posix_spawn has run.
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // posix_spawn does not search PATH, so KESTROVA_CLI_PATH must be a path to the binary. On
    // failure pid_ is -1, but err_fd_ still gets the read end; its only writer is closed below, so
    // reads see end of file at once.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(err_pipe[1]);
    err_fd_ = err_pipe[0];
}

JudgeProcess::~JudgeProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (err_fd_ >= 0)
        ::close(err_fd_);
}

bool JudgeProcess::read_some(std::chrono::milliseconds limit) {
    pollfd readable{err_fd_, POLLIN, 0};
    // A timeout or poll error returns false and leaves the pipe open; only a read of zero bytes or
    // a read error closes it.
    if (err_fd_ < 0 || ::poll(&readable, 1, static_cast<int>(limit.count())) <= 0)
        return false;
    char buffer[4096];
    const ssize_t n = ::read(err_fd_, buffer, sizeof buffer);
    if (n <= 0) {
        ::close(err_fd_);
        err_fd_ = -1;
        return false;
    }
    err_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> JudgeProcess::wait_for_line(std::string_view text,
                                                       std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const std::size_t at = err_.find(text);
        // A match counts only once its line has ended with a newline, so a line still arriving is
        // waited for rather than cut short.
        const std::size_t end = at == std::string::npos ? at : err_.find('\n', at);
        if (end != std::string::npos) {
            // Looks back to the newline before the match so the whole line is returned: for
            // "x\nlistening on a:1\n" and "listening on ", the result is "listening on a:1".
            const std::size_t start = err_.rfind('\n', at);
            const std::size_t from = start == std::string::npos ? 0 : start + 1;
            return err_.substr(from, end - from);
        }
        if (!read_some(left_until(deadline)))
            return std::nullopt;
    }
}

std::string JudgeProcess::wait_until_listening(std::chrono::milliseconds limit) {
    const std::string prefix = "listening on ";
    const std::optional<std::string> line = wait_for_line(prefix, limit);
    return line ? line->substr(line->find(prefix) + prefix.size()) : std::string();
}

void JudgeProcess::send_signal(int signal) {
    if (pid_ > 0 && !reaped_)
        ::kill(pid_, signal);
}

int JudgeProcess::wait_for_exit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // Standard error closes when the child exits; then reap it.
    while (err_fd_ >= 0 && Clock::now() < deadline)
        read_some(left_until(deadline));
    // A pipe still open at the deadline means no exit was seen, so the child is left for the
    // destructor to kill and reap.
    if (pid_ <= 0 || err_fd_ >= 0)
        return -1;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_)
        return -1;
    reaped_ = true;
    // A child ended by a signal also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace kestrova::judge_test
