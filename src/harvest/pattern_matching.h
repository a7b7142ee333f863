// Finding every match of the user's pattern in a page (Boost.Regex behind the
// .cpp file).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

namespace kestrova::harvest {

/// How the search of one page ended.
enum class MatchEnd {
    searched_all,    ///< the whole page was searched
    invalid_pattern, ///< the pattern does not compile; nothing was searched
    too_complex,     ///< Boost.Regex gave up on one search (complexity or stack)
    out_of_time,     ///< one search ran over its time limit
};

struct MatchSummary {
    std::size_t count = 0;
    MatchEnd end = MatchEnd::searched_all;
    /// Where the search that was stopped began (a byte offset into the text);
    /// the rest of the text from there on was not searched.
    std::size_t stopped_at = 0;

    bool stopped() const { return end == MatchEnd::too_complex || end == MatchEnd::out_of_time; }
};

/// Longest time one search may take. Runaway backtracking lives inside a
/// single search; Boost's own complexity limit grows with the text left, so
/// it alone cannot keep a hostile pattern from holding a run for hours.
inline constexpr std::chrono::milliseconds default_search_time{10'000};

using SearchClock = std::function<std::chrono::steady_clock::time_point()>;

/// The bound on each search of a page. A page is never cut for having many
/// matches: the limit starts afresh with every search.
struct SearchLimit {
    std::chrono::milliseconds time = default_search_time;
    /// Empty: std::chrono::steady_clock. Tests inject one to stop a search
    /// without waiting. It is read only by a search that has made 65536
    /// reads of the text, then every 65536 reads, so a short search never
    /// reads it and a long one runs at most `time` past its first reading.
    SearchClock clock;
};

/// Calls `on_match` with every match of `pattern` in `text`, in order, and
/// counts them. The pattern is Perl syntax, case-sensitive, searched with the
/// default match flags ("^" and "$" match at line breaks, "." matches a line
/// break). The first search covers the whole text; each further search
/// begins where the previous match ended and treats that point as the
/// beginning of the text, so "^", "\A" and "\b" can match there. A search
/// that finds nothing ends the matching; so does a match of zero length,
/// after it has been counted. A match is the whole match (sub-expression 0),
/// a view into `text`, handed over as soon as it is found.
///
/// A search that runs over `limit` or that Boost.Regex gives up on ends the
/// matching; the matches found before it stand. An exception thrown by
/// `on_match` ends the matching and leaves this function.
MatchSummary for_each_match(std::string_view pattern, std::string_view text,
                            const std::function<void(std::string_view match)>& on_match,
                            const SearchLimit& limit = {});

} // namespace kestrova::harvest
