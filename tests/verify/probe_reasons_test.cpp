// Every failed probe says why, in the stable names of the output files: one
// hostile loopback peer for each kind of failure.
#include "support/loopback_server.h"
#include "support/relay_proxies.h"
#include "verify/probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace kestrova::verify {
namespace {

using test_support::Reply;

/// A listener whose queue of connections is full: further connection
/// attempts get no answer at all.
class FullListener {
public:
    // Opens four nonblocking connections to the black-hole listener's own port and ignores each
    // connect result, since a nonblocking connect may report that it is still in progress.
    FullListener() : hole_("127.0.0.1", 0) {
        for (int i = 0; i < 4; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(hole_.port());
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            // The sockets stay open until the destructor closes them, because closing one earlier
            // could free a place in the queue.
            fillers_.push_back(fd);
        }
    }
    ~FullListener() {
        for (int fd : fillers_)
            ::close(fd);
    }
    std::string host_port() const { return hole_.host_port(); }

private:
    test_support::BlackholeListener hole_;
    std::vector<int> fillers_;
};

class ProbeReasons : public ::testing::Test {
protected:
    void SetUp() override {
        const std::uint16_t port =
            loop.listen("127.0.0.1", 0, [](const auto&) { return Reply::text("<p>百度一下</p>"); });
        config.probe_url = "http://127.0.0.1:" + std::to_string(port) + "/";
    }
    std::string proxy_replying(Reply reply) {
        const std::string address = "127.0.0." + std::to_string(2 + next_++);
        const std::uint16_t port = loop.listen(
            address, 0, test_support::simulated_proxy([reply](const auto&) { return reply; }));
        return address + ":" + std::to_string(port);
    }
    ProbeResult probe(const std::string& address) {
        return probe_proxy_address(1, address, config, 1);
    }

    test_support::ServerLoop loop;
    ProbeConfig config;

private:
    int next_ = 0;
};

TEST_F(ProbeReasons, EachKindOfFailureHasItsName) {
    FullListener full;
    test_support::RelayProxies relays;
    struct Case {
        std::string address;
        std::string reason;
    };
    // Each case yields one failure name. A port with no listener refuses, the full listener never
    // answers the connect, and each simulated proxy breaks the exchange in its own way.
    const Case cases[] = {
        {"127.0.0.1:" + std::to_string(test_support::unused_port()), "refused"},
        {full.host_port(), "connect-timeout"},
        {proxy_replying(Reply::hang()), "answer-timeout"},
        {proxy_replying(Reply::text("<p>busy</p>", 503)), "http-503"},
        {proxy_replying(Reply::text("<p>a page, but not the one</p>")), "no-marker"},
        {proxy_replying(Reply::close()), "connection-broke"},
        {proxy_replying(Reply::garbage()), "wrong-protocol"},
        {proxy_replying(Reply::redirect(302, config.probe_url)), "too-many-redirects"},
        {"socks5://127.0.0.60:" +
             std::to_string(relays.add("127.0.0.60", test_support::RelayKind::socks4)),
         "proxy-handshake"},
        {"", "no-address"},
    };
    // SCOPED_TRACE tags any failure with its case's address, since all cases share one test.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const ProbeResult result = probe(c.address);
        EXPECT_EQ(result.outcome, ProbeOutcome::unusable);
        EXPECT_EQ(result.failure.name(), c.reason) << result.failure.text();
        EXPECT_FALSE(result.failure.text().empty());
    }
}

// An address libcurl will not take is a failure of the set-up, and nothing
// goes out: before, the request went out directly and the "proxy" was
// usable.
TEST_F(ProbeReasons, AnAddressTooLongForLibcurlIsNeverFetchedDirectly) {
    // 9u << 20 gives 9,437,184 copies of '8' after the host.
    const std::string huge = "127.0.0.1:" + std::string(9u << 20, '8');
    const ProbeResult result = probe(huge);
    EXPECT_EQ(result.outcome, ProbeOutcome::unusable);
    EXPECT_EQ(result.failure.name(), "setup-failed") << result.failure.text();
    // The loop also serves the probe page, so a request that went out directly would show up here.
    EXPECT_TRUE(loop.requests().empty());
}

TEST_F(ProbeReasons, ThePageFetchedDirectlySaysWhyItIsDown) {
    EXPECT_FALSE(fetch_probe_page_directly(config, 1));
    config.marker_utf8 = "absent";
    EXPECT_EQ(fetch_probe_page_directly(config, 1).name(), "no-marker");
    // An unused port makes the probe page itself unreachable, so the direct fetch reports refused.
    config.probe_url = "http://127.0.0.1:" + std::to_string(test_support::unused_port()) + "/";
    EXPECT_EQ(fetch_probe_page_directly(config, 1).name(), "refused");
}

} // namespace
} // namespace kestrova::verify
