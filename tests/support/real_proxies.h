// Real proxy servers from Debian for tests: squid (HTTP), microsocks (SOCKS5)
// and danted (SOCKS4 and SOCKS5), each started in the foreground on a free
// loopback port with a generated configuration, and killed with its helpers
// and reaped by the destructor. `start` gives nothing when the program is
// missing or did not come up; tests check `installed()` first and skip.
//
// How each reacts to the wrong protocol (measured on loopback; the order in
// which a protocol prober tries them depends on it):
// - squid: a SOCKS4 or SOCKS5 greeting gets no answer; the connection stays
//   open until squid's own request time-out (minutes). Only the prober's own
//   time-out ends the attempt.
// - microsocks: anything but a SOCKS5 greeting (an HTTP request, a SOCKS4
//   request) gets the two bytes 05 FF ("no acceptable method") and is closed
//   at once.
// - danted: an HTTP request is closed at once without a byte; it answers
//   SOCKS4 and SOCKS5 alike, but not SOCKS4a: a request that names a host is
//   refused (91) after it tried to connect to 0.0.0.1.
#pragma once

#include "support/server_process.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::test_support {

/// Whether the real servers must be present (CI sets
/// KESTROVA_REQUIRE_REAL_PROXIES): then a missing one fails its test instead
/// of skipping it, so a missing install cannot pass.
bool real_proxies_required();

/// What every real proxy fixture offers.
class LocalProxy {
public:
    std::uint16_t port() const { return server_.port; }
    /// "127.0.0.1:port"
    std::string host_port() const;
    /// "scheme://127.0.0.1:port", the form http_request takes for a proxy kind.
    std::string url(std::string_view scheme) const;
    /// A file from the server's own folder, such as its log.
    std::string file(std::string_view name) const { return server_.folder.read(name); }
    /// The server's own folder, removed with the fixture.
    const std::string& folder() const { return server_.folder.path(); }
    /// The server's process group: the program and the helpers it forks.
    pid_t process_group() const { return server_.process.pid(); }

protected:
    explicit LocalProxy(RunningServer server) : server_(std::move(server)) {}
    RunningServer server_;
};

/// squid: an HTTP proxy that also tunnels CONNECT. Its headers make it a
/// transparent, anonymous or elite proxy. Runs as the `proxy` user when
/// started by root, as the caller otherwise. With `intercepting_ca` it
/// terminates every CONNECT itself (ssl_bump, squid-openssl): the client sees
/// certificates made on the fly and signed by a CA of the fixture's own, and
/// squid fetches the page over TLS of its own, accepting any certificate.
class Squid : public LocalProxy {
public:
    static constexpr const char* binary = "/usr/sbin/squid";
    /// Makes the certificates of an intercepting squid; only OpenSSL builds
    /// (squid-openssl) have it.
    static constexpr const char* certificate_helper = "/usr/lib/squid/security_file_certgen";

    enum class ForwardedFor {
        client_address, ///< X-Forwarded-For names the client ("forwarded_for on")
        unknown,        ///< X-Forwarded-For: unknown ("off")
        removed,        ///< no X-Forwarded-For at all ("delete")
    };
    struct Options {
        ForwardedFor forwarded_for = ForwardedFor::client_address;
        bool via = true;                ///< adds a Via header
        std::string outgoing_address{}; ///< the source address towards sites; "" any
        /// Not empty: intercept TLS with a fresh CA of this common name.
        std::string intercepting_ca{};
    };

    /// Installed, and able to run here (it needs a writable /dev/shm).
    static bool installed();
    /// Installed with TLS interception (squid-openssl).
    static bool intercepts();
    static std::optional<Squid> start(const Options& options);
    static std::optional<Squid> start() { return start(Options{}); }

    Squid(Squid&& other) noexcept;
    Squid& operator=(Squid&&) = delete;
    ~Squid();

    /// cache.log: start-up, warnings, errors.
    std::string log() const { return file("cache.log"); }
    /// Names squid's shared-memory segments (/dev/shm/SERVICE-*).
    const std::string& service() const { return service_; }

private:
    Squid(RunningServer server, std::string service);
    std::string service_;
};

/// microsocks: a SOCKS5 proxy, optionally with user and password.
class Microsocks : public LocalProxy {
public:
    static constexpr const char* binary = "/usr/bin/microsocks";

    struct Options {
        std::string user{}; ///< with a password: the proxy demands them
        std::string password{};
        std::string bind_address{}; ///< the source address towards sites; "" any
    };

    static bool installed();
    static std::optional<Microsocks> start(const Options& options);
    static std::optional<Microsocks> start() { return start(Options{}); }

private:
    using LocalProxy::LocalProxy;
};

/// danted (dante-server): SOCKS4 and SOCKS5 without authentication.
class Dante : public LocalProxy {
public:
    static constexpr const char* binary = "/usr/sbin/danted";

    struct Options {
        std::string external_address = "127.0.0.2"; ///< the source address towards sites
    };

    static bool installed();
    static std::optional<Dante> start(const Options& options);
    static std::optional<Dante> start() { return start(Options{}); }

    std::string log() const { return file("danted.log"); }

private:
    using LocalProxy::LocalProxy;
};

} // namespace kestrova::test_support
