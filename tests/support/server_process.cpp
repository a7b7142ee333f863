/*
 * Runs real server programs as children, each in a process group of its own, waits until they
 * accept TCP connections, and on stop kills and reaps the whole group. start_server ties the parts
 * together. On each attempt it makes a fresh TempDirectory, picks a port and gets the command line
 * from the CommandFor callback. It then starts a ServerProcess with its output in output.txt and
 * polls until the port accepts. ServerProcess keeps the child's id, which is also its group id,
 * and a pidfd when the system has one, so waiting can wake as soon as the child exits.
 */
#include "support/server_process.h"

#include "support/loopback_server.h"
#include "support/socket_util.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace kestrova::test_support {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto start_limit = 5000ms;
constexpr int connect_timeout_ms = 200;
constexpr int retry_pause_ms = 20;
// unused_port can hand out a port that another process binds first, so start_server tries up to
// three ports, each with a new folder.
constexpr int port_attempts = 3;

// A pidfd becomes readable when the process exits. It is -1 when the system header lacks the call
// or the call fails, and waiting then falls back to plain sleeps.
int open_exit_fd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    return -1;
#endif
}

/// The child's side of fork(): only async-signal-safe calls from here on.
[[noreturn]] void become(char* const* argv, const char* output, pid_t parent) {
    // The group of its own lets stop() reach the server and every helper it forks through
    // kill(-pid).
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, the death signal would never come, so the child
    // quits instead of running unwatched.
    if (getppid() != parent)
        _exit(127);
    // The child inherits the test's signal mask and SIGPIPE setting across exec; both are reset so
    // the server starts with a clear mask and default SIGPIPE.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // Output and error share one truncated file, and input is /dev/null, so the server never reads
    // the test's terminal.
    const int out = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0)
        _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    close_range(3, ~0U, 0); // sockets of the test must not live on in the server
    execv(argv[0], argv);
    // Reached only when execv fails; the parent then sees an early exit with status 127.
    _exit(127);
}

/// Reaps what is left of a killed program's group. The helpers it forked
/// become this process's children when it dies (see the subreaper below).
void reap_group(pid_t group) {
    for (;;) {
        // waitpid on -group takes any child still in that group and blocks until it exits; EINTR
        // retries, and any other error, such as no children left, ends the loop.
        const pid_t reaped = waitpid(-group, nullptr, 0);
        if (reaped < 0 && errno != EINTR)
            return; // none left
    }
}

} // namespace

// --- TempDirectory ---------------------------------------------------------------

TempDirectory::TempDirectory(std::string_view prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp fills in the XXXXXX in place; on failure path_ stays empty, so valid() is false and
    // the destructor removes nothing.
    if (mkdtemp(pattern.data()) != nullptr)
        path_ = std::move(pattern);
}

TempDirectory::~TempDirectory() {
    if (path_.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

TempDirectory::TempDirectory(TempDirectory&& other) noexcept
    : path_(std::exchange(other.path_, std::string())) {}

std::string TempDirectory::file(std::string_view name) const {
    return path_ + "/" + std::string(name);
}

bool TempDirectory::write(std::string_view name, std::string_view text) const {
    std::ofstream out(file(name), std::ios::binary);
    out << text;
    // False when the file could not be opened or written.
    return static_cast<bool>(out);
}

std::string TempDirectory::read(std::string_view name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// --- ServerProcess ---------------------------------------------------------------

ServerProcess::ServerProcess(const std::vector<std::string>& command, const std::string& output) {
    if (command.empty())
        return;
    // execv needs non-const char pointers, so they point into a local copy of the words; the
    // forked child has its own copy of this memory.
    std::vector<std::string> words = command;
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    // Orphaned helpers of the server (danted forks a score of them) come to
    // this process instead of init, so that stop() can reap them.
    static const bool subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    (void)subreaper;
    // Taken before fork so the child can compare it with getppid().
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0)
        become(argv.data(), output.c_str(), parent);
    if (pid < 0)
        return;
    setpgid(pid, pid); // as in the child: whichever runs first
    pid_ = pid;
    exit_fd_ = open_exit_fd(pid);
}

ServerProcess::~ServerProcess() {
    stop();
}

ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exit_fd_(std::exchange(other.exit_fd_, -1)) {}

bool ServerProcess::running() {
    if (pid_ <= 0)
        return false;
    // Looked at without reaping: the program's id names its group until the
    // group has been killed.
    siginfo_t info{};
    // WNOWAIT leaves the exited child unreaped, so its id keeps naming the group; with WNOHANG,
    // si_pid stays 0 while nothing has exited.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == 0)
        return true;
    stop(); // its helpers may still run
    return false;
}

bool ServerProcess::wait_until_accepting(const std::string& address, std::uint16_t port,
                                         std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (running() && Clock::now() < deadline) {
        // Success still requires the program to be alive after the connect succeeded.
        if (can_connect(address, port, connect_timeout_ms))
            return running();
        // Pause before the next attempt, but wake at once if the program exits.
        if (exit_fd_ >= 0) {
            pollfd exit{exit_fd_, POLLIN, 0};
            ::poll(&exit, 1, retry_pause_ms);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(retry_pause_ms));
        }
    }
    return false;
}

void ServerProcess::stop() {
    if (pid_ <= 0)
        return;
    // The group first, then the program by its own id, which reaches it even when it no longer
    // belongs to that group.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    // Reaps the program itself, retrying when a signal interrupts the wait, then collects the
    // helpers left in its group.
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reap_group(pid_);
    // With pid_ at -1, a second stop() and the destructor do nothing.
    pid_ = -1;
    if (exit_fd_ >= 0)
        ::close(std::exchange(exit_fd_, -1));
}

// --- start_server ----------------------------------------------------------------

std::optional<RunningServer> start_server(std::string_view name, const std::string& address,
                                          const CommandFor& command) {
    std::string output;
    for (int attempt = 0; attempt < port_attempts; ++attempt) {
        TempDirectory folder("kestrova-" + std::string(name));
        const std::uint16_t port = unused_port(address);
        if (!folder.valid() || port == 0)
            break;
        ServerProcess process(command(port, folder), folder.file("output.txt"));
        if (!process.started())
            break;
        if (process.wait_until_accepting(address, port, start_limit))
            return RunningServer{std::move(folder), std::move(process), port};
        // A program still running after the limit is treated as hung, and no other port is tried;
        // one that exited may have lost its port, so the loop goes on.
        const bool hung = process.running();
        process.stop();
        // Read before the folder is removed at the end of the iteration; only the last attempt's
        // output is reported.
        output = folder.read("output.txt");
        if (hung)
            break;
    }
    std::cerr << name << " did not start";
    if (!output.empty())
        std::cerr << "; it said:\n" << output;
    std::cerr << "\n";
    return std::nullopt;
}

bool installed(const std::string& path) {
    // Checks execute permission for the real user id.
    return access(path.c_str(), X_OK) == 0;
}

} // namespace kestrova::test_support
