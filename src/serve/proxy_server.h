// The rotating proxy of `kestrova-cli serve`: one listening address that
// speaks HTTP (absolute-URI requests and CONNECT) and SOCKS5 (told apart by
// the first byte: 0x05 opens SOCKS5), and sends each connection out through
// an upstream of an UpstreamChoice, in that upstream's own protocol. An
// upstream that is refused, times out or fails its hand-shake is tried on
// another, up to `tries`, while nothing of the client's has gone upstream.
//
// One event-loop thread (the caller of run()) carries every connection;
// every bound (clients, head time and size, idle time, the upstream's
// hand-shake) is a timer or a count on that loop, never a thread.
#pragma once

#include "serve/upstreams.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kestrova::serve {

struct ServerLimits {
    std::size_t max_clients = 1024;                ///< open client connections
    std::chrono::milliseconds head_time{10'000};   ///< to send a request head or SOCKS5 request
    std::size_t max_head = 16 * 1024;              ///< bytes of a request head
    std::chrono::milliseconds idle{120'000};       ///< without a byte either way
    std::chrono::milliseconds upstream_time{8000}; ///< an upstream's connect and hand-shake
};

struct ServerSettings {
    std::string listen_host = "127.0.0.1";
    std::uint16_t listen_port = 0; ///< 0: any free port (see ProxyServer::port)
    bool auth = false;             ///< clients must give user and password
    std::string user;
    std::string password;
    int tries = 3; ///< upstreams tried for one connection
    ServerLimits limits;
};

/// What the server has done since it started.
struct ServerCounters {
    std::uint64_t accepted = 0;    ///< client connections
    std::uint64_t over_limit = 0;  ///< closed at once: max_clients were open
    std::uint64_t relayed = 0;     ///< connections that reached an upstream
    std::uint64_t no_upstream = 0; ///< answered 503 / a SOCKS5 failure
    std::uint64_t refused_auth = 0;
    std::uint64_t timed_out = 0; ///< head time or idle time ran out
    std::uint64_t bytes_from_clients = 0;
    std::uint64_t bytes_to_clients = 0;
    std::size_t open = 0; ///< client connections open now
};

class ProxyServer {
public:
    /// Listens at once. Throws std::runtime_error when it cannot (the
    /// message names the address and why).
    ProxyServer(const ServerSettings& settings, UpstreamChoice& choice);
    ~ProxyServer();
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    /// The port it listens on.
    std::uint16_t port() const;
    /// Runs `task` on the loop every `period` (the first after one period).
    void every(std::chrono::milliseconds period, std::function<void()> task);
    /// Runs the loop until shut down.
    void run();
    /// Callable from any thread: stops accepting; run() returns once the
    /// open connections have ended, or after `grace` with them cut.
    void shut_down(std::chrono::milliseconds grace);
    /// On the loop thread.
    const ServerCounters& counters() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kestrova::serve
