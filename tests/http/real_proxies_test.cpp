// Requests through real proxy servers on loopback (squid, microsocks,
// danted), in front of a site that reports the client address it saw and the
// request it received; and how those servers react to the wrong protocol.
#include "http/http_request.h"
#include "support/loopback_server.h"
#include "support/real_proxies.h"
#include "support/socket_util.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrova::http {
namespace {

using test_support::Dante;
using test_support::LoopbackServer;
using test_support::Microsocks;
using test_support::ReceivedRequest;
using test_support::Reply;
using test_support::Squid;

constexpr int request_timeout_seconds = 10;

/// Skips the test when a server is not installed; fails it instead where the
/// real servers are required (CI), so that a missing install cannot pass.
void missing(const char* binary, const char* package) {
    if (test_support::real_proxies_required())
        GTEST_FAIL() << binary << " is not installed (Debian package " << package << ")";
    GTEST_SKIP() << binary << " is not installed (Debian package " << package << ")";
}

/// Answers every request with the client's address and the request itself.
LoopbackServer reporting_site() {
    return LoopbackServer([](const ReceivedRequest& request) {
        return Reply::text("client " + request.peer_address + "\n" + request.raw);
    });
}

struct Fetch {
    int status = 0;
    std::string body;
    RequestReport report;
};

Fetch fetch(const std::string& url, const std::string& proxy, const std::string& user = {},
            const std::string& password = {}) {
    Fetch result;
    result.body = http_request({.url = url,
                                .status = &result.status,
                                .proxy = proxy,
                                .timeout_seconds = request_timeout_seconds,
                                .proxy_user = user,
                                .proxy_password = password,
                                .report = &result.report});
    return result;
}

/// Sends `bytes` and reads until the server closes; nothing when it has not
/// closed within `limit` (a failure bound, not an expected wait).
std::optional<std::string> answer_until_closed(std::uint16_t port, std::string_view bytes,
                                               std::chrono::milliseconds limit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(bytes.size())) {
        if (fd >= 0)
            ::close(fd);
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string answer;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd readable{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) != 1)
            break;
        char buffer[512];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            ::close(fd);
            return answer;
        }
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return std::nullopt;
}

const std::string http_probe = "GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n";
// SOCKS4 CONNECT to 127.0.0.1:80, empty user id.
const std::string socks4_request("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9);

// --- squid -----------------------------------------------------------------------

class SquidProxy : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Squid::installed())
            return missing(Squid::binary, "squid");
    }
    LoopbackServer site = reporting_site();
};

TEST_F(SquidProxy, HeadersMakeItTransparentAnonymousOrElite) {
    struct Case {
        const char* grade;
        Squid::Options options;
        std::optional<std::string> forwarded_for; ///< nothing: no such header
        bool via;
    };
    const Case cases[] = {
        {"transparent", {.forwarded_for = Squid::ForwardedFor::client_address}, "127.0.0.1", true},
        {"anonymous", {.forwarded_for = Squid::ForwardedFor::unknown}, "unknown", true},
        {"anonymous without Via",
         {.forwarded_for = Squid::ForwardedFor::unknown, .via = false},
         "unknown",
         false},
        {"elite",
         {.forwarded_for = Squid::ForwardedFor::removed, .via = false},
         std::nullopt,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.grade);
        auto squid = Squid::start(c.options);
        ASSERT_TRUE(squid.has_value()) << "squid did not start";
        // A bare host:port and http:// both name an HTTP proxy.
        for (const std::string& proxy : {squid->host_port(), squid->url("http")}) {
            const Fetch result = fetch(site.url("/probe"), proxy);
            EXPECT_EQ(result.status, 200) << result.report.failure.text();
            const ReceivedRequest received = site.requests().back();
            EXPECT_EQ(result.body, "client 127.0.0.1\n" + received.raw);
            EXPECT_EQ(received.target, "/probe");
            EXPECT_EQ(received.header_count("X-Forwarded-For"), c.forwarded_for ? 1u : 0u);
            EXPECT_EQ(received.header("X-Forwarded-For"), c.forwarded_for.value_or(""));
            EXPECT_EQ(received.header("Via").find("kestrova-test-squid") != std::string::npos,
                      c.via)
                << received.header("Via");
        }
    }
}

TEST_F(SquidProxy, OutgoingAddressIsTheOneTheSiteSees) {
    auto squid = Squid::start({.outgoing_address = "127.0.0.2"});
    ASSERT_TRUE(squid.has_value()) << "squid did not start";
    const Fetch result = fetch(site.url(), squid->host_port());
    EXPECT_EQ(result.status, 200) << result.report.failure.text();
    EXPECT_EQ(result.body.substr(0, result.body.find('\n')), "client 127.0.0.2");
    EXPECT_EQ(site.requests().back().header("X-Forwarded-For"), "127.0.0.1");
}

/// Starts a server with `start`, stops it by dropping the fixture, and checks
/// that its port, its processes (helpers too) and its folder are gone.
template <typename Start> void expect_nothing_left(Start start) {
    std::string folder;
    pid_t group = -1;
    std::uint16_t port = 0;
    {
        auto proxy = start();
        ASSERT_TRUE(proxy.has_value()) << "the proxy did not start";
        folder = proxy->folder();
        group = proxy->process_group();
        port = proxy->port();
        ASSERT_EQ(kill(-group, 0), 0);
    }
    EXPECT_FALSE(test_support::can_connect("127.0.0.1", port, 200));
    // Not even a zombie: every process of the group has been reaped.
    EXPECT_EQ(kill(-group, 0), -1);
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(SquidProxy, StopsWithTheFixtureAndLeavesNothingBehind) {
    std::string service;
    expect_nothing_left([&service] {
        auto squid = Squid::start();
        if (squid)
            service = squid->service();
        return squid;
    });
    ASSERT_FALSE(service.empty());
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm"))
        EXPECT_FALSE(entry.path().filename().string().starts_with(service + "-")) << entry.path();
}

// --- microsocks ------------------------------------------------------------------

class MicrosocksProxy : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Microsocks::installed())
            return missing(Microsocks::binary, "microsocks");
    }
    LoopbackServer site = reporting_site();
};

TEST_F(MicrosocksProxy, FetchesThroughSocks5FromItsBindAddress) {
    auto proxy = Microsocks::start({.bind_address = "127.0.0.2"});
    ASSERT_TRUE(proxy.has_value()) << "microsocks did not start";
    // socks5h: the proxy resolves the name (here an address literal).
    for (const char* scheme : {"socks5", "socks5h"}) {
        SCOPED_TRACE(scheme);
        const Fetch result = fetch(site.url("/socks"), proxy->url(scheme));
        EXPECT_EQ(result.status, 200) << result.report.failure.text();
        EXPECT_EQ(result.body, "client 127.0.0.2\n" + site.requests().back().raw);
        EXPECT_EQ(site.requests().back().target, "/socks");
    }
}

TEST_F(MicrosocksProxy, StopsWithTheFixtureAndLeavesNothingBehind) {
    expect_nothing_left([] { return Microsocks::start(); });
}

// A server that exits at once (its port was taken, say) is tried again on
// another port, without waiting out the start-up limit.
TEST_F(MicrosocksProxy, StartIsRetriedWhenTheProgramExitsAtOnce) {
    std::vector<std::uint16_t> ports;
    const auto server = test_support::start_server(
        "retry", "127.0.0.1", [&ports](std::uint16_t port, const test_support::TempDirectory&) {
            ports.push_back(port);
            if (ports.size() == 1)
                return std::vector<std::string>{"/bin/false"};
            return std::vector<std::string>{Microsocks::binary, "-i", "127.0.0.1", "-p",
                                            std::to_string(port)};
        });
    ASSERT_TRUE(server.has_value());
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(server->port, ports[1]);
    EXPECT_TRUE(test_support::can_connect("127.0.0.1", server->port, 1000));
}

TEST_F(MicrosocksProxy, DemandsItsUserAndPassword) {
    auto proxy = Microsocks::start({.user = "alice", .password = "s3cret"});
    ASSERT_TRUE(proxy.has_value()) << "microsocks did not start";
    struct Case {
        std::string user;
        std::string password;
        bool passes;
    };
    const Case cases[] = {{"alice", "s3cret", true}, {"alice", "wrong", false}, {"", "", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user + ":" + c.password);
        const Fetch result = fetch(site.url(), proxy->url("socks5"), c.user, c.password);
        EXPECT_EQ(result.status, c.passes ? 200 : 0);
        EXPECT_EQ(result.report.failed, !c.passes);
        EXPECT_FALSE(result.report.timed_out);
    }
    EXPECT_EQ(site.requests().size(), 1u);
}

// A bare host:port names an HTTP proxy, so a SOCKS5-only server gets an HTTP
// request and refuses at once: such a proxy needs its scheme (or detection).
TEST_F(MicrosocksProxy, BareHostPortIsTakenForHttpAndFailsAtOnce) {
    auto proxy = Microsocks::start();
    ASSERT_TRUE(proxy.has_value()) << "microsocks did not start";
    const Fetch result = fetch(site.url(), proxy->host_port());
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.report.failed);
    EXPECT_FALSE(result.report.timed_out);
    EXPECT_TRUE(result.report.connected);
    EXPECT_TRUE(site.requests().empty());
}

// --- danted ----------------------------------------------------------------------

class DanteProxy : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Dante::installed())
            return missing(Dante::binary, "dante-server");
    }
    LoopbackServer site = reporting_site();
};

TEST_F(DanteProxy, FetchesThroughSocks4AndSocks5FromItsExternalAddress) {
    auto proxy = Dante::start();
    ASSERT_TRUE(proxy.has_value()) << "danted did not start";
    // (danted does not take SOCKS4a.)
    for (const char* scheme : {"socks4", "socks5", "socks5h"}) {
        SCOPED_TRACE(scheme);
        const Fetch result = fetch(site.url("/dante"), proxy->url(scheme));
        EXPECT_EQ(result.status, 200) << result.report.failure.text();
        EXPECT_EQ(result.body, "client 127.0.0.2\n" + site.requests().back().raw);
    }
    EXPECT_EQ(site.requests().size(), 3u);
}

TEST_F(DanteProxy, StopsWithItsHelpersAndLeavesNothingBehind) {
    expect_nothing_left([] { return Dante::start(); });
}

TEST_F(DanteProxy, BareHostPortIsTakenForHttpAndFailsAtOnce) {
    auto proxy = Dante::start();
    ASSERT_TRUE(proxy.has_value()) << "danted did not start";
    const Fetch result = fetch(site.url(), proxy->host_port());
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.report.failed);
    EXPECT_FALSE(result.report.timed_out);
    EXPECT_TRUE(result.report.connected);
    EXPECT_TRUE(site.requests().empty());
}

// --- the wrong protocol, byte by byte ----------------------------------------------

// What a protocol prober can rely on: these SOCKS servers close at once on a
// request they do not speak (squid, by contrast, waits for more).
TEST(SocksServersOnTheWrongProtocol, CloseAtOnce) {
    if (!Microsocks::installed())
        return missing(Microsocks::binary, "microsocks");
    if (!Dante::installed())
        return missing(Dante::binary, "dante-server");
    auto microsocks = Microsocks::start();
    auto dante = Dante::start();
    ASSERT_TRUE(microsocks.has_value() && dante.has_value()) << "a proxy did not start";
    struct Case {
        const char* what;
        std::uint16_t port;
        std::string sent;
        std::string answer;
    };
    const Case cases[] = {
        {"HTTP to microsocks", microsocks->port(), http_probe, std::string("\x05\xff", 2)},
        {"SOCKS4 to microsocks", microsocks->port(), socks4_request, std::string("\x05\xff", 2)},
        {"HTTP to danted", dante->port(), http_probe, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto answer = answer_until_closed(c.port, c.sent, std::chrono::seconds(5));
        ASSERT_TRUE(answer.has_value()) << "still open";
        EXPECT_EQ(*answer, c.answer);
    }
}

} // namespace
} // namespace kestrova::http
