#include "harvest/pattern_matching.h"

#include <algorithm>
#include <boost/regex.hpp>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <vector>

namespace kestrova::harvest {

namespace {

using std::chrono::nanoseconds;

/// Processor time of the calling thread: what matching spends, whatever else
/// the machine is doing.
nanoseconds thread_processor_time() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + nanoseconds(now.tv_nsec);
}

/// Thrown through the matcher when the page has run over its time.
struct OutOfTime {};

constexpr std::chrono::milliseconds longest_page_time = std::chrono::hours(24 * 365);

/// Counts the characters the matcher reads and looks at the clock once in a
/// while: every step of a search, backtracking included, reads the text, so
/// this bounds the time of any pattern. One budget serves all the searches
/// of a page.
class PageBudget {
public:
    PageBudget(const SearchLimit& limit, std::size_t page_bytes)
        : limit_(limit), allowed_(limit.for_page(page_bytes)) {}

    std::chrono::milliseconds allowed() const { return allowed_; }

    void spend() {
        if (--reads_left_ < 0)
            look_at_clock();
    }

    /// Runs `work` off the page's time: what the caller does with its
    /// matches (converting, writing, waiting for a window) is no matching.
    template <typename Work> void off_the_clock(Work&& work) {
        if (!started_) {
            work(); // the bound starts later, after this
            return;
        }
        const nanoseconds from = now();
        work();
        deadline_ += now() - from;
    }

private:
    static constexpr std::int64_t reads_between_looks = std::int64_t{1} << 16;

    nanoseconds now() const { return limit_.clock ? limit_.clock() : thread_processor_time(); }
    void look_at_clock() {
        const nanoseconds at = now();
        // A short page never reads the clock: a page of a few matches stays cheap.
        if (!started_) {
            deadline_ = at + allowed_;
            started_ = true;
        } else if (at >= deadline_) {
            throw OutOfTime{};
        }
        reads_left_ = reads_between_looks;
    }

    const SearchLimit& limit_;
    const std::chrono::milliseconds allowed_;
    nanoseconds deadline_{};
    bool started_ = false;
    std::int64_t reads_left_ = reads_between_looks;
};

/// A pointer into the page that spends the budget on every read.
class BudgetedIterator {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    BudgetedIterator() = default;
    BudgetedIterator(const char* at, PageBudget* budget) : at_(at), budget_(budget) {}

    const char* get() const { return at_; }

    reference operator*() const {
        budget_->spend();
        return *at_;
    }
    reference operator[](difference_type n) const { return *(*this + n); }
    BudgetedIterator& operator++() {
        ++at_;
        return *this;
    }
    BudgetedIterator operator++(int) { return {at_++, budget_}; }
    BudgetedIterator& operator--() {
        --at_;
        return *this;
    }
    BudgetedIterator operator--(int) { return {at_--, budget_}; }
    BudgetedIterator& operator+=(difference_type n) {
        at_ += n;
        return *this;
    }
    BudgetedIterator& operator-=(difference_type n) {
        at_ -= n;
        return *this;
    }
    friend BudgetedIterator operator+(BudgetedIterator it, difference_type n) { return it += n; }
    friend BudgetedIterator operator+(difference_type n, BudgetedIterator it) { return it += n; }
    friend BudgetedIterator operator-(BudgetedIterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(BudgetedIterator a, BudgetedIterator b) {
        return a.at_ - b.at_;
    }
    friend bool operator==(BudgetedIterator a, BudgetedIterator b) { return a.at_ == b.at_; }
    friend auto operator<=>(BudgetedIterator a, BudgetedIterator b) { return a.at_ <=> b.at_; }

private:
    const char* at_ = nullptr;
    PageBudget* budget_ = nullptr;
};

std::optional<boost::regex> compile(std::string_view pattern) {
    try {
        return boost::regex(pattern.begin(), pattern.end(), boost::regex::perl);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

using Match = boost::match_results<BudgetedIterator>;

enum class Searched { found, nothing, out_of_time, too_complex };

Searched search_from(const boost::regex& regex, BudgetedIterator from, BudgetedIterator end,
                     Match& match) {
    try {
        // Without match_prev_avail the search treats `from` as the start of the text.
        return boost::regex_search(from, end, match, regex, boost::match_default)
                   ? Searched::found
                   : Searched::nothing;
    } catch (const OutOfTime&) {
        return Searched::out_of_time;
    } catch (const std::runtime_error&) {
        // Too complex, or out of stack for its backtracking.
        return Searched::too_complex;
    }
}

MatchEnd end_after(Searched last_search) {
    switch (last_search) {
    case Searched::out_of_time:
        return MatchEnd::out_of_time;
    case Searched::too_complex:
        return MatchEnd::too_complex;
    default:
        return MatchEnd::searched_all;
    }
}

std::string_view whole_match(const Match& match) {
    const char* first = match[0].first.get();
    return {first, static_cast<std::size_t>(match[0].second.get() - first)};
}

/// Matches found and not yet handed to the caller.
class HandOver {
public:
    HandOver(const std::function<void(std::string_view)>& on_match, PageBudget& budget)
        : on_match_(on_match), budget_(budget) {
        waiting_.reserve(matches_per_hand_over);
    }
    void add(std::string_view match) {
        waiting_.push_back(match);
        if (waiting_.size() == matches_per_hand_over)
            hand_over();
    }
    void hand_over() {
        if (waiting_.empty())
            return;
        budget_.off_the_clock([this] {
            for (std::string_view match : waiting_)
                on_match_(match);
        });
        waiting_.clear();
    }

private:
    const std::function<void(std::string_view)>& on_match_;
    PageBudget& budget_;
    std::vector<std::string_view> waiting_;
};

} // namespace

std::chrono::milliseconds SearchLimit::for_page(std::size_t bytes) const {
    constexpr std::size_t mebibyte = std::size_t{1} << 20;
    const std::size_t mebibytes = bytes / mebibyte + (bytes % mebibyte != 0);
    const auto longest = longest_page_time.count();
    if (per_mib.count() > 0 && mebibytes > static_cast<std::size_t>(longest / per_mib.count()))
        return longest_page_time;
    const auto total = base.count() + per_mib.count() * static_cast<std::int64_t>(mebibytes);
    return std::chrono::milliseconds(std::clamp<std::int64_t>(total, 0, longest));
}

MatchSummary for_each_match(std::string_view pattern, std::string_view text,
                            const std::function<void(std::string_view match)>& on_match,
                            const SearchLimit& limit) {
    MatchSummary summary;
    std::optional<boost::regex> regex = compile(pattern);
    if (!regex) {
        summary.end = MatchEnd::invalid_pattern;
        return summary;
    }
    PageBudget budget(limit, text.size());
    summary.time_allowed = budget.allowed();
    HandOver found_matches(on_match, budget);
    const BudgetedIterator end(text.data() + text.size(), &budget);
    BudgetedIterator from(text.data(), &budget);
    Match match;
    Searched searched;
    while ((searched = search_from(*regex, from, end, match)) == Searched::found) {
        const std::string_view found = whole_match(match);
        ++summary.count;
        found_matches.add(found);
        if (found.empty())
            break;
        from = match[0].second;
    }
    found_matches.hand_over();
    summary.end = end_after(searched);
    if (summary.stopped())
        summary.stopped_at = static_cast<std::size_t>(from.get() - text.data());
    return summary;
}

} // namespace kestrova::harvest
