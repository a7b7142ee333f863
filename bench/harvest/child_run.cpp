/*
 * Runs a command as a grandchild and reports its exit status, peak resident memory and processor
 * time beside its output. run_child relaunches this same executable with launcher_flag and the
 * command's words; the program's main must then hand control to run_as_launcher, which spawns the
 * command, reaps it with wait4 and writes the three figures to file descriptor 3. run_child reads
 * the command's standard output (counted only), standard error (kept) and the launcher's figures
 * through three pipes until all close, then parses the figures.
 */
#include "child_run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrova::bench {

namespace {

using Clock = std::chrono::steady_clock;

double seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// Where the launcher finds the write end of the result pipe.
constexpr int result_fd = 3;

/// Reads the pipes until all are closed: standard output is counted,
/// standard error and the launcher's result are kept.
void drain(int out_fd, int err_fd, int result_fd_read, ChildRun& run, std::string& result) {
    std::vector<char> buffer(std::size_t{1} << 16);
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {result_fd_read, POLLIN, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0) {
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < 3; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t got = read(fds[i].fd, buffer.data(), buffer.size());
            if (got <= 0) {
                if (got < 0 && errno == EINTR)
                    continue;
                close(fds[i].fd);
                fds[i].fd = -1;
            } else if (i == 0) {
                run.out_bytes += static_cast<std::size_t>(got);
                run.out_lines +=
                    static_cast<std::size_t>(std::count(buffer.data(), buffer.data() + got, '\n'));
            } else {
                (i == 1 ? run.err : result).append(buffer.data(), static_cast<std::size_t>(got));
            }
        }
    }
}

} // namespace

ChildRun run_child(const std::vector<std::string>& words) {
    ChildRun run;
    int out[2], err[2], result[2];
    // O_CLOEXEC keeps these pipes out of other programs; the dup2 actions give the launcher plain
    // copies on 1, 2 and 3.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(result, O_CLOEXEC) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, result[1], result_fd);
    std::vector<std::string> copies = {"/proc/self/exe", launcher_flag};
    copies.insert(copies.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& word : copies)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const auto started = Clock::now();
    pid_t pid = -1;
    run.started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // Without closing the write ends here, drain would never see end of file.
    for (int fd : {out[1], err[1], result[1]})
        close(fd);
    std::string figures;
    if (run.started)
        drain(out[0], err[0], result[0], run, figures);
    else
        for (int fd : {out[0], err[0], result[0]})
            close(fd);
    if (!run.started)
        return run;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.wall_seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // started becomes true only if the launcher wrote all three figures; a launcher that could not
    // spawn the command exits with 1 and writes nothing. ru_maxrss is in kilobytes on Linux.
    run.started = std::sscanf(figures.c_str(), "%d %ld %lf", &run.exit_status,
                              &run.peak_resident_kb, &run.cpu_seconds) == 3;
    return run;
}

int run_as_launcher(char** argv) {
    pid_t pid = -1;
    // Close-on-exec on descriptor 3 keeps the result pipe out of the command, so its end of file
    // comes when the launcher exits.
    if (fcntl(result_fd, F_SETFD, FD_CLOEXEC) != 0 ||
        posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0)
        return 1;
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR)
            return 1;
    // A command killed by a signal reports 128 plus the signal: SIGKILL (9) gives 137.
    const int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    dprintf(result_fd, "%d %ld %.3f\n", exit_status, usage.ru_maxrss,
            seconds(usage.ru_utime) + seconds(usage.ru_stime));
    return 0;
}

} // namespace kestrova::bench
