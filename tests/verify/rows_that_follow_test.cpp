// Rows handed to a run while it goes (a list read as it is checked): the run
// waits for them, launches them as they come, and ends only once its front
// end says no more will follow.
#include "collecting_host.h"
#include "dispatcher_waits.h"
#include "support/loopback_server.h"

#include <atomic>
#include <gtest/gtest.h>

namespace kestrova::verify {
namespace {

using namespace std::chrono_literals;
using test_support::Reply;

class RowsThatFollow : public ::testing::Test {
protected:
    void SetUp() override {
        const std::uint16_t port =
            loop.listen("127.0.0.1", 0, [this](const auto&) { return page(); });
        config.probe_url = "http://127.0.0.1:" + std::to_string(port) + "/";
    }
    /// The probe page as it is now; the proxies relay it.
    Reply page() const {
        return page_up ? Reply::text("<p>百度一下</p>") : Reply::text("down", 503);
    }
    std::string good_proxy() {
        const std::string address = "127.0.0." + std::to_string(2 + next_++);
        const std::uint16_t port = loop.listen(
            address, 0, test_support::simulated_proxy([this](const auto&) { return page(); }));
        return address + ":" + std::to_string(port);
    }
    static std::string refused_address() {
        return "127.0.0.1:" + std::to_string(test_support::unused_port());
    }
    std::shared_ptr<Engine> make_engine() {
        EngineOptions options;
        options.page_check_spacing = 20ms;
        options.unseen_page_patience = 0ms;
        options.on_dispatcher_wait = waits.hook();
        return Engine::create(options);
    }

    std::atomic<bool> page_up{true};
    test_support::ServerLoop loop;
    ProbeConfig config;
    DispatcherWaits waits;

private:
    int next_ = 0;
};

TEST_F(RowsThatFollow, ARunWaitsForRowsUntilNoneWillFollow) {
    auto engine = make_engine();
    auto host = std::make_shared<CollectingHost>(std::vector<std::string>{}, true);
    ASSERT_TRUE(engine->start(host, config));
    // Without a row, and with nothing out, the run waits instead of ending.
    ASSERT_TRUE(waits.wait_for(DispatcherWait::rows_awaited, 0));
    EXPECT_TRUE(engine->active());
    EXPECT_FALSE(host->ended());

    const std::string good = good_proxy(), dead = refused_address();
    host->add_rows({good, dead});
    engine->rows_arrived();
    ASSERT_TRUE(host->wait_for_results(2));
    const std::size_t mark = waits.count();
    ASSERT_TRUE(waits.wait_for(DispatcherWait::rows_awaited, mark));
    EXPECT_TRUE(engine->active()) << "more rows may still come";

    host->set_rows_follow(false);
    engine->rows_arrived();
    ASSERT_TRUE(host->wait_for_end());
    EXPECT_FALSE(engine->active());
    EXPECT_EQ(host->verdicts(),
              (std::map<std::string, std::string>{{good, "usable "}, {dead, "unusable refused"}}));
}

// A page that does not answer: the rows read so far are untested, and so
// is every row that comes later, until none will follow.
TEST_F(RowsThatFollow, RowsThatComeWhileThePageIsDownAreUntested) {
    page_up = false;
    auto engine = make_engine();
    const std::string first = good_proxy();
    auto host = std::make_shared<CollectingHost>(std::vector<std::string>{first}, true);
    ASSERT_TRUE(engine->start(host, config));
    ASSERT_TRUE(host->wait_for_results(1));

    const std::string later = good_proxy(), dead = refused_address();
    host->add_rows({later, dead});
    engine->rows_arrived();
    ASSERT_TRUE(host->wait_for_results(3));
    EXPECT_TRUE(engine->active());

    host->set_rows_follow(false);
    engine->rows_arrived();
    ASSERT_TRUE(host->wait_for_end());
    EXPECT_EQ(host->verdicts(),
              (std::map<std::string, std::string>{{first, "untested probe-page-down"},
                                                  {later, "untested probe-page-down"},
                                                  {dead, "untested probe-page-down"}}));
    EXPECT_EQ(host->result_count(), 3u);
}

} // namespace
} // namespace kestrova::verify
