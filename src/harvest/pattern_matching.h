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
    out_of_time,     ///< matching the page ran over the page's time bound
};

struct MatchSummary {
    std::size_t count = 0;
    MatchEnd end = MatchEnd::searched_all;
    /// Where the search that was stopped began (a byte offset into the text);
    /// the rest of the text from there on was not searched.
    std::size_t stopped_at = 0;
    /// The time this page's matching was allowed (SearchLimit::for_page).
    std::chrono::milliseconds time_allowed{0};

    bool stopped() const { return end == MatchEnd::too_complex || end == MatchEnd::out_of_time; }
};

/// The time bound of a page is a fixed part plus a part for every MiB of the
/// page begun, counted in processor time of the matching thread: a machine
/// busy with other work slows matching down without cutting pages. Matching
/// an honest page, one search per byte even, takes a small part of it
/// (bench/harvest/bound_bench measures it).
inline constexpr std::chrono::milliseconds default_page_time_base{10'000};
inline constexpr std::chrono::milliseconds default_page_time_per_mib{4'000};

/// A reading of a clock: the time since any fixed point.
using SearchClock = std::function<std::chrono::nanoseconds()>;

/// The bound on matching one page: all its searches together, so a pattern
/// that takes long over and over cannot hold a page for longer than the
/// page's size allows. Time spent by the caller with the matches it was
/// handed (writing them out, waiting for a window) does not count.
struct SearchLimit {
    std::chrono::milliseconds base = default_page_time_base;
    std::chrono::milliseconds per_mib = default_page_time_per_mib;
    /// Empty: the processor time of the calling thread. Tests inject one to
    /// stop a page without waiting. It is first read once the matching has
    /// made 65536 reads of the text (the bound runs from then), then every
    /// 65536 reads and before and after each hand-over of matches, so a short
    /// page never reads it and a long one runs at most 65536 reads past its
    /// bound.
    SearchClock clock;

    /// base + per_mib × the MiB of a page of `bytes` bytes, rounded up
    /// (at most a year).
    std::chrono::milliseconds for_page(std::size_t bytes) const;
};

/// Matches are handed to the caller in groups of this many at most.
inline constexpr std::size_t matches_per_hand_over = 4096;

/// Calls `on_match` with every match of `pattern` in `text`, in order, and
/// counts them. The pattern is Perl syntax, case-sensitive, searched with the
/// default match flags ("^" and "$" match at line breaks, "." matches a line
/// break). The text is bytes: a NUL byte is matched like any other. The
/// first search covers the whole text; each further search begins where the
/// previous match ended and treats that point as the beginning of the text,
/// so "^", "\A" and "\b" can match there. A search that finds nothing ends
/// the matching; so does a match of zero length, after it has been counted.
/// A match is the whole match (sub-expression 0), a view into `text`;
/// matches are handed over in groups of up to `matches_per_hand_over` while
/// the matching goes on, and the rest at its end.
///
/// When the page's matching runs over `limit`, or Boost.Regex gives up on a
/// search, the matching ends; the matches found before that search stand.
/// An exception thrown by `on_match` ends the matching and leaves this
/// function.
MatchSummary for_each_match(std::string_view pattern, std::string_view text,
                            const std::function<void(std::string_view match)>& on_match,
                            const SearchLimit& limit = {});

} // namespace kestrova::harvest
