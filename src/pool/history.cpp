/*
 * Keeps a bounded history of verdicts for each pool row and derives the row's statistics and next
 * check time from it. record() is the entry point. It updates the row's counters and last known
 * values, appends the verdict with append(), and then recomputes uptime, latency percentiles and
 * the due time. The due time comes from next_due(), which combines streak() and flips() with the
 * interval policy. encode_history and decode_history turn a history into four bytes per verdict,
 * lowest byte first, and back again for storage.
 */
#include "pool/history.h"

#include "pool/store.h"

#include <algorithm>
#include <cctype>

namespace kestrova::pool {

namespace {

// The all-ones value marks an unusable verdict. This is why usable milliseconds are capped one
// below it, both when encoding and when recording.
constexpr std::uint32_t unusable_mark = 0xFFFFFFFF;

// Worked example: first 30 min, times 3, most 6 h gives 30 → 60 → 120 → 240 minutes, which stays
// under the cap. Stopping as soon as the interval reaches `most` keeps a long streak from
// overflowing the value through repeated doubling.
Seconds doubled(Seconds first, int times, Seconds most) {
    Seconds interval = first;
    for (int i = 0; i < times && interval < most; ++i)
        interval *= 2;
    return std::min(interval, most);
}

// An empty value means the check learned nothing about that field. The stored value is then kept
// instead of being wiped.
void keep_known(std::string& kept, const std::string& seen) {
    if (!seen.empty())
        kept = seen;
}

} // namespace

Key Key::of(std::string_view proxy) {
    Key key;
    std::size_t separator = proxy.find("://");
    if (separator == std::string_view::npos) {
        key.address = std::string(proxy);
        return key;
    }
    key.scheme = std::string(proxy.substr(0, separator));
    for (char& c : key.scheme)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    key.address = std::string(proxy.substr(separator + 3));
    return key;
}

std::string encode_history(const History& history) {
    std::string bytes;
    bytes.reserve(history.size() * 4);
    for (const Verdict& verdict : history) {
        // Usable times of 0xFFFFFFFF ms or more are stored as 0xFFFFFFFE, so they can never be
        // read back as unusable.
        std::uint32_t value =
            verdict.usable ? std::min(verdict.milliseconds, unusable_mark - 1) : unusable_mark;
        // The lowest byte comes first: 1234 ms (0x000004D2) becomes D2 04 00 00.
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
    return bytes;
}

History decode_history(std::string_view bytes) {
    History history;
    const std::size_t count = bytes.size() / 4;
    // Trailing bytes that do not make up four are ignored. With 25 verdicts' worth of bytes,
    // reading starts at verdict 5, so only the last 20 are kept.
    const std::size_t first = count > history_length ? count - history_length : 0;
    for (std::size_t i = first; i < count; ++i) {
        std::uint32_t value = 0;
        for (int b = 0; b < 4; ++b)
            value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i * 4 + b]))
                     << (8 * b);
        // Unusable verdicts decode with 0 ms, the same value record() stores for them, so an
        // encode and decode round trip returns an equal History.
        history.push_back(value == unusable_mark ? Verdict{false, 0} : Verdict{true, value});
    }
    return history;
}

void append(History& history, Verdict verdict) {
    history.push_back(verdict);
    // Since one verdict is added per call, at most one entry is dropped, always the oldest.
    if (history.size() > history_length)
        history.erase(history.begin(), history.end() - history_length);
}

// Returning -1 for an empty history lets callers tell a row that was never judged apart from one
// with 0 uptime.
double uptime(const History& history) {
    if (history.empty())
        return -1;
    auto usable = std::count_if(history.begin(), history.end(),
                                [](const Verdict& verdict) { return verdict.usable; });
    return static_cast<double>(usable) / static_cast<double>(history.size());
}

std::int64_t latency_percentile(const History& history, int percent) {
    std::vector<std::uint32_t> times;
    for (const Verdict& verdict : history)
        if (verdict.usable)
            times.push_back(verdict.milliseconds);
    if (times.empty())
        return -1;
    std::sort(times.begin(), times.end());
    // Nearest rank: the smallest value with at least `percent` % at or below it.
    std::size_t rank = (times.size() * static_cast<std::size_t>(percent) + 99) / 100;
    // Worked example: 20 usable times at 95 % gives (20·95+99)/100 = 19, so the 19th smallest.
    // Three times at 50 % gives (150+99)/100 = 2, the middle one. The clamp maps 0 % to rank 1 and
    // anything over 100 % to the largest time.
    rank = std::clamp<std::size_t>(rank, 1, times.size());
    return times[rank - 1];
}

// Counts the adjacent pairs whose outcomes differ. For example, usable, unusable, usable gives 2,
// and a history of one verdict gives 0.
std::size_t flips(const History& history) {
    std::size_t count = 0;
    for (std::size_t i = 1; i < history.size(); ++i)
        count += history[i].usable != history[i - 1].usable ? 1 : 0;
    return count;
}

int streak(const History& history) {
    if (history.empty())
        return 0;
    const bool last = history.back().usable;
    int count = 0;
    for (auto it = history.rbegin(); it != history.rend() && it->usable == last; ++it)
        ++count;
    // For example, usable followed by two unusable verdicts gives -2, and three usable verdicts
    // give 3.
    return last ? count : -count;
}

Due next_due(const History& history, Seconds checked, bool untested, Seconds failing_since,
             const IntervalPolicy& policy) {
    // The tests run in this order: untested, empty history, retirement, flapping, success streak,
    // failure streak. Each test wins over the ones after it.
    if (untested)
        return {checked + policy.untested_retry, false};
    const int in_a_row = streak(history);
    if (in_a_row == 0)
        return {checked, false}; // never checked: due now
    // Checked before flapping, so a row that keeps flipping but has been failing for longer than
    // retire_after is still retired. A retired row is given `checked` as its due time.
    if (in_a_row < 0 && failing_since > 0 && checked - failing_since > policy.retire_after)
        return {checked, true};
    // With the defaults, 4 changes of outcome within the 20 kept verdicts switch the row to the
    // fixed 15-minute interval, whatever its current streak.
    if (flips(history) >= policy.flapping_flips)
        return {checked + policy.flapping_interval, false};
    // With the defaults, three successes in a row give doubled(30 min, 2, 6 h) = 2 h after
    // `checked`.
    if (in_a_row > 0)
        return {checked + doubled(policy.steady_first, in_a_row - 1, policy.steady_most), false};
    // With the defaults, a single failure gives 30 min, and six failures in a row give 24 h, the
    // cap.
    return {checked + doubled(policy.dead_first, -in_a_row - 1, policy.dead_most), false};
}

void record(Row& row, const Observation& seen, Seconds now, const IntervalPolicy& policy) {
    using Outcome = Observation::Outcome;
    row.last_checked = now;
    row.reason = seen.reason;
    row.milliseconds = seen.milliseconds;
    const bool untested = seen.outcome == Outcome::untested;
    row.outcome = untested ? "untested" : seen.outcome == Outcome::usable ? "usable" : "unusable";
    // An untested check touches neither the check count, the history nor failing_since. It only
    // overwrites the last outcome, reason, time and the last known values below.
    if (!untested) {
        const bool usable = seen.outcome == Outcome::usable;
        ++row.checks;
        // The clamp to 0..0xFFFFFFFE keeps a negative or oversized time from colliding with the
        // unusable mark. Unusable verdicts store 0.
        append(row.history, {usable, usable ? static_cast<std::uint32_t>(std::clamp<std::int64_t>(
                                                  seen.milliseconds, 0, 0xFFFFFFFE))
                                            : 0});
        if (usable) {
            ++row.successes;
            row.last_usable = now;
            row.failing_since = 0;
            keep_known(row.protocol, seen.protocol);
        } else if (row.failing_since == 0) {
            // Set only at the first failure of a run and cleared by any success, so the retirement
            // age counts from the start of the current run of failures.
            row.failing_since = now;
        }
    }
    // These are taken even from unusable or untested checks, as long as they are non-empty. The
    // same applies to exit_differs when it is not -1.
    keep_known(row.anonymity, seen.anonymity);
    keep_known(row.exit_address, seen.exit_address);
    keep_known(row.integrity, seen.integrity);
    keep_known(row.tls, seen.tls);
    keep_known(row.country, seen.country);
    keep_known(row.asn, seen.asn);
    keep_known(row.as_org, seen.as_org);
    if (seen.exit_differs >= 0)
        row.exit_differs = seen.exit_differs;
    row.uptime = uptime(row.history);
    row.latency_median = latency_percentile(row.history, 50);
    row.latency_p95 = latency_percentile(row.history, 95);
    // Runs after append(), so the verdict just recorded already counts in the streak and in the
    // flips.
    Due due = next_due(row.history, now, untested, row.failing_since, policy);
    row.next_due = due.at;
    // Overwritten on every record: now when next_due asks for retirement, otherwise 0.
    row.retired = due.retire ? now : 0;
}

} // namespace kestrova::pool
