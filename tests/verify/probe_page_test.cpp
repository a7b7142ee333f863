// The probe page as the engine sees it: a failure while the page itself is
// down is nobody's fault. The page goes down and comes back on explicit
// signals from the run (a result, a notice), never after a pause.
#include "collecting_host.h"
#include "support/loopback_server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kestrova::verify {
namespace {

using namespace std::chrono_literals;
using test_support::Reply;

const char* const page_text = "<p>百度一下</p>";

/// A probe page that answers 503 while it is down; the simulated proxies
/// relay whatever it says at that moment.
struct SwitchablePage {
    std::atomic<bool> up{true};
    std::atomic<int> down_answers{0};
    Reply reply() {
        if (up)
            return Reply::text(page_text);
        ++down_answers;
        return Reply::text("<p>Service Unavailable</p>", 503);
    }
};

class ProbePage : public ::testing::Test {
protected:
    void SetUp() override {
        const std::uint16_t port =
            loop.listen("127.0.0.1", 0, [this](const auto&) { return page.reply(); });
        config.probe_url = "http://127.0.0.1:" + std::to_string(port) + "/";
        config.marker_utf8 = "百度一下";
    }
    std::string relaying_proxy() {
        const std::string address = "127.0.0." + std::to_string(2 + next_++);
        const std::uint16_t port = loop.listen(
            address, 0,
            test_support::simulated_proxy([this](const auto&) { return page.reply(); }));
        return address + ":" + std::to_string(port);
    }
    static std::string refused_address() {
        return "127.0.0.1:" + std::to_string(test_support::unused_port());
    }
    std::shared_ptr<Engine> engine() {
        EngineOptions options;
        options.page_check_spacing = 20ms;
        options.unseen_page_patience = 0ms;
        return Engine::create(options);
    }

    SwitchablePage page;
    test_support::ServerLoop loop;
    ProbeConfig config;

private:
    int next_ = 0;
};

// Down for the whole run: no proxy is blamed, every row is untested and
// says why; without the direct check every failure stands as before.
TEST_F(ProbePage, DownForTheWholeRunBlamesNoProxy) {
    struct Case {
        bool direct_check;
        std::string good, dead;
    };
    const Case cases[] = {
        {true, "untested probe-page-down", "untested probe-page-down"},
        {false, "unusable http-503", "unusable refused"},
    };
    page.up = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.direct_check);
        // More rows than probes at once, so some are still to launch when
        // the run gives up on the page.
        std::vector<std::string> addresses;
        std::map<std::string, std::string> expected;
        for (int i = 0; i < 10; ++i) {
            const bool dead = i % 2 == 1;
            addresses.push_back(dead ? refused_address() : relaying_proxy());
            expected[addresses.back()] = dead ? c.dead : c.good;
        }
        auto host = std::make_shared<CollectingHost>(addresses);
        config.direct_check = c.direct_check;
        auto run = engine()->start(host, config);
        ASSERT_TRUE(run);
        ASSERT_TRUE(host->wait_for_end());
        EXPECT_EQ(host->verdicts(), expected);
        EXPECT_EQ(host->result_count(), addresses.size()) << "one result a row";
        EXPECT_EQ(run->untested_page_down(), c.direct_check ? 10 : 0);
    }
}

// The page goes down after the sixth result and comes back as soon as the
// engine has seen it down: proxies that met the outage are tried again, and
// every verdict is what the proxy deserves.
TEST_F(ProbePage, AnOutageMidRunBlamesNoProxy) {
    std::vector<std::string> addresses;
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 30; ++i) {
        const bool dead = i % 5 == 4;
        addresses.push_back(dead ? refused_address() : relaying_proxy());
        expected[addresses.back()] = dead ? "unusable refused" : "usable ";
    }
    auto host = std::make_shared<CollectingHost>(addresses);
    host->on_result = [this](std::size_t count) {
        if (count == 6)
            page.up = false;
    };
    host->on_notice = [this](const RunNotice& notice) {
        if (notice.kind == RunNotice::Kind::probe_page_down)
            page.up = true;
    };
    auto run = engine()->start(host, config);
    ASSERT_TRUE(run);
    ASSERT_TRUE(host->wait_for_end());
    EXPECT_EQ(host->verdicts(), expected);
    EXPECT_EQ(host->result_count(), addresses.size());
    EXPECT_GT(page.down_answers.load(), 0) << "no proxy met the outage";
    // One before the run, one that saw the outage, one that saw it end, and
    // the ones that confirmed failures: never more than one a spacing.
    EXPECT_GE(run->page_checks(), 3);
    EXPECT_EQ(host->notice_kinds(),
              (std::vector<RunNotice::Kind>{RunNotice::Kind::probe_page_down,
                                            RunNotice::Kind::probe_page_back}));
}

// A page only the proxies can reach: with the direct check a failure waits
// for a page that never answers (and a marker that came through before the
// page was found down still counts); without it, the proxies decide.
TEST_F(ProbePage, APageOnlyProxiesReachNeedsNoDirectCheck) {
    const std::string good = relaying_proxy();
    const std::string address = "127.0.0." + std::to_string(200);
    const std::string bad =
        address + ":" +
        std::to_string(loop.listen(address, 0, test_support::simulated_proxy([](const auto&) {
                                       return Reply::text("<p>blocked</p>");
                                   })));
    config.probe_url = "http://127.0.0.1:" + std::to_string(test_support::unused_port()) + "/";
    for (bool direct_check : {true, false}) {
        SCOPED_TRACE(direct_check);
        auto host = std::make_shared<CollectingHost>(std::vector<std::string>{good, bad});
        config.direct_check = direct_check;
        auto run = engine()->start(host, config);
        ASSERT_TRUE(run);
        ASSERT_TRUE(host->wait_for_end());
        std::map<std::string, std::string> verdicts = host->verdicts();
        if (direct_check && verdicts[good] == "untested probe-page-down")
            verdicts[good] = "usable "; // found down before its launch
        EXPECT_EQ(verdicts,
                  (std::map<std::string, std::string>{
                      {good, "usable "},
                      {bad, direct_check ? "untested probe-page-down" : "unusable no-marker"}}));
        EXPECT_EQ(host->notice_kinds().size(), direct_check ? 1u : 0u);
    }
}

// A page that never answers directly takes its whole time-out to fail, more
// than the spacing between fetches: the run still gives up on it once its
// patience is over, instead of fetching it for ever.
TEST_F(ProbePage, APageThatHangsIsGivenUpOnToo) {
    config.probe_url =
        "http://127.0.0.1:" +
        std::to_string(loop.listen("127.0.0.1", 0, [](const auto&) { return Reply::hang(); })) +
        "/";
    auto host = std::make_shared<CollectingHost>(std::vector<std::string>{refused_address()});
    auto run = engine()->start(host, config);
    ASSERT_TRUE(run);
    ASSERT_TRUE(host->wait_for_end()) << "the run never gave up on the page";
    EXPECT_EQ(host->verdicts().begin()->second, "untested probe-page-down");
}

} // namespace
} // namespace kestrova::verify
