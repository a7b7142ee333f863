// The UI-thread bridge on its own: the order of each thread's pieces, the
// bound on what may wait, slices, and a piece that handles events itself.
// The test's main thread is the bridge's UI thread.
#include "shell/thread_bridge.h"

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace kestrova::shell {
namespace {

using Clock = std::chrono::steady_clock;

/// Lets the bridge serve until `done` holds (at most 30 s).
bool serve_until(const std::function<bool()>& done) {
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (Clock::now() > limit)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

/// Waits without serving until `done` holds (at most 30 s).
bool wait_until(const std::function<bool()>& done) {
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (Clock::now() > limit)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Posted pieces and waited-for calls of one thread run in the order it made
// them, and a call sees every piece its thread posted before it.
TEST(UiThreadBridge, EachThreadsPiecesRunInItsOrder) {
    UiThreadBridge bridge(UiThreadBridge::Limits{});
    constexpr int threads = 8;
    constexpr int pieces = 400;
    std::vector<std::vector<int>> seen(threads);  // touched on this thread only
    std::vector<int> calls_saw_posts(threads, 1); // one writer each
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < pieces; ++i) {
                if (i % 10 == 9) {
                    int last = bridge.call([&] { return seen[t].empty() ? -1 : seen[t].back(); });
                    calls_saw_posts[t] = calls_saw_posts[t] && last == i - 1 ? 1 : 0;
                    bridge.call([&] { seen[t].push_back(i); });
                } else {
                    bridge.post([&seen, t, i] { seen[t].push_back(i); });
                }
            }
            ++finished;
        });
    ASSERT_TRUE(serve_until([&] { return finished == threads && bridge.queued() == 0; }));
    for (std::thread& worker : workers)
        worker.join();
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(pieces)) << t;
        for (int i = 0; i < pieces; ++i)
            EXPECT_EQ(seen[t][i], i) << "thread " << t;
        EXPECT_EQ(calls_saw_posts[t], 1) << t;
    }
}

// A poster that would pass the bound waits until the UI thread serves.
TEST(UiThreadBridge, AFullQueueHoldsThePosterUntilServed) {
    UiThreadBridge::Limits limits;
    limits.pieces = 8;
    UiThreadBridge bridge(limits);
    std::vector<int> order;
    std::atomic<int> returned{0};
    std::thread poster([&] {
        for (int i = 0; i < 20; ++i) {
            bridge.post([&order, i] { order.push_back(i); });
            ++returned;
        }
    });
    ASSERT_TRUE(wait_until([&] { return bridge.waiting_for_room() == 1; }));
    EXPECT_EQ(returned.load(), 8);
    EXPECT_EQ(bridge.queued(), 8u);
    EXPECT_TRUE(order.empty());
    ASSERT_TRUE(serve_until([&] { return returned == 20 && bridge.queued() == 0; }));
    poster.join();
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i)
        expected[i] = i;
    EXPECT_EQ(order, expected);
}

// The bound counts bytes too: texts cannot pile up behind a busy UI thread.
TEST(UiThreadBridge, TheBoundCountsBytes) {
    UiThreadBridge::Limits limits;
    limits.bytes = 1000;
    UiThreadBridge bridge(limits);
    std::atomic<int> returned{0};
    std::atomic<int> ran{0};
    std::thread poster([&] {
        for (int i = 0; i < 5; ++i) {
            bridge.post([&] { ++ran; }, 400);
            ++returned;
        }
    });
    ASSERT_TRUE(wait_until([&] { return bridge.waiting_for_room() == 1; }));
    EXPECT_EQ(returned.load(), 2);
    ASSERT_TRUE(serve_until([&] { return returned == 5 && bridge.queued() == 0; }));
    poster.join();
    EXPECT_EQ(ran.load(), 5);
}

// Between two slices the UI thread handles its other events.
TEST(UiThreadBridge, OtherEventsComeBetweenSlices) {
    UiThreadBridge::Limits limits;
    limits.slice = std::chrono::milliseconds(0); // one piece per slice
    UiThreadBridge bridge(limits);
    int ran = 0;
    std::thread poster([&] {
        for (int i = 0; i < 50; ++i)
            bridge.post([&] { ++ran; });
    });
    poster.join();
    int ran_before_marker = -1;
    QTimer::singleShot(0, [&] { ran_before_marker = ran; });
    ASSERT_TRUE(serve_until([&] { return ran == 50 && ran_before_marker >= 0; }));
    EXPECT_LT(ran_before_marker, 50);
}

// A piece that handles events itself (as a dialog does) lets the pieces
// queued after it run meanwhile, still in the order they were queued.
TEST(UiThreadBridge, APieceThatHandlesEventsKeepsTheOrder) {
    UiThreadBridge bridge(UiThreadBridge::Limits{});
    std::vector<int> started;
    std::thread late;
    std::atomic<bool> first_done{false};
    std::thread poster([&] {
        bridge.post([&] {
            started.push_back(0);
            // More pieces arrive while this one is still running.
            late = std::thread([&] {
                for (int i = 10; i < 20; ++i)
                    bridge.post([&started, i] { started.push_back(i); });
            });
            serve_until([&] { return started.size() == 20; });
            first_done = true;
        });
        for (int i = 1; i < 10; ++i)
            bridge.post([&started, i] { started.push_back(i); });
    });
    poster.join();
    ASSERT_TRUE(serve_until([&] { return first_done.load(); }));
    late.join();
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i)
        expected[i] = i;
    EXPECT_EQ(started, expected);
}

TEST(UiThreadBridge, OnItsOwnThreadWorkRunsAtOnce) {
    UiThreadBridge bridge(UiThreadBridge::Limits{});
    int ran = 0;
    bridge.post([&] { ++ran; });
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(bridge.call([&] { return ran + 1; }), 2);
    EXPECT_EQ(bridge.queued(), 0u);
}

} // namespace
} // namespace kestrova::shell
