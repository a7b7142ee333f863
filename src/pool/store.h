// The pool of `kestrova-cli pool`: every proxy's history, kept in a store.
// `Store` is what the commands see; SQLite (sqlite_store.h) and PostgreSQL
// stores implement it over one schema (schema.h) with the same behaviour.
// A store never reads a clock: every operation that depends on time takes
// `now`, so tests drive it with an injected clock. Texts are UTF-8.
// Failures throw StoreError with a message fit for the user.
#pragma once

#include "pool/history.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::pool {

/// Whatever went wrong with a store, said for the user ("FILE is not a
/// Kestrova pool: ...").
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The store could not be reached: a lost connection to a database server,
/// one that is down or restarting. What was written before stays. The next
/// operation tries to connect again, so `pool check --loop` can wait and go
/// on where a single run ends with the message.
class StoreUnavailable : public StoreError {
public:
    using StoreError::StoreError;
};

/// A proxy's identity in the pool: its address without a scheme
/// ("host:port" or "user:password@host:port") and its scheme ("socks5",
/// ...; "" for a bare address, spoken to as `pool check --protocol` says).
/// The database keeps the pair unique.
struct Key {
    std::string address{};
    std::string scheme{};

    /// The address as `check` reads it: "scheme://address", or the bare one.
    std::string proxy() const { return scheme.empty() ? address : scheme + "://" + address; }
    /// A `check` address (with or without a scheme) as a key; the scheme
    /// comes out lower-case.
    static Key of(std::string_view proxy);
    bool operator==(const Key&) const = default;
};

/// One row of the pool. `id` is the store's own; times are Seconds (0:
/// never). The columns of the last check are the last known values: a
/// check that did not find them (an unusable proxy has no exit address)
/// leaves them as they were, save outcome, reason, milliseconds.
struct Row {
    std::int64_t id = 0;
    Key key;
    Seconds first_seen = 0;    ///< first added
    Seconds last_added = 0;    ///< last added (or merged)
    Seconds last_checked = 0;  ///< last check with a verdict or untested
    Seconds last_usable = 0;   ///< last check that found it usable
    Seconds next_due = 0;      ///< when it is checked next
    Seconds retired = 0;       ///< when it was retired (no longer checked); 0 live
    Seconds failing_since = 0; ///< first failure of the current run of failures; 0 none
    std::string lease_owner{}; ///< who holds it now ("" nobody)
    Seconds lease_until = 0;   ///< the lease's expiry

    std::int64_t checks = 0;    ///< every verdict ever (untested ones excluded)
    std::int64_t successes = 0; ///< every usable verdict ever
    History history;            ///< the last `history_length` verdicts
    /// Over `history`: usable / verdicts (negative: no verdict yet).
    double uptime = -1;
    std::int64_t latency_median = -1; ///< ms over the usable verdicts of `history`; -1 none
    std::int64_t latency_p95 = -1;

    std::string outcome{};          ///< "usable", "unusable", "untested"; "" never checked
    std::string reason{};           ///< of the last check
    std::int64_t milliseconds = -1; ///< of the last check
    std::string protocol{};         ///< that last worked ("http", "socks5", ...)
    std::string anonymity{};        ///< last grade: "transparent", "anonymous", "elite"
    std::string exit_address{};     ///< last one a judge saw
    // The trust checks' last findings ("" unknown).
    std::string integrity{};
    std::string tls{};
    std::string country{};
    std::string asn{};
    std::string as_org{};
    int exit_differs = -1; ///< 0 or 1; -1 unknown
};

/// How many were added and how many were known already.
struct AddCounts {
    std::size_t added = 0;
    std::size_t merged = 0; ///< known (a retired one comes back, due now)
};

enum class ListSort { address, latency, uptime, last_seen };

/// What `pool list` asks for. Empty or negative fields filter nothing.
struct ListQuery {
    Seconds now = 0;
    bool usable = false;           ///< last check usable
    std::string protocol{};        ///< the protocol that last worked
    std::string min_anonymity{};   ///< "anonymous" or "elite"
    std::string country{};         ///< as stored (case folded by the store)
    double min_uptime = -1;        ///< 0 to 1
    std::int64_t max_latency = -1; ///< median ms
    Seconds seen_within = -1;      ///< usable within the last so many seconds
    bool retired = false;          ///< include the retired rows
    ListSort sort = ListSort::address;
    std::int64_t limit = -1;
};

struct Stats {
    std::int64_t rows = 0;
    std::int64_t live = 0;
    std::int64_t retired = 0;
    std::int64_t never_checked = 0; ///< live
    std::int64_t usable = 0;        ///< live, last check usable
    std::int64_t unusable = 0;
    std::int64_t untested = 0;
    std::int64_t due_now = 0; ///< live, due, not leased
    std::int64_t leased = 0;  ///< leases not expired
    Seconds next_due = 0;     ///< earliest due of a live row; 0 none
    /// Live rows by the protocol that last worked ("" none yet), most first.
    std::vector<std::pair<std::string, std::int64_t>> protocols;
};

/// Held while a checker runs; let go on destruction (or when its process ends).
class CheckerClaim {
public:
    virtual ~CheckerClaim() = default;
};

class Store {
public:
    virtual ~Store() = default;

    /// Where it is, for messages ("pool.sqlite3", "postgresql://host/db").
    virtual std::string where() const = 0;

    /// Adds the keys not known, due before every row checked before
    /// (next_due 0: never checked first); a known key is merged (last_added
    /// set; a retired one comes back, due now). One transaction.
    virtual AddCounts add(std::span<const Key> keys, Seconds now) = 0;

    /// Leases up to `most` live rows due at `now` whose lease is free or has
    /// expired, the longest due first, to `owner` until `now + lease_for`.
    /// No row is leased to two owners at once.
    virtual std::vector<Row> lease(const std::string& owner, std::size_t most, Seconds now,
                                   Seconds lease_for) = 0;
    /// Frees the leases of `owner` on these rows (or all of them when empty).
    virtual void give_back(const std::string& owner, std::span<const std::int64_t> ids) = 0;
    /// Writes the rows' check columns (everything after `lease_until`, and
    /// last_checked, last_usable, next_due, retired, failing_since) and
    /// frees their leases, in one transaction, for the rows `owner` still
    /// holds. Returns how many it wrote.
    virtual std::size_t write_results(const std::string& owner, std::span<const Row> rows) = 0;

    /// Makes these live rows due at `now` (when they were due later): a
    /// user of the pool saw them fail, so the next checker looks at once.
    virtual void make_due(std::span<const std::int64_t> ids, Seconds now) = 0;

    /// The earliest next_due of a live row whose lease is free or expired at
    /// `now` (0 for a row never checked; nothing when there is no such
    /// row): when a looping checker wakes.
    virtual std::optional<Seconds> next_due(Seconds now) = 0;

    /// Calls `each` for the rows that pass, in the order asked, until it
    /// returns false. Rows stream from the database.
    virtual void list(const ListQuery& query, const std::function<bool(const Row&)>& each) = 0;
    virtual Stats stats(Seconds now) = 0;
    /// Removes these keys; how many were there.
    virtual std::size_t remove(std::span<const Key> keys) = 0;
    /// Removes the retired rows; how many.
    virtual std::size_t remove_retired() = 0;
    /// Retires live, unleased rows failing since before `now - retire_after`.
    virtual std::size_t retire(Seconds now, Seconds retire_after) = 0;

    /// For `pool check`: a store that holds one checker at a time (SQLite)
    /// waits up to `wait` for the one running to end, then throws StoreError
    /// saying another is running; once it has the claim it frees every lease
    /// left (a stopped checker's). Stores shared by many checkers claim
    /// nothing: their leases expire.
    virtual std::unique_ptr<CheckerClaim> claim_checker(std::chrono::milliseconds wait) = 0;
};

/// The default store's file: $XDG_DATA_HOME/kestrova/pool.sqlite3, else
/// ~/.local/share/kestrova/pool.sqlite3.
std::string default_store_path();

/// Opens the store at `where`: a `postgresql://` URL, else an SQLite file.
/// `create`: a store not there yet is made (with an SQLite file's folder);
/// otherwise its absence is a StoreError. Migrates an older schema.
/// Throws StoreError: not a pool, a newer version, cannot open.
std::unique_ptr<Store> open_store(const std::string& where, bool create);

} // namespace kestrova::pool
