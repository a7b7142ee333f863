// A small proxy judge: answers every request with what it saw of it, as
// plain text, or as JSON on "/json"; "/static" is a fixed HTML page with
// the marker (static_page.h), for comparing what proxies deliver. One
// thread serves every connection with epoll and reads each request head
// itself (request_head.h), so what it echoes is exactly what was sent and
// no client can hold it: a whole head must arrive within a bound that bytes
// do not restart, a client that closes gives its slot back at once, one
// client address may hold only a share of the connections, and when every
// slot is taken the connection that has waited longest for a request head
// makes room for a newcomer.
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
    /// Connections at once; when all are taken, the one that has waited
    /// longest for a request head is closed to make room (and a newcomer is
    /// closed when none is waiting).
    unsigned max_connections = 256;
    /// Connections at once from one client address (for IPv6, one /64);
    /// more are closed on arrival.
    unsigned max_per_client = 32;
    /// A connection with nothing to do (no request begun, or an answer the
    /// client does not read) is closed after this long without progress.
    unsigned idle_timeout_seconds = 15;
    /// A request head must arrive whole within this time, counted from the
    /// acceptance (the first request) or from its first byte (later ones
    /// on the same connection); bytes arriving do not restart it.
    unsigned head_timeout_seconds = 5;
    std::size_t connection_memory = 32 * 1024; ///< bounds a request head
};

class JudgeServer {
public:
    /// Listens and serves on a thread of its own; nothing (and `*error`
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
