/*
 * Launches a program with its standard output and error sent into two pipes, then collects both
 * streams and reaps the child, all within one deadline. The constructor spawns the child, and wait
 * first polls the pipes in read_until_closed, then collects the exit status in reap, killing the
 * child if the deadline passes. The two steps share exited_at_ and closing_: when the child was
 * first seen to have exited, and when "closing" first appeared on its output.
 * seconds_after_closing is the difference between them. When spawning failed, wait returns the
 * default result at once.
 */
#include "support/child_process.h"

#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrova::test_support {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments) {
    // When a pipe cannot be made, spawned_ stays false and wait returns the default result.
    if (pipe(out_) != 0 || pipe(err_) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets the write ends as its descriptors 1 and 2. The read ends are closed in it, so
    // only the parent reads.
    posix_spawn_file_actions_adddup2(&actions, out_[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_[1], 2);
    posix_spawn_file_actions_addclose(&actions, out_[0]);
    posix_spawn_file_actions_addclose(&actions, err_[0]);
    // This sets the variable in the test process's own environment, which environ then passes to
    // this child and to any later ones.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::vector<std::string> words = {program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers stay valid while `words` lives; posix_spawn needs the nullptr terminator added
    // below.
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    // posix_spawn takes `program` as a path and does no PATH search.
    spawned_ = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // Closing the parent's write ends lets a read return end of file once every writer in the
    // child's tree has closed.
    close(out_[1]);
    close(err_[1]);
}

ChildProcess::~ChildProcess() {
    close(out_[0]);
    close(err_[0]);
}

ChildResult ChildProcess::wait(std::chrono::seconds limit) {
    ChildResult result;
    if (!spawned_)
        return result;
    // One deadline covers both reading and reaping, so together they never wait longer than
    // `limit` before the kill.
    const auto deadline = Clock::now() + limit;
    read_until_closed(result, deadline);
    reap(result, deadline);
    return result;
}

bool ChildProcess::has_exited() const {
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped for reap, and WNOHANG makes this a check that does not
    // block. With no exit to report, si_pid stays 0 in the zeroed info, and that tells "not yet"
    // apart.
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
}

// Reading ends when both pipes close, or once the child has exited and the
// pipes hold nothing more: a helper process the child started (the web
// engine's) may keep them open for seconds after the child is gone.
void ChildProcess::read_until_closed(ChildResult& result, Clock::time_point deadline) {
    pollfd fds[2] = {{out_[0], POLLIN, 0}, {err_[0], POLLIN, 0}};
    for (int open = 2; open > 0 && Clock::now() < deadline;) {
        // `exited` is sampled before the check below, so the first poll after noticing the exit
        // still waits up to 100 ms. Later passes poll with 0 and stop as soon as neither pipe has
        // data.
        const bool exited = exited_at_ != Clock::time_point{};
        if (!exited && has_exited())
            exited_at_ = Clock::now();
        const int ready = poll(fds, 2, exited ? 0 : 100);
        if (ready <= 0 && exited)
            break;
        if (ready <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP also triggers a read, which returns 0 on a closed pipe. Setting fd to -1
            // then makes poll skip that entry.
            if (!(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                fds[i].fd = -1;
                --open;
                continue;
            }
            (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            // The search covers all output so far, so a "closing" split across two reads is still
            // found. Only the first time is kept.
            if (i == 0 && closing_ == Clock::time_point{} &&
                result.out.find("closing") != std::string::npos)
                closing_ = Clock::now();
        }
    }
}

void ChildProcess::reap(ChildResult& result, Clock::time_point deadline) {
    int status = 0;
    // Polls every 10 ms. On timeout the blocking waitpid after SIGKILL reaps the child, and
    // exit_code stays -1.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            result.timed_out = true;
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            return;
        }
        usleep(10'000);
    }
    // When both pipes closed before the exit was seen, the reap time is used. Example: "closing"
    // at 2.00 s and exit at 2.35 s gives 0.35.
    if (exited_at_ == Clock::time_point{})
        exited_at_ = Clock::now();
    if (closing_ != Clock::time_point{})
        result.seconds_after_closing = std::chrono::duration<double>(exited_at_ - closing_).count();
    // A child ended by a signal leaves exit_code at -1.
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
}

std::size_t count_of(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    // Each search restarts one past the last match, so overlaps count: "aa" occurs twice in "aaa".
    // An empty word counts text.size() + 1.
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++n;
    return n;
}

} // namespace kestrova::test_support
