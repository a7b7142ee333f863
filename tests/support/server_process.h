// Real server programs for tests: each runs as a child in a process group of
// its own, on a free loopback port, with its files in a temporary folder.
// Stopping kills the whole group and reaps it (the test process becomes a
// subreaper for the helpers a server forks), so nothing stays behind when a
// test fails; if the test process dies, the kernel kills the program (a
// parent-death signal).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kestrova::test_support {

/// A fresh folder under the temporary directory, removed with its content.
class TempDirectory {
public:
    explicit TempDirectory(std::string_view prefix);
    ~TempDirectory();
    TempDirectory(TempDirectory&& other) noexcept;
    TempDirectory& operator=(TempDirectory&&) = delete;
    TempDirectory(const TempDirectory&) = delete;

    bool valid() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const;
    bool write(std::string_view name, std::string_view text) const;
    /// The file's content; "" when it cannot be read.
    std::string read(std::string_view name) const;

private:
    std::string path_;
};

/// A program started in the background; stopped and reaped by the destructor.
class ServerProcess {
public:
    ServerProcess() = default;
    /// Starts `command` (program first) with standard output and error
    /// written to `output`; check `started()`.
    ServerProcess(const std::vector<std::string>& command, const std::string& output);
    ~ServerProcess();
    ServerProcess(ServerProcess&& other) noexcept;
    ServerProcess& operator=(ServerProcess&&) = delete;
    ServerProcess(const ServerProcess&) = delete;

    bool started() const { return pid_ > 0; }
    /// The program's id, which is also its process group's; -1 once stopped.
    pid_t pid() const { return pid_; }
    /// False once the program has exited (it is then reaped).
    bool running();
    /// Waits until `address`:`port` accepts a TCP connection. False when the
    /// program exits first or `limit` passes.
    bool wait_until_accepting(const std::string& address, std::uint16_t port,
                              std::chrono::milliseconds limit);
    /// Kills the program's process group (helpers it forked included) and
    /// reaps the program.
    void stop();

private:
    pid_t pid_ = -1;
    int exit_fd_ = -1; ///< becomes readable when the program exits; -1 if unsupported
};

/// A server program listening on a free port, with its folder.
struct RunningServer {
    TempDirectory folder; // declared first: removed after the process is gone
    ServerProcess process;
    std::uint16_t port = 0;
};

/// Writes what the server needs into `folder` and returns its command line.
using CommandFor =
    std::function<std::vector<std::string>(std::uint16_t port, const TempDirectory& folder)>;

/// Starts a server on a free port of `address` and waits (at most 5 s) until
/// it accepts connections. Tries a few ports, as another process may take the
/// chosen one first. Output goes to "output.txt" in the folder. Nothing when
/// it never came up.
std::optional<RunningServer> start_server(std::string_view name, const std::string& address,
                                          const CommandFor& command);

/// True when `path` is an executable file.
bool installed(const std::string& path);

} // namespace kestrova::test_support
