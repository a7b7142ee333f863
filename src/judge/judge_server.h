// A small proxy judge: answers every request with what it saw of it, as
// plain text, or as JSON on "/json". Built on GNU libmicrohttpd, which
// parses the requests and bounds memory per connection and idle time; our
// own accept loop counts connections and hands them over, so one beyond
// the limit is closed at once instead of waiting in the listen queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kestrova::judge {

struct JudgeServerOptions {
    std::string host = "127.0.0.1"; ///< a numeric address or a name
    std::uint16_t port = 0;         ///< 0: the system chooses
    std::string marker{};           ///< added to every answer when not empty
    unsigned max_connections = 256; ///< more at once are closed on arrival
    unsigned idle_timeout_seconds = 15;
    std::size_t connection_memory = 32 * 1024; ///< bounds a request head
};

class JudgeServer {
public:
    /// Listens and serves on threads of its own; nothing (and `*error`
    /// set) when it cannot.
    static std::unique_ptr<JudgeServer> start(const JudgeServerOptions& options,
                                              std::string* error);
    /// Stops accepting and closes every connection.
    ~JudgeServer();
    JudgeServer(const JudgeServer&) = delete;
    JudgeServer& operator=(const JudgeServer&) = delete;

    std::uint16_t port() const;
    /// "127.0.0.1:8080" or "[::1]:8080": where it listens.
    std::string address() const;

    struct Impl;

private:
    explicit JudgeServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace kestrova::judge
