// Proxies that really relay, for tests and benchmarks: HTTP forwarders that
// leak the client (transparent), announce themselves (anonymous) or add
// nothing (elite), an HTTP proxy that only tunnels CONNECT, and SOCKS4 and
// SOCKS5 servers. One epoll thread serves any number of them, each on its
// own loopback address; a proxy's connections to sites leave from that
// address, so a site sees the proxy, not the client. Sites must lie inside
// 127.0.0.0/8: anything else is refused, so nothing leaves the machine.
//
// How each kind meets the wrong protocol, as the real servers do: a SOCKS
// server closes at once on a first byte it does not speak; an HTTP proxy
// holds a SOCKS greeting without an answer; the CONNECT-only proxy answers
// a plain request with 405.
//
// An HTTP forwarder may also tamper: it then holds the site's whole answer
// and hands it on changed (page_tampering.h); tunnels pass unchanged.
#pragma once

#include "support/page_tampering.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kestrova::test_support {

enum class RelayKind {
    http_transparent, ///< forwards GET and tunnels; adds X-Forwarded-For: client and Via
    http_anonymous,   ///< forwards GET and tunnels; adds Via
    http_elite,       ///< forwards GET and tunnels; adds nothing
    connect_only,     ///< tunnels CONNECT; a plain request gets 405
    socks4,           ///< SOCKS4 and SOCKS4a (numeric host names) CONNECT
    socks5,           ///< SOCKS5 CONNECT without authentication
};

const char* relay_kind_name(RelayKind kind);

class RelayProxies {
public:
    RelayProxies();
    /// Stops the thread and closes every socket at once.
    ~RelayProxies();
    RelayProxies(const RelayProxies&) = delete;
    RelayProxies& operator=(const RelayProxies&) = delete;

    /// Starts a proxy of `kind` on `address` (a free port). Returns the port,
    /// 0 when the address cannot be bound. Callable from any thread.
    std::uint16_t add(const std::string& address, RelayKind kind);
    /// The same for an HTTP forwarder that tampers with the pages it forwards.
    std::uint16_t add(const std::string& address, RelayKind kind, Tampering tampering);

    std::size_t connections_accepted() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kestrova::test_support
