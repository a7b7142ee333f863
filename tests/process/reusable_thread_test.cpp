// Threads that finished their work take later work instead of new threads
// being made, and let go of a task's captures before they wait.
#include "process/detached_thread.h"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

namespace kestrova::process {
namespace {

// A stack size no other code here uses, so that only this test's threads count.
constexpr std::size_t stack_size = 321 * 1024;

struct Ids {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<pid_t> seen; /// kernel thread ids: not reused as soon as pthread ids are
    int done = 0;
    int wait_for = 0; ///< tasks hold on until this many have arrived

    void record() {
        std::unique_lock lock(mutex);
        seen.insert(gettid());
        ++done;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return done >= wait_for; });
    }
    bool wait_for_done(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return done >= count; });
    }
};

/// Waits until `count` threads of the test's stack size are idle.
bool wait_for_idle(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (idle_reusable_threads(stack_size) < count) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(ReusableThread, LaterWorkRunsOnThreadsThatWait) {
    constexpr int tasks = 4;
    Ids first;
    first.wait_for = tasks; // four threads at once
    auto captured = std::make_shared<int>(0);
    for (int i = 0; i < tasks; ++i)
        ASSERT_TRUE(start_reusable_thread([&first, captured] { first.record(); }, stack_size));
    ASSERT_TRUE(first.wait_for_done(tasks));
    ASSERT_TRUE(wait_for_idle(tasks));
    EXPECT_EQ(first.seen.size(), 4u);
    EXPECT_EQ(captured.use_count(), 1) << "a waiting thread still holds its last task";

    Ids second;
    for (int i = 0; i < tasks; ++i)
        ASSERT_TRUE(start_reusable_thread([&second] { second.record(); }, stack_size));
    ASSERT_TRUE(second.wait_for_done(tasks));
    for (pid_t id : second.seen)
        EXPECT_EQ(first.seen.count(id), 1u) << "a new thread was made while others waited";
}

} // namespace
} // namespace kestrova::process
