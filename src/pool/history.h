// A pool row's recent history and what follows from it: uptime, latency
// percentiles, and when the row is due again (the adaptive interval). Pure
// functions, shared by every store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::pool {

/// Whole seconds since the Unix epoch (UTC).
using Seconds = std::int64_t;

inline constexpr Seconds minute = 60;
inline constexpr Seconds hour = 60 * minute;
inline constexpr Seconds day = 24 * hour;

/// How many of a row's last verdicts it keeps: uptime and the latency
/// percentiles are over these, and so is the test for flapping.
inline constexpr std::size_t history_length = 20;

/// One verdict: usable (with its milliseconds) or unusable. Untested
/// results are this machine's trouble, not the proxy's, and are no verdict.
struct Verdict {
    bool usable = false;
    std::uint32_t milliseconds = 0; ///< usable ones only
    bool operator==(const Verdict&) const = default;
};

/// The last verdicts, oldest first, at most history_length.
using History = std::vector<Verdict>;

/// 4 bytes a verdict (little-endian milliseconds; 0xFFFFFFFF unusable): a
/// BLOB in SQLite, BYTEA in PostgreSQL.
std::string encode_history(const History& history);
/// Bytes that are no history (a length not a multiple of 4) give what they
/// hold whole; more than history_length verdicts keep the last ones.
History decode_history(std::string_view bytes);

/// Appends a verdict, dropping the oldest beyond history_length.
void append(History& history, Verdict verdict);

/// usable / verdicts; negative for none.
double uptime(const History& history);
/// The `percent` percentile (nearest rank) of the usable verdicts'
/// milliseconds; -1 when none was usable.
std::int64_t latency_percentile(const History& history, int percent);
/// How often the outcome changed from one verdict to the next.
std::size_t flips(const History& history);
/// The last verdicts alike: how many usable (positive) or unusable
/// (negative) in a row at the end; 0 for none.
int streak(const History& history);

/// The rule of the adaptive interval (the README says these numbers).
struct IntervalPolicy {
    /// Usable: after a first success, then doubling with each success in a
    /// row up to `steady_most`.
    Seconds steady_first = 30 * minute;
    Seconds steady_most = 6 * hour;
    /// Unusable: after a first failure, then doubling with each failure in a
    /// row up to `dead_most`.
    Seconds dead_first = 30 * minute;
    Seconds dead_most = 24 * hour;
    /// At least this many changes of outcome over the history: flapping,
    /// checked every `flapping_interval`.
    std::size_t flapping_flips = 4;
    Seconds flapping_interval = 15 * minute;
    /// An untested check (this machine's trouble) is tried again soon.
    Seconds untested_retry = 5 * minute;
    /// Failing for longer than this (since the first failure of the run of
    /// failures): retired, no longer checked. `--retire-after`.
    Seconds retire_after = 7 * day;
};

/// When a row is checked next.
struct Due {
    Seconds at = 0;
    bool retire = false;
};

/// The adaptive interval. `history` after the check at `checked` (0: never
/// checked: due at once, `checked` being "now" then); `untested`: that check
/// gave no verdict; `failing_since` the first failure of the current run of
/// failures (0 none).
Due next_due(const History& history, Seconds checked, bool untested, Seconds failing_since,
             const IntervalPolicy& policy);

/// What one check found, as the row keeps it (cli::CheckResult without the
/// command line).
struct Observation {
    enum class Outcome { usable, unusable, untested };
    Outcome outcome = Outcome::unusable;
    std::int64_t milliseconds = 0;
    std::string protocol{};
    std::string anonymity{};
    std::string exit_address{};
    std::string reason{};
    std::string integrity{};
    std::string tls{};
    std::string country{};
    std::string asn{};
    std::string as_org{};
    int exit_differs = -1;
};

struct Row;
/// Records the check of `row` at `now`: counts, history, the last known
/// values, uptime and latency, next due, retirement.
void record(Row& row, const Observation& seen, Seconds now, const IntervalPolicy& policy);

} // namespace kestrova::pool
