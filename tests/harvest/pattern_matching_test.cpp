// Finding all matches with the continuation rules of a harvest run.
#include "harvest/pattern_matching.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace kestrova::harvest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

/// A limit of `ticks` on a clock that moves one second every time it is read.
SearchLimit ticking_limit(int ticks) {
    auto now = std::make_shared<Clock::time_point>();
    return {std::chrono::seconds(ticks), [now] { return *now += 1s; }};
}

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
// slow (sanitizer) build the search's time limit may come first. Either way
// the page ends, with nothing found.
TEST(PatternMatching, CatastrophicPatternOnALargePageGivesUpQuickly) {
    const std::string page(std::size_t{1} << 20, 'a');
    for (const char* pattern : {"(a+)+b", "(a|aa)+b", R"((\w+\s?)+$x)"}) {
        SCOPED_TRACE(pattern);
        const auto start = Clock::now();
        Found found = find_all(pattern, page, {5s, {}});
        EXPECT_TRUE(found.summary.end == MatchEnd::too_complex ||
                    found.summary.end == MatchEnd::out_of_time);
        EXPECT_EQ(found.summary.count, 0u);
        EXPECT_EQ(found.summary.stopped_at, 0u);
        EXPECT_LT(Clock::now() - start, 10s);
    }
}

// The limit holds for one search: however many searches a page takes, and
// however long they take together, the page is searched to its end.
TEST(PatternMatching, ManySearchesAreNeverCutShortTogether) {
    std::string long_searches;
    for (int i = 0; i < 6; ++i)
        long_searches += std::string(100'000, 'x') + "c";
    const struct {
        const char* what;
        std::string text;
        std::size_t count;
    } cases[] = {
        {"a million one-byte matches", std::string(std::size_t{1} << 20, 'c'),
         std::size_t{1} << 20},
        {"searches that read the clock", long_searches, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Found found = find_all("(a+)+b|c", c.text, ticking_limit(3));
        EXPECT_EQ(found.summary.end, MatchEnd::searched_all);
        EXPECT_EQ(found.summary.count, c.count);
        EXPECT_EQ(found.matches, std::vector<std::string>(c.count, "c"));
    }
}

// A search that runs away, or that Boost.Regex gives up on, ends the page at
// the search's start; the matches before it stand.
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
