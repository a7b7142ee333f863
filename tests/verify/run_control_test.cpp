// Start, stop, pause, the thread limit, and the list changing during a run.
#include "dispatcher_waits.h"
#include "verify_fixture.h"

namespace kestrova::verify_test {
namespace {

// Counts the threads the verifier starts: probes (started with a stack size)
// alive at once, and the others (dispatchers, the probe page check).
struct ThreadCounter {
    std::atomic<int> alive{0};
    std::atomic<int> most{0};
    std::atomic<int> started{0};
    std::atomic<int> others_alive{0};
    std::atomic<int> failures_left{0};
    /// Runs when a probe's thread is refused, before the refusal is returned.
    std::function<void()> on_refusal;

    std::function<bool(std::function<void()>, std::size_t)> starter() {
        return [this](std::function<void()> work, std::size_t stack) {
            if (stack > 0 && failures_left.load() > 0) {
                --failures_left;
                if (on_refusal)
                    on_refusal();
                return false;
            }
            (stack > 0 ? alive : others_alive) += 1;
            if (stack > 0) {
                ++started;
                int now = alive.load();
                for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);)
                    ;
            }
            std::thread([this, work = std::move(work), stack] {
                work();
                (stack > 0 ? alive : others_alive) -= 1;
            }).detach();
            return true;
        };
    }
};

class RunControl : public VerifyFixture {
protected:
    void TearDown() override {
        // The counted threads touch `threads` until their very end.
        wait_until([&] { return threads.alive.load() + threads.others_alive.load() == 0; }, 20s);
        VerifyFixture::TearDown();
    }
    void make_counted_verifier(VerifierOptions options = {}) {
        options.start_thread = threads.starter();
        options.on_dispatcher_wait = waits.hook();
        make_verifier(std::move(options));
    }
    std::vector<std::string> slow_proxies(int count, std::chrono::milliseconds delay) {
        std::vector<std::string> addresses;
        for (int i = 0; i < count; ++i)
            addresses.push_back(add_good_proxy(delay));
        return addresses;
    }
    int statuses_equal_to(const std::string& status) {
        int n = 0;
        for (const std::string& s : column_texts(column::status))
            n += s == status;
        return n;
    }
    // No probe launched and unreported: the run state counts a probe from its
    // launch, the counter until after its report.
    bool all_probes_reported() {
        return verifier->running_count() == 0 && threads.alive.load() == 0;
    }
    bool all_threads_ended() { return threads.alive.load() + threads.others_alive.load() == 0; }
    int lines_containing(const char* utf8) {
        int n = 0;
        for (const std::string& line : log_lines())
            n += line.find(gbk(utf8)) != std::string::npos;
        return n;
    }
    int summary_lines() { return lines_containing("代理验证完毕"); }

    ThreadCounter threads;
    DispatcherWaits waits;
};

TEST_F(RunControl, ThreadLimitIsNeverExceeded) {
    add_rows(slow_proxies(12, 150ms));
    window->set_box_text(controls::threads_box, "3");
    make_counted_verifier();
    verifier->click_start_button();
    // The run state's own count of probes in flight, sampled while it runs.
    int most_running = 0;
    while (runs_finished() == 0 && most_running <= 3) {
        most_running = std::max(most_running, verifier->running_count());
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(wait_for_runs_finished(1));
    EXPECT_EQ(results().size(), 12u);
    EXPECT_EQ(most_running, 3);
}

TEST_F(RunControl, NoLaunchWithoutAPositiveLimitUntilTheBoxIsRaised) {
    slot_wait = 50ms;
    add_rows(slow_proxies(3, 0ms));
    make_counted_verifier();
    window->set_box_text(controls::threads_box, "0");
    verifier->click_start_button();
    for (const char* limit : {"0", "-4", "", "abc"}) {
        window->set_box_text(controls::threads_box, limit);
        // The second wait after the change comes from a pass that read it.
        ASSERT_TRUE(waits.wait_for(DispatcherWait::slots_full, waits.count(), 2)) << limit;
        EXPECT_EQ(threads.started.load(), 0) << limit;
        EXPECT_EQ(statuses_equal_to(""), 3) << limit;
        EXPECT_EQ(caption(controls::start_button), gbk("停止验证"));
    }
    window->set_box_text(controls::threads_box, "2");
    ASSERT_TRUE(wait_for_runs_finished(1));
    EXPECT_EQ(results().size(), 3u);
}

TEST_F(RunControl, LoweredLimitWaitsForRunningProbes) {
    add_rows(slow_proxies(10, 300ms));
    window->set_box_text(controls::threads_box, "4");
    make_counted_verifier();
    verifier->click_start_button();
    ASSERT_TRUE(wait_until([&] { return verifier->running_count() == 4; }, 5s));
    window->set_box_text(controls::threads_box, "1");
    // The four running go on; no launch until fewer than one runs.
    ASSERT_TRUE(wait_for_results(4));
    // The run state's count of probes in flight, sampled: once the four have
    // drained it never again passes the new limit.
    ASSERT_TRUE(wait_until([&] { return verifier->running_count() <= 1; }, 5s));
    for (auto limit = std::chrono::steady_clock::now() + 20s;
         runs_finished() == 0 && std::chrono::steady_clock::now() < limit;) {
        ASSERT_LE(verifier->running_count(), 1);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(wait_for_runs_finished(1));
    EXPECT_EQ(results().size(), 10u);
}

TEST_F(RunControl, RowsAppendedDuringTheRunAreLaunched) {
    add_rows(slow_proxies(3, 200ms));
    window->set_box_text(controls::threads_box, "1");
    make_counted_verifier();
    verifier->click_start_button();
    ASSERT_TRUE(wait_for_results(1));
    add_rows(slow_proxies(2, 0ms));
    ASSERT_TRUE(wait_for_runs_finished(1));
    EXPECT_EQ(results().size(), 5u);
    EXPECT_EQ(statuses_equal_to(gbk("可以用")), 5);
    EXPECT_EQ(caption(controls::proxy_frame), gbk("代理(5)"));
}

TEST_F(RunControl, PauseResumeAndStop) {
    add_rows(slow_proxies(6, 200ms));
    window->set_box_text(controls::threads_box, "1");
    make_counted_verifier();
    verifier->click_start_button();
    ASSERT_TRUE(wait_for_results(1));
    std::size_t mark = waits.count();
    verifier->click_pause_button();
    EXPECT_EQ(caption(controls::pause_button), gbk("恢复验证"));
    // The probe under way reports; the dispatcher, paused, launches nothing.
    ASSERT_TRUE(waits.wait_for(DispatcherWait::paused, mark));
    ASSERT_TRUE(wait_until([&] { return all_probes_reported(); }, 5s))
        << verifier->running_count() << " running, " << threads.alive.load() << " alive";
    std::size_t paused_at = results().size();
    EXPECT_EQ(threads.started.load(), static_cast<int>(paused_at));

    verifier->click_pause_button();
    EXPECT_EQ(caption(controls::pause_button), gbk("暂停验证"));
    ASSERT_TRUE(wait_for_results(paused_at + 1));

    // Pause, then stop: nothing more is launched, no end of run.
    mark = waits.count();
    verifier->click_pause_button();
    ASSERT_TRUE(waits.wait_for(DispatcherWait::paused, mark));
    verifier->click_start_button();
    EXPECT_EQ(caption(controls::start_button), gbk("开始验证"));
    EXPECT_EQ(caption(controls::pause_button), gbk("暂停验证"));
    EXPECT_FALSE(window->is_enabled(controls::pause_button));
    ASSERT_TRUE(wait_until([&] { return all_threads_ended(); }, 5s));
    EXPECT_EQ(results().size(), static_cast<std::size_t>(threads.started.load()));
    EXPECT_LT(results().size(), 6u);
    EXPECT_EQ(runs_finished(), 0);
    EXPECT_EQ(summary_lines(), 0);
    EXPECT_EQ(window->row_count(), 6u);
}

TEST_F(RunControl, PauseBeforeAnyRunOnlyTogglesTheCaption) {
    make_counted_verifier();
    verifier->click_pause_button();
    EXPECT_EQ(caption(controls::pause_button), gbk("恢复验证"));
    verifier->click_pause_button();
    EXPECT_EQ(caption(controls::pause_button), gbk("暂停验证"));
    EXPECT_EQ(threads.most.load(), 0);
}

// The click decides by the engine's pause, whatever the caption shows, and
// the caption follows it.
TEST_F(RunControl, ThePauseClickDecidesByTheEngineNotTheCaption) {
    add_rows(slow_proxies(4, 200ms));
    window->set_box_text(controls::threads_box, "1");
    make_counted_verifier();
    verifier->click_start_button();
    window->set_caption(controls::pause_button, "?");
    std::size_t mark = waits.count();
    verifier->click_pause_button();
    EXPECT_EQ(caption(controls::pause_button), gbk("恢复验证"));
    ASSERT_TRUE(waits.wait_for(DispatcherWait::paused, mark));
    window->set_caption(controls::pause_button, gbk("暂停验证"));
    verifier->click_pause_button();
    EXPECT_EQ(caption(controls::pause_button), gbk("暂停验证"));
    ASSERT_TRUE(wait_for_runs_finished(1));
    EXPECT_EQ(results().size(), 4u);
}

// A pause clicked before the start holds nothing: the run starts unpaused and
// ends, the caption still says "恢复验证", and its next click only turns it back.
TEST_F(RunControl, APauseBeforeTheStartLeavesTheRunUnpaused) {
    add_rows(slow_proxies(3, 0ms));
    make_counted_verifier();
    verifier->click_pause_button();
    verifier->click_start_button();
    EXPECT_EQ(caption(controls::pause_button), gbk("恢复验证"));
    ASSERT_TRUE(wait_for_runs_finished(1));
    EXPECT_EQ(results().size(), 3u);
    EXPECT_EQ(caption(controls::pause_button), gbk("恢复验证"));
    EXPECT_TRUE(window->is_enabled(controls::pause_button));

    verifier->click_pause_button();
    EXPECT_EQ(caption(controls::pause_button), gbk("暂停验证"));
    verifier->click_pause_button();
    EXPECT_EQ(caption(controls::pause_button), gbk("恢复验证"));
    // A stop clears the pause, and its caption with it (a limit of 0 keeps
    // the run from ending before the stop).
    window->set_box_text(controls::threads_box, "0");
    verifier->click_start_button();
    verifier->click_start_button();
    EXPECT_EQ(caption(controls::pause_button), gbk("暂停验证"));
    EXPECT_FALSE(window->is_enabled(controls::pause_button));
    EXPECT_EQ(results().size(), 3u);
}

TEST_F(RunControl, StartAfterStopCountsOnlyItsOwnProbes) {
    add_rows(slow_proxies(2, 800ms));
    window->set_box_text(controls::threads_box, "2");
    make_counted_verifier();
    verifier->click_start_button();
    ASSERT_TRUE(wait_until([&] { return verifier->running_count() == 2; }, 5s));
    verifier->click_start_button(); // stop, both probes still out
    window->set_box_text(controls::threads_box, "4");
    verifier->click_start_button(); // a new run over the same two rows
    ASSERT_TRUE(wait_for_runs_finished(1));
    ASSERT_TRUE(wait_until([&] { return threads.alive.load() == 0; }, 5s));
    EXPECT_EQ(results().size(), 4u);
    // The summary counts the new run's two probes, not the stopped run's.
    EXPECT_EQ(summary_lines(), 1);
    std::vector<std::string> lines = log_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        gbk("[2026-01-02 03:04:05] - 代理验证完毕！有效代理：2 个 失效代理：0 个")),
              lines.end());
}

TEST_F(RunControl, ManyProbesFinishingTogetherEndTheRunOnce) {
    std::string good = add_good_proxy();
    add_rows(std::vector<std::string>(60, good));
    window->set_box_text(controls::threads_box, "60");
    make_counted_verifier();
    verifier->click_start_button();
    ASSERT_TRUE(wait_for_runs_finished(1));
    // Once every thread of the run has ended, nothing can end it again.
    ASSERT_TRUE(wait_until([&] { return all_threads_ended(); }, 5s));
    EXPECT_EQ(runs_finished(), 1);
    EXPECT_EQ(summary_lines(), 1);
    EXPECT_EQ(window->progress_position(controls::progress_bar), 60);
}

TEST_F(RunControl, ClearingTheListMidRunGivesNoVerdictToOtherRows) {
    std::vector<std::string> slow = slow_proxies(4, 400ms);
    add_rows(slow);
    window->set_box_text(controls::threads_box, "2");
    make_counted_verifier();
    verifier->click_start_button();
    ASSERT_TRUE(wait_until([&] { return verifier->running_count() == 2; }, 5s));
    window->remove_all_rows();
    add_rows({"new 1", "new 2"});
    ASSERT_TRUE(wait_for_runs_finished(1));
    ASSERT_TRUE(wait_until([&] { return threads.alive.load() == 0; }, 5s));
    // The probes still out wrote their verdicts nowhere; the new rows were
    // launched from where the dispatcher stood, or not at all.
    for (std::size_t row = 0; row < window->row_count(); ++row)
        EXPECT_TRUE(window->read_cell(row, column::address).rfind("new", 0) == 0);
    for (const ProbeResult& result : results()) {
        if (result.address.rfind("127.", 0) == 0) {
            EXPECT_TRUE(result.usable());
        }
    }
}

TEST_F(RunControl, DuplicatesRemovedMidRunKeepTheirOwnVerdicts) {
    Reply nothing = Reply::text("nothing");
    nothing.delay = 400ms;
    std::string bad = add_proxy(proxy_answering(nothing));
    std::string good = add_good_proxy(400ms);
    add_rows({good, bad, good, bad});
    window->set_box_text(controls::threads_box, "4");
    make_counted_verifier();
    verifier->click_start_button();
    ASSERT_TRUE(wait_until([&] { return verifier->running_count() == 4; }, 5s));
    window->remove_row(2); // the second "good" row goes while its probe is out
    ASSERT_TRUE(wait_for_runs_finished(1));
    EXPECT_EQ(column_texts(column::address), (std::vector<std::string>{good}));
    EXPECT_EQ(column_texts(column::status), (std::vector<std::string>{gbk("可以用")}));
}

TEST_F(RunControl, AProbeThreadThatCannotStartIsTakenBackAndRetried) {
    slot_wait = 100ms;
    add_rows(slow_proxies(3, 0ms));
    threads.failures_left = 2;
    make_counted_verifier();
    verifier->click_start_button();
    ASSERT_TRUE(wait_for_runs_finished(1));
    EXPECT_EQ(results().size(), 3u);
    EXPECT_EQ(statuses_equal_to(gbk("可以用")), 3);
    EXPECT_EQ(threads.failures_left.load(), 0);
}

// A stop, then a start, landing while the end of a run purges a long list:
// the stopped run purges no further and writes no caption; the new run is
// the only dispatcher and ends the usual way.
TEST_F(RunControl, StopThenStartDuringThePurge) {
    add_rows(std::vector<std::string>(400, "")); // unusable without any request
    window->set_box_text(controls::threads_box, "50");
    VerifierOptions options;
    options.check_probe_page = false;
    make_counted_verifier(std::move(options));
    std::atomic<int> most_dispatchers{0};
    std::atomic<int> let_through{0};
    std::size_t rows_at_stop = 0;
    // The purge lets messages through after every row: the clicks land
    // after the 100th removal, on the purging thread itself.
    window->set_message_hook([&] {
        most_dispatchers = std::max(most_dispatchers.load(), threads.others_alive.load());
        if (++let_through != 100)
            return;
        verifier->click_start_button(); // stop
        rows_at_stop = window->row_count();
        EXPECT_EQ(caption(controls::start_button), gbk("开始验证"));
        verifier->click_start_button(); // start again
    });
    verifier->click_start_button();
    ASSERT_TRUE(wait_for_runs_finished(1));
    ASSERT_TRUE(wait_until([&] { return all_threads_ended(); }, 5s));
    EXPECT_EQ(rows_at_stop, 300u);
    EXPECT_EQ(most_dispatchers.load(), 1);
    // The first run's summary came before its purge; only the second run
    // purged and ended, and the caption is right.
    EXPECT_EQ(summary_lines(), 2);
    EXPECT_EQ(lines_containing("失效代理已清除"), 1);
    EXPECT_EQ(runs_finished(), 1);
    EXPECT_EQ(window->row_count(), 0u);
    EXPECT_EQ(caption(controls::start_button), gbk("开始验证"));
    EXPECT_FALSE(verifier->run_active());
}

// A stop alone during the purge: the rest of the list stays as it was.
TEST_F(RunControl, StopDuringThePurgeEndsIt) {
    add_rows(std::vector<std::string>(50, ""));
    VerifierOptions options;
    options.check_probe_page = false;
    make_counted_verifier(std::move(options));
    std::atomic<int> let_through{0};
    window->set_message_hook([&] {
        if (++let_through == 10)
            verifier->click_start_button();
    });
    verifier->click_start_button();
    ASSERT_TRUE(wait_until([&] { return !verifier->run_active() && all_threads_ended(); }, 20s));
    EXPECT_EQ(window->row_count(), 40u);
    EXPECT_EQ(lines_containing("失效代理已清除"), 0);
    EXPECT_EQ(runs_finished(), 0);
    EXPECT_EQ(caption(controls::start_button), gbk("开始验证"));
    EXPECT_EQ(caption(controls::proxy_frame), gbk("代理(0)")); // not rewritten after the stop
}

// A slot freed wakes the dispatcher at once: with a slot wait of a minute, a
// dispatcher that only looked again after its wait could not finish here.
TEST_F(RunControl, AFreedSlotWakesTheDispatcherAtOnce) {
    slot_wait = 60s;
    add_rows(slow_proxies(4, 20ms));
    window->set_box_text(controls::threads_box, "1");
    make_counted_verifier();
    verifier->click_start_button();
    ASSERT_TRUE(wait_for_runs_finished(1, 20s));
    EXPECT_EQ(statuses_equal_to(gbk("可以用")), 4);
}

// No thread for any probe: the rows are tried again, then left untested with
// the status they had, logged, counted apart and never purged.
TEST_F(RunControl, RowsThatCannotBeTestedKeepTheirStatusAndStay) {
    slot_wait = 20ms;
    add_rows(slow_proxies(2, 0ms));
    window->write_cell(0, column::status, gbk("可以用"));
    threads.failures_left = 1000;
    make_counted_verifier();
    verifier->click_start_button();
    ASSERT_TRUE(wait_for_runs_finished(1));
    EXPECT_EQ(threads.failures_left.load(), 1000 - 2 * 3); // three tries each
    EXPECT_EQ(column_texts(column::status), (std::vector<std::string>{gbk("可以用"), ""}));
    ASSERT_EQ(results().size(), 2u);
    for (const ProbeResult& result : results()) {
        EXPECT_EQ(result.outcome, ProbeOutcome::untested);
        EXPECT_EQ(result.failure.local, http::LocalFailure::thread);
    }
    EXPECT_EQ(lines_containing("] 未验证：本机无法创建线程"), 2);
    std::vector<std::string> lines = log_lines();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[2], gbk("[2026-01-02 03:04:05] - 代理验证完毕！有效代理：0 个 失效代理：0 个"));
    EXPECT_EQ(lines[3], gbk("[2026-01-02 03:04:05] - 未验证代理：2 个（本机原因，未清除）"));
    EXPECT_EQ(lines[4], gbk("[2026-01-02 03:04:05] - 失效代理已清除！共清除 0 个 失效代理"));
    EXPECT_EQ(window->row_count(), 2u);
}

// A launch taken back leaves a verdict alone that was written meanwhile (by
// a probe of an earlier run).
TEST_F(RunControl, ATakenBackLaunchKeepsAVerdictWrittenMeanwhile) {
    slot_wait = 20ms;
    add_rows(slow_proxies(1, 0ms));
    threads.failures_left = 1;
    threads.on_refusal = [&] { window->write_cell(0, column::status, gbk("不可用")); };
    make_counted_verifier();
    verifier->click_start_button();
    ASSERT_TRUE(wait_for_results(1));
    // The second try found the row showing a verdict, not "正在验证...", and
    // went on: the verdict of this run replaced it.
    ASSERT_TRUE(wait_for_runs_finished(1));
    EXPECT_EQ(column_texts(column::status), (std::vector<std::string>{gbk("可以用")}));
}

TEST_F(RunControl, NoDispatcherThreadLeavesTheButtonsAsBefore) {
    add_rows(slow_proxies(1, 0ms));
    VerifierOptions options;
    options.start_thread = [](std::function<void()>, std::size_t) { return false; };
    make_verifier(std::move(options));
    window->set_enabled(controls::pause_button, false);
    verifier->click_start_button();
    EXPECT_EQ(caption(controls::start_button), gbk("开始验证"));
    EXPECT_FALSE(window->is_enabled(controls::pause_button));
    EXPECT_FALSE(verifier->run_active());
}

// More probes asked for than this process can hold: only what fits runs,
// and the log says so once.
TEST_F(RunControl, ALimitBeyondWhatFitsIsLoweredAndSaidOnce) {
    add_rows(slow_proxies(8, 100ms));
    window->set_box_text(controls::threads_box, "10");
    VerifierOptions options;
    options.probe_capacity = [] { return 2; };
    std::atomic<int> most_running{0};
    // The run state's count of probes in flight, as each probe reports.
    options.on_probe_result = [&](const ProbeResult&) {
        most_running = std::max(most_running.load(), verifier->running_count());
    };
    make_counted_verifier(std::move(options));
    verifier->click_start_button();
    ASSERT_TRUE(wait_for_runs_finished(1));
    EXPECT_EQ(most_running.load(), 2);
    EXPECT_EQ(statuses_equal_to(gbk("可以用")), 8);
    EXPECT_EQ(lines_containing(" - 注意：验证线程数量 10 超出本机所能容纳，同时最多验证 2 个"), 1);
}

} // namespace
} // namespace kestrova::verify_test
