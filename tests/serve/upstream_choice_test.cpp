// The upstream choice with an injected clock: strategies as a table, rests
// that end, sticky clients that move on when their proxy fails, and what a
// re-read of the pool keeps.
#include "serve/upstreams.h"

#include <gtest/gtest.h>

namespace kestrova::serve {
namespace {

using namespace std::chrono_literals;

Upstream upstream(const std::string& name, std::int64_t latency, std::int64_t row = 0) {
    Upstream out;
    out.name = name;
    out.latency_ms = latency;
    out.row_id = row;
    return out;
}

std::vector<Upstream> three() {
    return {upstream("a", 30, 1), upstream("b", 10, 2), upstream("c", -1, 3)};
}

/// The names chosen for `clients`, one choice each, failing those in `fail`.
std::vector<std::string> picks(UpstreamChoice& choice, const std::vector<std::string>& clients,
                               Clock::time_point now, const std::string& fail = {}) {
    std::vector<std::string> names;
    for (const std::string& client : clients) {
        std::optional<std::size_t> index = choice.choose(client, {}, now);
        names.push_back(index ? choice.upstream(*index).name : "-");
        if (index && choice.upstream(*index).name == fail)
            choice.failed(*index, now);
    }
    return names;
}

TEST(UpstreamChoice, StrategiesAsATable) {
    const Clock::time_point now{};
    struct Case {
        Strategy strategy;
        std::vector<std::string> clients;
        std::string fail; ///< this one fails whenever chosen
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        // fastest: the lowest median first, unknown times last
        {Strategy::fastest, {"x", "y", "x"}, "", {"b", "b", "b"}},
        {Strategy::fastest, {"x", "x", "x"}, "b", {"b", "a", "a"}},
        // round-robin: in turn from the fastest, passing over a resting one
        {Strategy::round_robin, {"x", "x", "x", "x"}, "", {"b", "a", "c", "b"}},
        {Strategy::round_robin, {"x", "x", "x", "x"}, "a", {"b", "a", "c", "b"}},
        {Strategy::round_robin, {"x", "x", "x", "x", "x"}, "a", {"b", "a", "c", "b", "c"}},
        // sticky: each client keeps its proxy; a new client takes the next
        {Strategy::sticky, {"x", "y", "x", "y", "z"}, "", {"b", "a", "b", "a", "c"}},
        // ...and moves on when its proxy fails
        {Strategy::sticky, {"x", "x", "x"}, "b", {"b", "a", "a"}},
    };
    for (const Case& each : cases) {
        UpstreamChoice choice(each.strategy, 1min);
        choice.replace(three());
        EXPECT_EQ(picks(choice, each.clients, now, each.fail), each.expected)
            << static_cast<int>(each.strategy) << " failing " << each.fail;
    }
}

TEST(UpstreamChoice, RandomDrawsFromTheUsableOnesOnly) {
    UpstreamChoice choice(Strategy::random, 1min, 7);
    choice.replace(three());
    const Clock::time_point now{};
    std::set<std::string> seen;
    for (int i = 0; i < 60; ++i)
        seen.insert(picks(choice, {"x"}, now)[0]);
    EXPECT_EQ(seen, (std::set<std::string>{"a", "b", "c"}));
    choice.failed(0, now); // "b", the fastest, sorted first
    seen.clear();
    for (int i = 0; i < 60; ++i)
        seen.insert(picks(choice, {"x"}, now)[0]);
    EXPECT_EQ(seen, (std::set<std::string>{"a", "c"}));
}

TEST(UpstreamChoice, AFailedProxyRestsThenComesBackAndItsRowIsReported) {
    UpstreamChoice choice(Strategy::fastest, 30s);
    choice.replace({upstream("only", 5, 42)});
    const Clock::time_point now{};
    ASSERT_EQ(choice.choose("x", {}, now), std::optional<std::size_t>(0));
    choice.failed(0, now);
    EXPECT_EQ(choice.choose("x", {}, now + 29s), std::nullopt);
    EXPECT_EQ(choice.resting(now + 29s), 1u);
    EXPECT_EQ(choice.choose("x", {}, now + 30s), std::optional<std::size_t>(0));
    EXPECT_EQ(choice.take_failed_rows(), std::vector<std::int64_t>{42});
    EXPECT_TRUE(choice.take_failed_rows().empty());
    // the ones a connection tried already are passed over
    const std::size_t tried[] = {0};
    EXPECT_EQ(choice.choose("x", tried, now + 30s), std::nullopt);
}

TEST(UpstreamChoice, ARereadKeepsRestsAndCountersByName) {
    UpstreamChoice choice(Strategy::fastest, 1min);
    choice.replace(three());
    const Clock::time_point now{};
    choice.failed(0, now); // "b"
    ++choice.counters(1).tries;
    // "a" leaves the pool and comes back; "b" still rests
    choice.replace({upstream("b", 10), upstream("c", 20)});
    EXPECT_EQ(picks(choice, {"x"}, now), std::vector<std::string>{"c"});
    choice.replace(three());
    EXPECT_EQ(choice.totals().at("a").tries, 1u);
    EXPECT_EQ(choice.totals().at("b").failures, 1u);
    EXPECT_EQ(picks(choice, {"x"}, now), std::vector<std::string>{"a"});
}

TEST(UpstreamChoice, PoolRowsBecomeUpstreamsInTheirOwnProtocol) {
    struct Case {
        std::string address, scheme, protocol;
        std::optional<std::string> name; ///< nothing: serve cannot speak to it
        std::string host, user;
        std::uint16_t port = 0;
    };
    const std::vector<Case> cases = {
        {"1.2.3.4:80", "", "", "http://1.2.3.4:80", "1.2.3.4", "", 80},
        {"1.2.3.4:1080", "socks5", "", "socks5://1.2.3.4:1080", "1.2.3.4", "", 1080},
        {"1.2.3.4:1080", "", "socks4", "socks4://1.2.3.4:1080", "1.2.3.4", "", 1080},
        {"u:p@[::1]:3128", "http", "", "http://u:p@[::1]:3128", "::1", "u", 3128},
        {"1.2.3.4:443", "https", "", std::nullopt, "", "", 0},
        {"1.2.3.4", "", "http", std::nullopt, "", "", 0},
        {"1.2.3.4:99999", "", "", std::nullopt, "", "", 0},
    };
    for (const Case& each : cases) {
        pool::Row row;
        row.key = {each.address, each.scheme};
        row.protocol = each.protocol;
        std::optional<Upstream> got = upstream_of(row);
        ASSERT_EQ(got.has_value(), each.name.has_value()) << each.address;
        if (!got)
            continue;
        EXPECT_EQ(got->name, *each.name);
        EXPECT_EQ(got->host, each.host);
        EXPECT_EQ(got->user, each.user);
        EXPECT_EQ(got->port, each.port);
    }
}

} // namespace
} // namespace kestrova::serve
