// Finding all matches with the continuation rules of a harvest run.
#include "harvest/pattern_matching.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace kestrova::harvest;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

const std::string default_pattern = R"(\d+\.\d+\.\d+\.\d+\:\d+)";

struct Found {
    std::vector<std::string> matches;
    MatchSummary summary;
};

Found find_all(const std::string& pattern, std::string_view text, const SearchLimit& limit = {}) {
    Found found;
    found.summary = for_each_match(
        pattern, text, [&](std::string_view match) { found.matches.emplace_back(match); }, limit);
    return found;
}

/// A bound of `ticks` seconds, plus `ticks_per_mib` for each MiB, on a clock
/// that moves one second every time it is read.
SearchLimit ticking_limit(int ticks, int ticks_per_mib = 0) {
    auto now = std::make_shared<nanoseconds>();
    return {std::chrono::seconds(ticks), std::chrono::seconds(ticks_per_mib),
            [now] { return *now += 1s; }};
}

/// `blocks` times 'a' * 16 + "!aab", then `padding` blanks: with the pattern
/// "(a+)+b" every search backtracks through 2^17 ways to split the run of
/// "a" before it finds the "aab" of its block, and reads the clock about
/// eight times on the way. (Boost.Regex's
/// own complexity limit grows with the text left: without the padding it
/// would give up at once.)
std::string hostile_text(std::size_t blocks, std::size_t padding = 20'000) {
    std::string text;
    for (std::size_t i = 0; i < blocks; ++i)
        text += std::string(16, 'a') + "!aab";
    return text + std::string(padding, ' ');
}
constexpr std::size_t hostile_block = 20;

struct Case {
    const char* what;
    std::string pattern;
    std::string text;
    std::vector<std::string> matches;
};

TEST(PatternMatching, FindsEveryMatchByTheContinuationRules) {
    const Case cases[] = {
        {"two addresses",
         default_pattern,
         "1.2.3.4:80 x 5.6.7.8:8080",
         {"1.2.3.4:80", "5.6.7.8:8080"}},
        {"no boundaries of its own", default_pattern, "912.34.56.78:31289", {"912.34.56.78:31289"}},
        {"an address twice",
         default_pattern,
         "1.2.3.4:80\r\n1.2.3.4:80\r\n",
         {"1.2.3.4:80", "1.2.3.4:80"}},
        {"no match", default_pattern, "1.2.3:80 and 1.2.3.4 only", {}},
        {"empty match ends the search", R"(\d*)", "ab12", {""}},
        {"empty match after a match", R"(\d*)", "12ab34", {"12", ""}},
        {"^ matches where a search starts", R"(^\d)", "12", {"1", "2"}},
        {"\\A matches where a search starts", R"(\A\d)", "123", {"1", "2", "3"}},
        {"\\b matches where a search starts", R"(\b\d)", "12 3", {"1", "2", "3"}},
        {"^ and $ match at line breaks", "^b|a$", "a\nb", {"a", "b"}},
        {"dot matches a line break", "a.b", "a\nb", {"a\nb"}},
        {"case-sensitive", "abc", "ABC abc", {"abc"}},
        {"capture groups play no part", R"((\d+)\.(\d+))", "x1.2y", {"1.2"}},
        {"empty text", default_pattern, "", {}},
        {"a NUL byte is matched past",
         default_pattern,
         std::string("1.2.3.4:80\0 5.6.7.8:80", 22),
         {"1.2.3.4:80", "5.6.7.8:80"}},
        {"a NUL byte inside a match", "a.b", std::string("a\0b", 3), {std::string("a\0b", 3)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Found found = find_all(c.pattern, c.text);
        EXPECT_EQ(found.matches, c.matches);
        EXPECT_EQ(found.summary.count, c.matches.size());
        EXPECT_EQ(found.summary.end, MatchEnd::searched_all);
    }
}

TEST(PatternMatching, PatternThatDoesNotCompileFindsNothing) {
    for (const char* pattern : {"(", "[a-", "a{2,1}", "*"}) {
        SCOPED_TRACE(pattern);
        Found found = find_all(pattern, "1.2.3.4:80 ((( [a- aa *");
        EXPECT_TRUE(found.matches.empty());
        EXPECT_EQ(found.summary.count, 0u);
        EXPECT_EQ(found.summary.end, MatchEnd::invalid_pattern);
    }
}

TEST(PatternMatching, MatchesAreViewsIntoTheText) {
    const std::string text = "a 1.2.3.4:80";
    std::string_view seen;
    for_each_match(default_pattern, text, [&](std::string_view match) { seen = match; });
    EXPECT_EQ(seen.data(), text.data() + 2);
    EXPECT_EQ(seen.size(), 10u);
}

// Boost.Regex gives up on these by its own complexity and stack limits; in a
// slow (sanitizer) build the page's time bound may come first. Either way
// the page ends, with nothing found.
TEST(PatternMatching, CatastrophicPatternOnALargePageGivesUp) {
    const std::string page(std::size_t{1} << 20, 'a');
    for (const char* pattern : {"(a+)+b", "(a|aa)+b", R"((\w+\s?)+$x)"}) {
        SCOPED_TRACE(pattern);
        Found found = find_all(pattern, page, {1s, 0s, {}});
        EXPECT_TRUE(found.summary.end == MatchEnd::too_complex ||
                    found.summary.end == MatchEnd::out_of_time);
        EXPECT_EQ(found.summary.count, 0u);
        EXPECT_EQ(found.summary.stopped_at, 0u);
    }
}

// The bound holds for the page: searches that each stay well inside it stop
// the page once they have used it up together. It grows with the page.
TEST(PatternMatching, PageBoundCountsEverySearchOfThePage) {
    const struct {
        const char* what;
        std::size_t blocks;
        std::size_t padding;
        SearchLimit limit;
        bool whole;
    } cases[] = {
        {"one search takes a few ticks", 1, 20'000, ticking_limit(20), true},
        {"ten of them take too many", 10, 20'000, ticking_limit(20), false},
        {"a MiB more of the page gives room for them", 10, std::size_t{1} << 20,
         ticking_limit(20, 200), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Found found = find_all("(a+)+b", hostile_text(c.blocks, c.padding), c.limit);
        EXPECT_EQ(found.matches, std::vector<std::string>(found.summary.count, "aab"));
        if (c.whole) {
            EXPECT_EQ(found.summary.end, MatchEnd::searched_all);
            EXPECT_EQ(found.summary.count, c.blocks);
        } else {
            EXPECT_EQ(found.summary.end, MatchEnd::out_of_time);
            EXPECT_GT(found.summary.count, 0u);
            EXPECT_LT(found.summary.count, c.blocks);
            EXPECT_EQ(found.summary.stopped_at, found.summary.count * hostile_block);
        }
    }
}

TEST(PatternMatching, PageBoundIsAFixedPartAndAPartPerMibBegun) {
    const SearchLimit limit{10s, 4s, {}};
    const std::size_t mib = std::size_t{1} << 20;
    EXPECT_EQ(limit.for_page(0), 10s);
    EXPECT_EQ(limit.for_page(1), 14s);
    EXPECT_EQ(limit.for_page(mib), 14s);
    EXPECT_EQ(limit.for_page(64 * mib), 266s);
    EXPECT_EQ(limit.for_page(64 * mib + 1), 270s);
    // No overflow, whatever the size.
    EXPECT_EQ(limit.for_page(SIZE_MAX), std::chrono::hours(24 * 365));
    EXPECT_EQ((SearchLimit{}.for_page(64 * mib)),
              default_page_time_base + 64 * default_page_time_per_mib);
}

// With the default bound and the real clock, honest pages are matched whole:
// a search per byte, and searches long enough to read the clock.
TEST(PatternMatching, HonestPagesAreMatchedWhole) {
    std::string long_searches;
    for (int i = 0; i < 6; ++i)
        long_searches += std::string(100'000, 'x') + "c";
    const struct {
        const char* what;
        std::string text;
        std::size_t count;
    } cases[] = {
        {"half a million one-byte matches", std::string(std::size_t{1} << 19, 'c'),
         std::size_t{1} << 19},
        {"searches that read the clock", long_searches, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t seen = 0;
        const MatchSummary summary = for_each_match(
            "(a+)+b|c", c.text, [&](std::string_view match) { seen += match == "c"; });
        EXPECT_EQ(summary.end, MatchEnd::searched_all);
        EXPECT_EQ(summary.count, c.count);
        EXPECT_EQ(seen, c.count);
    }
}

// What the caller does with its matches (writing them to a pipe that is not
// read, say) is not matching: however long it takes, the page is not cut.
TEST(PatternMatching, TimeWithTheCallerDoesNotCount) {
    auto now = std::make_shared<nanoseconds>();
    const SearchLimit limit{10s, 0s, [now] { return *now += 1ms; }};
    const std::size_t many = 100'000;
    std::size_t seen = 0;
    const MatchSummary summary = for_each_match(
        "c", std::string(many, 'c'),
        [&](std::string_view) {
            ++seen;
            *now += 1h;
        },
        limit);
    EXPECT_EQ(summary.end, MatchEnd::searched_all);
    EXPECT_EQ(summary.count, many);
    EXPECT_EQ(seen, many);
}

// A page that runs over its time, or a search that Boost.Regex gives up on,
// ends the page at the search's start; the matches before it stand.
TEST(PatternMatching, StoppedSearchKeepsTheEarlierMatchesAndSaysWhereItBegan) {
    const struct {
        const char* what;
        std::string text;
        SearchLimit limit;
        MatchEnd end;
    } cases[] = {
        {"over its time", "c cc" + std::string(std::size_t{1} << 20, 'a'), ticking_limit(3),
         MatchEnd::out_of_time},
        {"too complex", "c cc" + std::string(1000, 'a'), {}, MatchEnd::too_complex},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Found found = find_all("(a+)+b|c", c.text, c.limit);
        EXPECT_EQ(found.summary.end, c.end);
        EXPECT_EQ(found.matches, std::vector<std::string>(3, "c"));
        EXPECT_EQ(found.summary.count, 3u);
        EXPECT_EQ(found.summary.stopped_at, 4u);
    }
}

TEST(PatternMatching, ExceptionFromTheConsumerEndsTheMatching) {
    struct Full {};
    std::size_t taken = 0;
    EXPECT_THROW(for_each_match("c", "cccc",
                                [&](std::string_view) {
                                    if (++taken == 2)
                                        throw Full{};
                                }),
                 Full);
    EXPECT_EQ(taken, 2u);
}

} // namespace
