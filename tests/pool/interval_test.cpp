// The adaptive interval as a table: a row's verdicts so far -> when it is
// due next, and whether it retires.
#include "pool/history.h"
#include "pool/store.h"

#include <gtest/gtest.h>

namespace kestrova::pool {
namespace {

/// "UUF": usable, usable, unusable (oldest first); 100 ms each usable.
History history_of(std::string_view verdicts) {
    History history;
    for (char c : verdicts)
        append(history, {c == 'U', c == 'U' ? 100u : 0u});
    return history;
}

constexpr Seconds t = 1'800'000'000; // the check's time

struct Case {
    std::string_view verdicts;
    bool untested;
    Seconds failing_for; ///< since the first failure of the run; 0 none
    Seconds due_after;
    bool retire;
};

TEST(Interval, FollowsTheTable) {
    const IntervalPolicy policy;
    const Case cases[] = {
        // never checked: due now
        {"", false, 0, 0, false},
        // steady: 30 min, doubling with each success in a row, up to 6 h
        {"U", false, 0, 30 * minute, false},
        {"UU", false, 0, 1 * hour, false},
        {"UUU", false, 0, 2 * hour, false},
        {"UUUU", false, 0, 4 * hour, false},
        {"UUUUU", false, 0, 6 * hour, false},
        {"UUUUUUUUUUUUUUUUUUUUUUUUU", false, 0, 6 * hour, false},
        // one failure after a steady run: 30 min
        {"UUUUUF", false, 30 * minute, 30 * minute, false},
        // dead: 30 min doubling up to 24 h
        {"F", false, 1, 30 * minute, false},
        {"FF", false, hour, 1 * hour, false},
        {"FFF", false, 2 * hour, 2 * hour, false},
        {"FFFFFF", false, day, 16 * hour, false},
        {"FFFFFFF", false, 2 * day, 24 * hour, false},
        {"FFFFFFFFFFFF", false, 6 * day, 24 * hour, false},
        // dead longer than 7 days: retired
        {"FFFFFFFFFFFF", false, 7 * day + 1, 0, true},
        {"UFFFFFFFFFFFF", false, 8 * day, 0, true},
        // exactly 7 days is not longer
        {"FFFFFFFFF", false, 7 * day, 24 * hour, false},
        // flapping (4 or more changes over the last 20): every 15 min
        {"UFUFU", false, 0, 15 * minute, false},
        {"UFUFUF", false, 1, 15 * minute, false},
        {"UFUFUUUUUU", false, 0, 15 * minute, false},
        // three changes is not flapping yet
        {"UFUFFF", false, 2 * hour, 2 * hour, false},
        {"UFUFUFUF"
         "UUUUUUUUUUUUUUUUUUU",
         false, 0, 6 * hour, false}, // changes aged out
        // untested: this machine's trouble, tried again in 5 min
        {"", true, 0, 5 * minute, false},
        {"UUUU", true, 0, 5 * minute, false},
        {"FFFFFFFFFFFF", true, 8 * day, 5 * minute, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.verdicts) + (c.untested ? " untested" : ""));
        History history = history_of(c.verdicts);
        Due due = next_due(history, t, c.untested, c.failing_for ? t - c.failing_for : 0, policy);
        EXPECT_EQ(due.retire, c.retire);
        if (!c.retire) {
            EXPECT_EQ(due.at - t, c.due_after);
        }
    }
}

TEST(Interval, RetireAfterIsTheOption) {
    IntervalPolicy policy;
    policy.retire_after = day;
    EXPECT_TRUE(next_due(history_of("FFF"), t, false, t - day - 1, policy).retire);
    EXPECT_FALSE(next_due(history_of("FFF"), t, false, t - day + 1, policy).retire);
}

TEST(History, KeepsTheLastTwentyAndEncodesFourBytesEach) {
    History history;
    for (std::uint32_t i = 0; i < 25; ++i)
        append(history, {i % 5 != 0, i % 5 != 0 ? i : 0});
    ASSERT_EQ(history.size(), history_length);
    EXPECT_FALSE(history.front().usable); // the 6th
    EXPECT_EQ(history[1].milliseconds, 6u);
    std::string bytes = encode_history(history);
    EXPECT_EQ(bytes.size(), 4 * history_length);
    EXPECT_EQ(decode_history(bytes), history);
    EXPECT_EQ(decode_history(bytes.substr(0, 7)).size(), 1u);
    EXPECT_TRUE(decode_history("").empty());
}

TEST(History, UptimeAndLatencyOverTheUsableVerdicts) {
    History history;
    EXPECT_LT(uptime(history), 0);
    EXPECT_EQ(latency_percentile(history, 50), -1);
    for (std::uint32_t ms : {100u, 300u, 200u, 1000u})
        append(history, {true, ms});
    append(history, {false, 0});
    EXPECT_DOUBLE_EQ(uptime(history), 0.8);
    EXPECT_EQ(latency_percentile(history, 50), 200);
    EXPECT_EQ(latency_percentile(history, 95), 1000);
    EXPECT_EQ(flips(history), 1u);
    EXPECT_EQ(streak(history), -1);
}

TEST(Record, KeepsCountsLastKnownValuesAndFailingSince) {
    Row row;
    row.key = Key::of("socks5://1.2.3.4:1080");
    EXPECT_EQ(row.key.scheme, "socks5");
    EXPECT_EQ(row.key.address, "1.2.3.4:1080");
    const IntervalPolicy policy;
    Observation usable{Observation::Outcome::usable, 120, "socks5", "elite", "9.9.9.9", ""};
    usable.country = "DE";
    record(row, usable, t, policy);
    EXPECT_EQ(row.checks, 1);
    EXPECT_EQ(row.successes, 1);
    EXPECT_EQ(row.last_usable, t);
    EXPECT_EQ(row.next_due, t + 30 * minute);
    EXPECT_EQ(row.latency_median, 120);
    Observation refused{Observation::Outcome::unusable, 3, "", "", "", "refused"};
    record(row, refused, t + hour, policy);
    EXPECT_EQ(row.outcome, "unusable");
    EXPECT_EQ(row.reason, "refused");
    EXPECT_EQ(row.failing_since, t + hour);
    EXPECT_EQ(row.anonymity, "elite"); // last known
    EXPECT_EQ(row.country, "DE");
    EXPECT_DOUBLE_EQ(row.uptime, 0.5);
    record(row, refused, t + 2 * hour, policy);
    EXPECT_EQ(row.failing_since, t + hour);
    Observation untested{Observation::Outcome::untested, 0, "", "", "", "no-route"};
    record(row, untested, t + 3 * hour, policy);
    EXPECT_EQ(row.checks, 3);
    EXPECT_EQ(row.outcome, "untested");
    EXPECT_EQ(row.next_due, t + 3 * hour + 5 * minute);
    record(row, usable, t + 4 * hour, policy);
    EXPECT_EQ(row.failing_since, 0);
    EXPECT_EQ(row.key.proxy(), "socks5://1.2.3.4:1080");
}

} // namespace
} // namespace kestrova::pool
