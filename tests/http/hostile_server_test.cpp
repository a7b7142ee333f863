// Servers and proxies that misbehave: every request still ends, within its
// time budget, without a crash, with an empty body and status 0 where no
// response came back.
#include "http/http_request.h"
#include "support/loopback_server.h"
#include "support/socket_util.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kestrova::http {
namespace {

using namespace std::chrono_literals;
using test_support::BlackholeListener;
using test_support::LoopbackServer;
using test_support::ReceivedRequest;
using test_support::Reply;

/// A generous bound: the budget is 1 s, slow machines and sanitizers get
/// the rest.
constexpr std::int64_t one_second_budget_limit_ms = 4000;

// status starts at -1 so a test can tell a status that was never written from the 0 a failed
// request reports; body and report are filled by the same call.
struct Outcome {
    std::string body;
    int status = -1;
    RequestReport report;
};

// Takes the arguments by value so it can point their status and report at this Outcome before
// calling http_request; any status or report pointer the caller set is replaced.
Outcome request(HttpRequest arguments) {
    Outcome outcome;
    arguments.status = &outcome.status;
    arguments.report = &outcome.report;
    outcome.body = http_request(arguments);
    return outcome;
}

// The common verdict for every time-out test: no body, status 0, a report that is both failed and
// timed out, and an elapsed time of at least 900 ms (the 1 s budget less some slack) and under the
// generous limit. The failure text is printed only when timed_out is false.
void expect_timed_out_after_about_a_second(const Outcome& outcome) {
    EXPECT_EQ(outcome.body, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(outcome.report.failed);
    EXPECT_TRUE(outcome.report.timed_out) << outcome.report.failure.text();
    EXPECT_GE(outcome.report.elapsed_ms, 900);
    EXPECT_LT(outcome.report.elapsed_ms, one_second_budget_limit_ms);
}

TEST(HostileServer, DripTimesOutAfterTheReceiveBudget) {
    // A byte every 200 ms: a time-out per read would never fire.
    LoopbackServer server([](const ReceivedRequest&) { return Reply::drip(200ms); });
    // With a byte every 200 ms and a 1 s budget, about five bytes arrive before the budget runs
    // out, so this passes only if the budget covers the whole receive phase.
    expect_timed_out_after_about_a_second(request({.url = server.url(), .timeout_seconds = 1}));
}

TEST(HostileServer, SilentServerTimesOut) {
    LoopbackServer server([](const ReceivedRequest&) { return Reply::hang(); });
    // The listener answers nothing, so only the budget can end the request.
    expect_timed_out_after_about_a_second(request({.url = server.url(), .timeout_seconds = 1}));
}

TEST(HostileServer, BlackholeProxyTimesOut) {
    BlackholeListener proxy;
    // Nothing listens on the target port, so if the request went around the proxy it would be
    // refused at once and would not time out.
    const std::string url = "http://127.0.0.1:" + std::to_string(test_support::unused_port()) + "/";
    expect_timed_out_after_about_a_second(
        request({.url = url, .proxy = proxy.host_port(), .timeout_seconds = 1}));
}

TEST(HostileServer, ServerThatNeverReadsBoundsTheSendPhase) {
    BlackholeListener server;
    // 64 << 20 is 67,108,864 bytes: once the socket buffers fill, sending blocks, so only the
    // budget can end the send.
    const std::string body(std::size_t{64} << 20, 'b'); // far beyond the socket buffers
    expect_timed_out_after_about_a_second(request({.url = "http://" + server.host_port() + "/",
                                                   .method = 1,
                                                   .post_bytes = body,
                                                   .timeout_seconds = 1}));
}

TEST(HostileServer, FullBacklogBoundsTheConnectPhase) {
    // A listener that never accepts, with its backlog already full: the
    // kernel drops further connection attempts.
    std::uint16_t port = 0;
    // Port 0 lets the system choose; the chosen port comes back through &port. The listener never
    // calls accept.
    const int listener = test_support::listening_socket("127.0.0.1", 0, 0, &port);
    ASSERT_GE(listener, 0);
    // Results are ignored: these attempts are only there to take up the listener's queue.
    for (int i = 0; i < 4; ++i)
        test_support::can_connect("127.0.0.1", port, 100);
    std::vector<int> holders;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, so connect returns at once instead of waiting on a queue that may drop the
        // attempt; each descriptor stays open in holders until the request has ended, which keeps
        // the queue full.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
        holders.push_back(fd);
    }
    // Each holder's connection is complete (sitting in the backlog) or has
    // failed, before the request comes.
    for (int fd : holders) {
        // Waits up to 5 s for each holder to become writable or fail; poll's result is ignored, as
        // only the wait matters.
        pollfd ready{fd, POLLOUT, 0};
        ::poll(&ready, 1, 5000);
    }
    const Outcome outcome =
        request({.url = "http://127.0.0.1:" + std::to_string(port) + "/", .timeout_seconds = 1});
    // The holders and listener are closed only after the request, so the queue stays full for its
    // whole duration.
    for (int fd : holders)
        ::close(fd);
    ::close(listener);
    expect_timed_out_after_about_a_second(outcome);
    // connected stays false, so the time-out belongs to the connect phase rather than a later one.
    EXPECT_FALSE(outcome.report.connected);
}

// Whether the proxy took the connection, which is what tells a dead address
// from one that may speak another protocol.
TEST(HostileServer, ReportsWhetherTheProxyTookTheConnection) {
    // Each server has its own loopback address, so every proxy in the cases below is a different
    // host.
    LoopbackServer site([](const ReceivedRequest&) { return Reply::text("page"); });
    LoopbackServer silent([](const ReceivedRequest&) { return Reply::hang(); }, "127.0.0.2");
    LoopbackServer closing([](const ReceivedRequest&) { return Reply::close(); }, "127.0.0.3");
    LoopbackServer refusing([](const ReceivedRequest&) { return Reply::text("no", 403); },
                            "127.0.0.4");
    struct Case {
        std::string proxy;
        bool connected;
        bool timed_out;
    };
    // Unused port: refused at once, neither connected nor timed out. Silent: connected, then timed
    // out. Closing: connected, fails without waiting. Refusing: connected, answers 403. SOCKS to
    // the silent server: not connected, timed out.
    const Case cases[] = {
        {"127.0.0.1:" + std::to_string(test_support::unused_port()), false, false},
        {silent.host_port(), true, true},
        {closing.host_port(), true, false},
        {refusing.host_port(), true, false},
        // A SOCKS proxy counts once its hand-shake is done, which this one never answers.
        {"socks5://" + silent.host_port(), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proxy);
        const Outcome outcome =
            request({.url = site.url(), .proxy = c.proxy, .timeout_seconds = 1});
        // A 403 is a real response, so the report need not be failed there; every other case must
        // fail.
        EXPECT_TRUE(outcome.report.failed || outcome.status == 403);
        EXPECT_EQ(outcome.report.connected, c.connected);
        EXPECT_EQ(outcome.report.timed_out, c.timed_out);
    }
    // The same site fetched directly shows the page itself is reachable, so each failure above
    // comes from its proxy.
    const Outcome direct = request({.url = site.url(), .timeout_seconds = 1});
    EXPECT_EQ(direct.body, "page");
    EXPECT_TRUE(direct.report.connected);
}

TEST(HostileServer, EachHopOfARedirectHasItsOwnReceiveBudget) {
    LoopbackServer server([](const ReceivedRequest& request) {
        Reply reply =
            request.target == "/first" ? Reply::redirect(302, "/second") : Reply::text("there");
        // 600 ms per hop: two hops take 1.2 s, over the 1 s budget, so success shows the budget
        // starts again for each hop.
        reply.delay = 600ms;
        return reply;
    });
    const Outcome outcome = request({.url = server.url("/first"), .timeout_seconds = 1});
    EXPECT_EQ(outcome.body, "there");
    EXPECT_EQ(outcome.status, 200);
    // At least 1200 ms shows both delays were actually served.
    EXPECT_GE(outcome.report.elapsed_ms, 1200);
}

TEST(HostileServer, SlowButTimelyAnswerArrives) {
    LoopbackServer server([](const ReceivedRequest&) {
        Reply reply = Reply::text("late");
        // 300 ms falls within the 1 s budget.
        reply.delay = 300ms;
        return reply;
    });
    const Outcome outcome = request({.url = server.url(), .timeout_seconds = 1});
    EXPECT_EQ(outcome.body, "late");
    EXPECT_GE(outcome.report.elapsed_ms, 300);
    EXPECT_FALSE(outcome.report.failed);
}

TEST(HostileServer, NoHttpResponseFailsAtOnce) {
    // None of these is a complete HTTP response; the budget is 5 s, but elapsed must stay under
    // 3000 ms, so each must be recognised rather than waited out.
    const std::pair<const char*, Reply> cases[] = {
        {"garbage", Reply::garbage()},
        {"closed without a byte", Reply::close()},
        {"truncated body",
         [] {
             Reply reply;
             // The header announces 100 body bytes, but only the nine of "only this" are sent.
             reply.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this";
             return reply;
         }()},
        {"header line of 2 MiB",
         [] {
             Reply reply = Reply::text("x");
             // 2 << 20 is 2,097,152 bytes in a single header value.
             reply.headers.emplace_back("X-Huge", std::string(std::size_t{2} << 20, 'h'));
             return reply;
         }()},
        {"20000 header lines",
         [] {
             Reply reply = Reply::text("x");
             // Each line is about 90 bytes, so nearly 1.8 MB of headers in all.
             for (int i = 0; i < 20000; ++i)
                 reply.headers.emplace_back("X-" + std::to_string(i), std::string(80, 'v'));
             return reply;
         }()},
    };
    for (const auto& [name, reply] : cases) {
        // The reply is captured by copy, so each server owns its reply.
        LoopbackServer server([reply](const ReceivedRequest&) { return reply; });
        // Starts as "x" so the check below proves the request cleared it rather than leaving it as
        // it was.
        std::string response_headers = "x";
        const Outcome outcome = request(
            {.url = server.url(), .response_headers = &response_headers, .timeout_seconds = 5});
        EXPECT_EQ(outcome.body, "") << name;
        EXPECT_EQ(outcome.status, 0) << name;
        EXPECT_EQ(response_headers, "") << name;
        EXPECT_TRUE(outcome.report.failed) << name;
        EXPECT_LT(outcome.report.elapsed_ms, 3000) << name;
    }
}

TEST(HostileServer, UnusableAddressesFailQuietly) {
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(test_support::unused_port()) + "/";
    // A refused port, an empty string, a bare scheme, two other schemes, an unclosed IPv6 bracket,
    // a port above 65535, a CR LF inside the URL, and a NUL kept by building the string with an
    // explicit length of 3. None may wait out its 2 s budget.
    for (const std::string& url :
         {refused, std::string(), std::string("http://"), std::string("ftp://127.0.0.1/"),
          std::string("file:///etc/passwd"), std::string("http://[::1"),
          std::string("http://127.0.0.1:99999/"), std::string("http://127.0.0.1/\r\nX: y"),
          std::string("a\0b", 3)}) {
        const Outcome outcome = request({.url = url, .timeout_seconds = 2});
        EXPECT_EQ(outcome.body, "") << url;
        EXPECT_EQ(outcome.status, 0) << url;
        EXPECT_TRUE(outcome.report.failed) << url;
        EXPECT_LT(outcome.report.elapsed_ms, 1500) << url;
    }
}

TEST(HostileServer, AddressWithANulByteIsNotCutShort) {
    LoopbackServer server([](const ReceivedRequest& request) { return Reply::echo(request); });
    const Outcome outcome = request({.url = server.url("/") + std::string(1, '\0') + "tail"});
    EXPECT_EQ(outcome.body, "");
    EXPECT_TRUE(outcome.report.failed);
    // The server received nothing, so the URL was not sent cut short at the NUL.
    EXPECT_TRUE(server.requests().empty());
}

TEST(BodyCap, EndlessBodyStopsAtTheCapWithTheBytesSoFar) {
    LoopbackServer server([](const ReceivedRequest&) { return Reply::endless("0123456789"); });
    // A capped body is a success: exactly cap bytes, status 200, body_capped set, failed not set.
    for (const std::size_t cap : {std::size_t{1000}, default_body_cap}) {
        HttpRequest arguments{.url = server.url(), .timeout_seconds = 10};
        arguments.body_cap = cap;
        const Outcome outcome = request(arguments);
        ASSERT_EQ(outcome.body.size(), cap);
        EXPECT_TRUE(outcome.body.starts_with("0123456789012"));
        EXPECT_EQ(outcome.status, 200);
        EXPECT_TRUE(outcome.report.body_capped);
        EXPECT_FALSE(outcome.report.failed);
    }
}

TEST(BodyCap, BodyOfExactlyTheCapIsWhole) {
    LoopbackServer server(
        [](const ReceivedRequest&) { return Reply::text(std::string(500, 'a')); });
    HttpRequest arguments{.url = server.url()};
    // A body of exactly the cap is not flagged, so body_capped means bytes were left out.
    arguments.body_cap = 500;
    const Outcome outcome = request(arguments);
    EXPECT_EQ(outcome.body.size(), 500u);
    EXPECT_FALSE(outcome.report.body_capped);
}

TEST(BodyObserver, SeesTheBodyAsItArrivesAndMayStopIt) {
    LoopbackServer server([](const ReceivedRequest&) { return Reply::endless("....MARK...."); });
    std::string seen;
    HttpRequest arguments{.url = server.url(), .timeout_seconds = 5};
    arguments.body_observer = [&seen](std::string_view chunk) {
        seen.append(chunk);
        // Returns false once 100,000 bytes have been seen, which stops the transfer; keep_body
        // false means the request stores nothing.
        return seen.size() < 100'000;
    };
    arguments.keep_body = false;
    const Outcome outcome = request(arguments);
    EXPECT_EQ(outcome.body, ""); // nothing kept
    EXPECT_GE(seen.size(), 100'000u);
    // 1u << 20 (1,048,576 bytes) allows for the chunk that crossed the limit.
    EXPECT_LT(seen.size(), 100'000u + (1u << 20));
    EXPECT_EQ(seen.substr(0, 12), "....MARK....");
    EXPECT_EQ(outcome.status, 200);
    EXPECT_TRUE(outcome.report.stopped_by_observer);
    EXPECT_FALSE(outcome.report.failed);
}

TEST(BodyObserver, KeptBodyMatchesWhatTheObserverSaw) {
    LoopbackServer server(
        [](const ReceivedRequest&) { return Reply::text(std::string(300'000, 'z')); });
    std::string seen;
    HttpRequest arguments{.url = server.url()};
    arguments.body_observer = [&seen](std::string_view chunk) {
        seen.append(chunk);
        // Returning true each time lets the whole body through, so the kept body must equal the
        // concatenated chunks.
        return true;
    };
    const Outcome outcome = request(arguments);
    EXPECT_EQ(outcome.body.size(), 300'000u);
    EXPECT_EQ(seen, outcome.body);
    EXPECT_FALSE(outcome.report.stopped_by_observer);
}

TEST(BodyObserver, ThatThrowsFailsTheRequestQuietly) {
    LoopbackServer server([](const ReceivedRequest&) { return Reply::text("body"); });
    HttpRequest arguments{.url = server.url()};
    arguments.body_observer = [](std::string_view) -> bool {
        throw std::runtime_error("observer");
    };
    // The exception does not leave http_request: the call returns an empty body with a failed
    // report.
    const Outcome outcome = request(arguments);
    EXPECT_EQ(outcome.body, "");
    EXPECT_TRUE(outcome.report.failed);
}

} // namespace
} // namespace kestrova::http
