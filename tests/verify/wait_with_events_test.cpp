/*
 * Pins wait_due_time to fixed step counts for each unit. Checks that wait_with_events sleeps at
 * least the due time and lets messages through only when it actually waits.
 */
#include "support/memory_window_port.h"
#include "wait_with_events.h"

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>

namespace kestrova::verify {
namespace {

TEST(WaitWithEvents, DueTimeByUnit) {
    // Unknown codes count as that many milliseconds: 3 of code 7 is 21 ms, or -210,000 steps. Code
    // -2 makes 5 of it positive, 100,000, which means no wait.
    const struct {
        std::int32_t amount, unit;
        std::int64_t due;
    } cases[] = {
        {2000, 0, -20'000'000},
        {3, 1, -30},
        {5, 2, -50'000'000},
        {2, 3, -1'200'000'000},
        {1, 4, -36'000'000'000},
        {1, 5, -864'000'000'000},
        {3, 7, -210'000},
        {-1, 0, 10'000},
        {0, 2, 0},
        {5, -2, 100'000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wait_due_time(c.amount, c.unit), c.due) << c.amount << " " << c.unit;
}

TEST(WaitWithEvents, WaitsTheDueTimeAndLetsMessagesThrough) {
    using namespace std::chrono;
    auto start = steady_clock::now();
    wait_with_events(3, 7); // 21 ms
    auto waited = steady_clock::now() - start;
    EXPECT_GE(waited, 21ms);
    EXPECT_LT(waited, 1s);

    // A due time that has passed returns after the first wait, without
    // letting any message through.
    test_support::MemoryWindowPort at_once;
    wait_with_events(-1, 0, &at_once);
    wait_with_events(0, 2, &at_once);
    EXPECT_EQ(at_once.messages_let_through(), 0u);

    test_support::MemoryWindowPort ui;
    wait_with_events(50, 0, &ui);
    // 50 ms in slices of at most 10 ms passes messages through several times. The bound of 3
    // leaves room for sleeps that run long.
    EXPECT_GE(ui.messages_let_through(), 3u);
}

} // namespace
} // namespace kestrova::verify
