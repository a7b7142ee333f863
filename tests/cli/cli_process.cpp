/*
 * Spawns kestrova-cli as a child with posix_spawnp, wiring its standard input and output to pipes
 * and its standard error to a pipe or a pseudo-terminal, then gathers what it writes under bounded
 * waits. start() builds the pipes and keeps our ends. The input end is either written whole and
 * closed at once, or kept open for the OpenInput constructor. collect() polls both outputs into
 * result_, and reap() records the exit code. still_running_after() and finish() alternate the two
 * in 20 ms steps, and the destructor kills and reaps a child that was never seen to exit.
 */
#include "cli_process.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Declared by hand and passed to posix_spawnp, so the child gets the test process's environment.
extern char** environ;

namespace kestrova::cli_test {

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    int read = -1;
    int write = -1;
};

Pipe make_pipe() {
    int fds[2] = {-1, -1};
    // O_CLOEXEC keeps these ends out of any child. The dup2 file actions give fresh descriptors 0,
    // 1 and 2 without the flag, so only those survive the exec.
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    return {fds[0], fds[1]};
}

// A terminal for standard error: the master side, and the name of the side
// the child opens.
int open_terminal(std::string& child_side) {
    // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal.
    // grantpt and unlockpt must succeed before the child side can be opened.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    // ptsname returns a static buffer, so the name is copied into the string at once.
    child_side = ptsname(master);
    return master;
}

// The child starts with SIGINT at its default and unblocked, whatever the
// test runner does with it.
void reset_signals(posix_spawnattr_t& attributes) {
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    // SIGPIPE is also put back to its default, so the child does not inherit whatever disposition
    // the runner set.
    sigaddset(&defaults, SIGPIPE);
    // An empty mask means the child starts with no signal blocked, even if the spawning thread
    // blocks some.
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &mask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

// Writes `bytes` to the child's standard input. A child that has already
// ended (a launcher that gave up before reading, say) closed it: that is no
// fault of the test's, and its exit code tells what happened, so the write
// fails quietly instead of raising SIGPIPE, which would end the test binary.
bool write_to_child(int fd, const std::string& bytes) {
    sigset_t pipe_signal, before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // Blocking SIGPIPE only in this thread leaves a failed write's signal pending instead of
    // delivered.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    const bool reader_gone = written < 0 && errno == EPIPE;
    if (reader_gone) {
        const timespec now{};
        // A zero timeout takes the pending signal without waiting, so restoring the mask below
        // does not deliver it.
        sigtimedwait(&pipe_signal, nullptr, &now); // the pending SIGPIPE, taken
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // A gone reader counts as success, while a short write counts as failure.
    return reader_gone || written == static_cast<ssize_t>(bytes.size());
}

} // namespace

CliProcess::CliProcess(const std::vector<std::string>& args, const std::string& input,
                       bool stderr_on_terminal, const std::vector<std::string>& launcher) {
    // The whole input is written before any output is read, so it must fit the pipe's buffer.
    // Otherwise the write could block while the child is stuck on a full output pipe.
    EXPECT_LT(input.size(), 60'000u);
    const int in = start(args, stderr_on_terminal, launcher);
    if (!input.empty()) {
        EXPECT_TRUE(write_to_child(in, input)) << std::strerror(errno);
    }
    // Closing gives the child end of file after the input.
    close(in);
}

CliProcess::CliProcess(OpenInput, const std::vector<std::string>& args)
    : in_fd_(start(args, false, {})) {}

void CliProcess::write_input(const std::string& bytes) {
    EXPECT_LT(bytes.size(), 60'000u);
    ASSERT_GE(in_fd_, 0);
    EXPECT_EQ(write(in_fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

void CliProcess::close_input() {
    // Closing twice is harmless: -1 marks the end as closed, and the destructor skips it.
    if (in_fd_ >= 0)
        close(in_fd_);
    in_fd_ = -1;
}

// Spawns the child; our end of its standard input.
int CliProcess::start(const std::vector<std::string>& args, bool stderr_on_terminal,
                      const std::vector<std::string>& launcher) {
    // err stays {-1, -1} until chosen. With a terminal, err.write remains -1, which the close loop
    // below skips.
    Pipe in = make_pipe(), out = make_pipe(), err;
    std::string terminal;
    if (stderr_on_terminal)
        err.read = open_terminal(terminal);
    else
        err = make_pipe();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    if (stderr_on_terminal)
        posix_spawn_file_actions_addopen(&actions, 2, terminal.c_str(), O_RDWR | O_NOCTTY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    reset_signals(attributes);

    // argv is the launcher words, then the CLI path, then args. For example, no launcher and args
    // {"check", "-t", "2"} give {KESTROVA_CLI_PATH, "check", "-t", "2", nullptr}.
    std::vector<std::string> words = launcher;
    words.push_back(KESTROVA_CLI_PATH);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers stay valid because words is not changed after this loop.
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    // posix_spawnp searches PATH when argv[0] has no slash, so a launcher can be a bare program
    // name.
    EXPECT_EQ(posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);

    // The parent must close the child's ends. While it holds out.write or err.write, reads there
    // would never see end of file.
    for (int fd : {in.read, out.write, err.write})
        if (fd >= 0)
            close(fd);
    out_fd_ = out.read;
    err_fd_ = err.read;
    return in.write;
}

CliProcess::~CliProcess() {
    // Reaping after SIGKILL keeps the child from staying a zombie.
    if (!exited_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        reap(true);
    }
    for (int fd : {out_fd_, err_fd_, in_fd_})
        if (fd >= 0)
            close(fd);
}

void CliProcess::send_interrupt() {
    send_signal(SIGINT);
}

void CliProcess::send_signal(int signal) {
    ASSERT_GT(pid_, 0);
    kill(pid_, signal);
}

bool CliProcess::reap(bool block) {
    int status = 0;
    // waitpid gives 0 under WNOHANG while the child runs, and -1 on error. Both leave exited_
    // false.
    pid_t done = waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (done != pid_)
        return false;
    exited_ = true;
    // A death by signal N maps to 128 + N, as a shell reports it: SIGINT (2) gives 130, and
    // SIGKILL (9) gives 137.
    result_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

// Reads whatever both outputs have until `limit` has passed or both ended.
void CliProcess::collect(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // A descriptor set to -1, here or by close_output(), is ignored by poll and skipped below.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    std::string* sinks[2] = {&result_.out, &result_.err};
    while (Clock::now() < deadline && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The timeout is at least 1 ms, so poll never spins with zero near the deadline. A timeout
        // or a poll error just re-checks the loop condition.
        if (poll(fds, 2, static_cast<int>(std::max<std::int64_t>(left.count(), 1))) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR are read too, so end of file or EIO is seen and that output
            // dropped.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[8192];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0)
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR)
                fds[i].fd = -1; // end of file (a terminal says EIO once the child is gone)
        }
    }
}

void CliProcess::close_output() {
    if (out_fd_ >= 0)
        close(out_fd_);
    out_fd_ = -1;
}

// With a limit of 0 the loop never runs: no output is collected and no reap is tried, so the
// answer rests on earlier reaps.
bool CliProcess::still_running_after(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        collect(20ms);
        if (reap(false))
            return false;
    }
    return !exited_;
}

CliResult CliProcess::finish(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!exited_ && Clock::now() < deadline) {
        collect(20ms);
        reap(false);
    }
    if (!exited_) {
        kill(pid_, SIGKILL);
        reap(true);
        ADD_FAILURE() << "kestrova-cli did not end in time; killed";
        // -1 replaces the 137 that the blocking reap recorded, marking a timeout.
        result_.exit_code = -1;
    }
    // This stops earlier once both outputs reach end of file.
    collect(200ms); // what was still in the pipes
    return result_;
}

CliResult run_cli(const std::vector<std::string>& args, const std::string& input,
                  std::chrono::milliseconds limit) {
    // After finish() has reaped the child, the destructor only closes descriptors.
    CliProcess process(args, input);
    return process.finish(limit);
}

} // namespace kestrova::cli_test
