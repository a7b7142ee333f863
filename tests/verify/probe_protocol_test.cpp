// Probes through real proxy servers on loopback, with a given protocol and
// with detection, and what detection costs on addresses where no protocol
// can work.
#include "support/loopback_server.h"
#include "support/real_proxies.h"
#include "support/socket_util.h"
#include "support/tinyproxy.h"
#include "verify/probe.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kestrova::verify {
namespace {

using test_support::Dante;
using test_support::LoopbackServer;
using test_support::Microsocks;
using test_support::ReceivedRequest;
using test_support::Reply;
using test_support::Squid;
using test_support::Tinyproxy;

// Passed as each probe's time-out, so a proxy that accepts and never answers costs about a second
// per attempt.
constexpr int timeout_seconds = 1;

// Returns true when the binary is absent so the caller skips; when real proxies are required it
// also records a failure, so a missing install cannot pass as a skip.
bool missing(const char* binary, bool installed) {
    if (installed)
        return false;
    if (test_support::real_proxies_required())
        ADD_FAILURE() << binary << " is not installed";
    return true;
}

// Names are matched exactly: "SOCKS5" in capitals is rejected, and so is the bare "socks".
TEST(ProxyProtocol, NamesSchemesAndTheProxyHandedToRequests) {
    EXPECT_EQ(proxy_protocol_named("auto"), ProxyProtocol::automatic);
    EXPECT_EQ(proxy_protocol_named("socks4a"), ProxyProtocol::socks4a);
    EXPECT_EQ(proxy_protocol_named("SOCKS5"), std::nullopt);
    EXPECT_EQ(proxy_protocol_named("socks"), std::nullopt);
    struct Case {
        std::string address;
        ProxyProtocol protocol;
        std::string scheme;
        std::string proxy;
    };
    const Case cases[] = {
        {"1.2.3.4:80", ProxyProtocol::http, "", "1.2.3.4:80"},
        {"1.2.3.4:80", ProxyProtocol::https, "", "https://1.2.3.4:80"},
        {"1.2.3.4:1080", ProxyProtocol::socks5h, "", "socks5h://1.2.3.4:1080"},
        {"SOCKS5://1.2.3.4:1080", ProxyProtocol::http, "socks5", "SOCKS5://1.2.3.4:1080"},
        {"socks4://1.2.3.4:1080", ProxyProtocol::socks5, "socks4", "socks4://1.2.3.4:1080"},
        // Not a scheme: "://" after characters no scheme has.
        {"1.2.3.4:80/a://b", ProxyProtocol::socks4, "", "socks4://1.2.3.4:80/a://b"},
        {"://1.2.3.4:80", ProxyProtocol::socks4, "", "socks4://://1.2.3.4:80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(address_scheme(c.address), c.scheme);
        EXPECT_EQ(proxy_for(c.address, c.protocol), c.proxy);
    }
}

/// A SOCKS4-only server in front of a fixed page: it grants every SOCKS4
/// CONNECT and answers the HTTP request that follows itself. Anything else (an
/// HTTP request, a SOCKS5 greeting) is closed at once, as a SOCKS4 server
/// rejects a version it does not speak. One connection at a time.
class Socks4OnlyServer {
public:
    // Members start in declaration order: port_ is zeroed before listening_socket writes the bound
    // port into it, and thread_ is last, so serve() only starts once the listener and port are
    // set.
    explicit Socks4OnlyServer(std::string page)
        : page_(std::move(page)),
          listener_(test_support::listening_socket("127.0.0.1", 0, 16, &port_)),
          thread_([this] { serve(); }) {}
    // stop_ is seen by serve() within one 50 ms poll, or after the connection it is answering; the
    // listener is closed only after the join, so serve() never polls a closed descriptor.
    ~Socks4OnlyServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::string host_port() const { return "127.0.0.1:" + std::to_string(port_); }
    std::size_t connections() const { return connections_.load(); }

private:
    // Answers each accepted connection to the end before accepting the next; connections_ counts
    // every accept, including ones closed at once.
    void serve() {
        while (!stop_) {
            pollfd ready{listener_, POLLIN, 0};
            // The short poll timeout is what lets the loop notice stop_.
            if (::poll(&ready, 1, 50) != 1)
                continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            ++connections_;
            answer(fd);
            ::close(fd);
        }
    }

    /// Reads until `complete` says so; false on a close or after 2 s.
    static bool read_until(int fd, std::string& in,
                           const std::function<bool(const std::string&)>& complete) {
        // `waits` grows on every pass, reads included, so the read ends after 40 passes of at most
        // 50 ms each, or as soon as the peer closes (recv returning 0).
        for (int waits = 0; !complete(in); ++waits) {
            pollfd readable{fd, POLLIN, 0};
            char buffer[1024];
            if (waits == 40 || ::poll(&readable, 1, 50) < 0)
                return false;
            // POLLHUP is included so a closed peer reaches recv, which returns 0 and ends the
            // read.
            if ((readable.revents & (POLLIN | POLLHUP)) == 0)
                continue;
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                return false;
            in.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }

    void answer(int fd) {
        std::string in;
        // Version, command, port, address, then a user id up to its NUL.
        const bool socks4 = read_until(fd, in, [](const std::string& bytes) {
            // Complete at once when the first byte is not 4, e.g. a SOCKS5 greeting (5) or an HTTP
            // "GET"; otherwise complete once a NUL appears past the 8-byte fixed header, ending
            // the user id.
            return (!bytes.empty() && bytes[0] != 4) ||
                   (bytes.size() > 8 && bytes.find('\0', 8) != std::string::npos);
        });
        // A failed read or a first byte other than 4 returns, and serve() then closes the
        // connection without a reply.
        if (!socks4 || in[0] != 4)
            return;
        // SOCKS4 reply: version byte 0, status 0x5a (granted), then six zero bytes for port and
        // address.
        const std::string granted("\0\x5a\0\0\0\0\0\0", 8);
        ::send(fd, granted.data(), granted.size(), MSG_NOSIGNAL);
        std::string request;
        // Any bytes after the user id's NUL stay in `in`; the request is read afresh until its
        // blank line.
        if (!read_until(fd, request, [](const std::string& bytes) {
                return bytes.find("\r\n\r\n") != std::string::npos;
            }))
            return;
        // After this the function returns and serve() closes the socket, matching the Connection:
        // close header.
        const std::string response =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page_.size()) +
            "\r\nConnection: close\r\n\r\n" + page_;
        ::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
    }

    std::string page_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    // Atomic because the test thread reads it while the serving thread increments it.
    std::atomic<std::size_t> connections_{0};
    std::thread thread_;
};

class ProbeProtocol : public ::testing::Test {
protected:
    ProbeResult probe(const std::string& address, ProxyProtocol protocol) {
        // The fields in order are probe URL, marker and protocol; each probe uses row id 7 and the
        // short time-out.
        ProbeConfig config{site.url("/probe"), "marker", protocol};
        return probe_proxy_address(7, address, config, timeout_seconds);
    }
    static void expect_usable(const ProbeResult& result, const std::string& protocol) {
        EXPECT_EQ(result.outcome, ProbeOutcome::usable) << result.address;
        EXPECT_EQ(result.protocol, protocol) << result.address;
    }

    // The target page: every request gets a page holding "marker", so any proxy that relays the
    // request is usable, and requests() shows which requests arrived.
    LoopbackServer site{[](const ReceivedRequest&) { return Reply::text("<p>marker</p>"); }};
};

TEST_F(ProbeProtocol, SocksServersWithTheirProtocolOrDetected) {
    if (missing(Microsocks::binary, Microsocks::installed()) ||
        missing(Dante::binary, Dante::installed()))
        GTEST_SKIP() << "microsocks or danted is not installed";
    auto microsocks = Microsocks::start();
    auto dante = Dante::start();
    ASSERT_TRUE(microsocks && dante) << "a proxy did not start";
    struct Case {
        std::string address;
        ProxyProtocol protocol;
        std::string worked; ///< "" unusable
    };
    // microsocks speaks only SOCKS5, so socks4 and http fail. Dante speaks both versions, and
    // detection settles on socks5 for it. An address's own scheme overrides the protocol asked
    // for, even when that scheme cannot work.
    const Case cases[] = {
        {microsocks->host_port(), ProxyProtocol::socks5, "socks5"},
        {microsocks->host_port(), ProxyProtocol::socks5h, "socks5h"},
        {microsocks->host_port(), ProxyProtocol::automatic, "socks5"},
        {microsocks->host_port(), ProxyProtocol::socks4, ""},
        {microsocks->host_port(), ProxyProtocol::http, ""},
        {dante->host_port(), ProxyProtocol::socks5, "socks5"},
        {dante->host_port(), ProxyProtocol::socks4, "socks4"},
        {dante->host_port(), ProxyProtocol::automatic, "socks5"},
        // The address's own scheme wins over the protocol asked for.
        {dante->url("socks4"), ProxyProtocol::http, "socks4"},
        {microsocks->url("socks5"), ProxyProtocol::automatic, "socks5"},
        {microsocks->url("http"), ProxyProtocol::socks5, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address + " as " + std::string(proxy_protocol_name(c.protocol)));
        const ProbeResult result = probe(c.address, c.protocol);
        EXPECT_EQ(result.outcome, c.worked.empty() ? ProbeOutcome::unusable : ProbeOutcome::usable);
        EXPECT_EQ(result.protocol, c.worked);
        EXPECT_EQ(result.address, c.address);
    }
}

TEST_F(ProbeProtocol, DetectionFindsHttpProxiesWithTheirFirstRequest) {
    if (missing(Squid::binary, Squid::installed()) ||
        missing(Tinyproxy::binary, Tinyproxy::installed()))
        GTEST_SKIP() << "squid or tinyproxy is not installed";
    auto squid = Squid::start();
    auto tinyproxy = Tinyproxy::start();
    ASSERT_TRUE(squid && tinyproxy) << "a proxy did not start";
    for (const std::string& address : {squid->host_port(), tinyproxy->host_port()}) {
        expect_usable(probe(address, ProxyProtocol::automatic), "http");
        expect_usable(probe(address, ProxyProtocol::http), "http");
    }
    // Two proxies probed twice each give exactly four requests at the site, so detection reached
    // it only through its first, HTTP, attempt.
    EXPECT_EQ(site.requests().size(), 4u);
}

// HTTP and SOCKS5 are each closed at once, so detection goes on to SOCKS4.
TEST_F(ProbeProtocol, DetectionFallsBackToSocks4) {
    Socks4OnlyServer proxy("<p>marker</p>");
    expect_usable(probe(proxy.host_port(), ProxyProtocol::automatic), "socks4");
    // One connection each for HTTP, SOCKS5 and the SOCKS4 attempt that worked; the two later
    // probes also connect, but the count is not checked after them.
    EXPECT_EQ(proxy.connections(), 3u);
    expect_usable(probe(proxy.host_port(), ProxyProtocol::socks4), "socks4");
    // An explicit SOCKS5 probe gets its greeting closed at once and tries no other version.
    EXPECT_EQ(probe(proxy.host_port(), ProxyProtocol::socks5).outcome, ProbeOutcome::unusable);
}

// Each address below gets one connection, except one that closes an HTTP
// request without a word: that may be a SOCKS server, so SOCKS5 is tried
// too, and its silence ends the address.
TEST_F(ProbeProtocol, DetectionStopsWhereNoOtherProtocolCanWork) {
    struct Case {
        const char* what;
        Reply reply;
        std::size_t connections;
    };
    const Case cases[] = {
        {"accepts and never answers", Reply::hang(), 1},
        {"answers HTTP without the marker", Reply::text("<p>forbidden</p>", 403), 1},
        {"closes an HTTP request, holds a SOCKS greeting", Reply::close(), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackServer proxy([&c](const ReceivedRequest&) { return c.reply; }, "127.0.0.3");
        const ProbeResult result = probe(proxy.host_port(), ProxyProtocol::automatic);
        EXPECT_EQ(result.outcome, ProbeOutcome::unusable);
        EXPECT_EQ(result.protocol, "");
        EXPECT_EQ(proxy.connections_accepted(), c.connections);
    }
    // Nothing listens on this port, so the connection is refused; the result is still marked as
    // requested while the site itself receives no request.
    const std::string refused = "127.0.0.1:" + std::to_string(test_support::unused_port());
    const ProbeResult result = probe(refused, ProxyProtocol::automatic);
    EXPECT_EQ(result.outcome, ProbeOutcome::unusable);
    EXPECT_TRUE(result.requested);
    EXPECT_TRUE(site.requests().empty());
}

} // namespace
} // namespace kestrova::verify
