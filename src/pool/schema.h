// The pool's one schema and the SQL every store shares. Statements number
// their parameters $1, $2 ... as PostgreSQL reads them; the SQLite store
// reads them as ?1, ?2 ... (sqlite_parameters).
//
// Schema 1 (the table `proxies`, one row a proxy; every column NOT NULL):
//   id             INTEGER PRIMARY KEY (SQLite) / BIGINT identity (PostgreSQL)
//   address        TEXT   host:port or user:password@host:port, no scheme
//   scheme         TEXT   "socks5", ...; '' bare      UNIQUE (address, scheme)
//   first_seen, last_added, last_checked, last_usable, next_due, retired,
//   failing_since, lease_until
//                  BIGINT Unix seconds, 0 for never / none
//   lease_owner    TEXT   '' nobody
//   checks, successes BIGINT  all verdicts ever, usable ones
//   history        BLOB / BYTEA  the last 20 verdicts, 4 bytes each (history.h)
//   uptime         REAL / DOUBLE PRECISION over history; -1 none
//   latency_median, latency_p95, milliseconds BIGINT; -1 none
//   outcome, reason, protocol, anonymity, exit_address, integrity, tls,
//   country, asn, as_org TEXT ('' unknown)
//   exit_differs   INTEGER -1 unknown, 0, 1
// Indexes: proxies_due (next_due) for live rows (retired = 0).
// Schema 2 adds proxies_usable (latency_median) for live usable rows
// (retired = 0 AND outcome = 'usable'), which `pool list --usable` reads
// alone, in latency order. Schema 3 adds proxies_seen (last_usable) for live
// rows, for --seen-within and --sort last-seen.
// The table `pool_meta` (name TEXT PRIMARY KEY, value TEXT) holds
// application = kestrova-pool and schema = the migration last applied.
#pragma once

#include "pool/store.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrova::pool {

enum class Dialect { sqlite, postgresql };

/// The value of pool_meta's "application": what marks a database as a pool.
inline constexpr std::string_view application_mark = "kestrova-pool";

struct Migration {
    int number; ///< from 1, each applied once in order, in one transaction
    std::string_view what;
    /// Statements separated by ";\n"; "{id}", "{blob}" and "{real}" stand
    /// for the dialect's types.
    std::string_view statements;
};

/// Every migration, in order; the last one's number is the schema a store
/// of this version has.
std::span<const Migration> migrations();
int latest_schema();
/// A migration's statements in `dialect`, one per entry.
std::vector<std::string> statements_of(const Migration& migration, Dialect dialect);

/// Why a store of schema `found` cannot be opened by this version ("" when
/// it can): newer than latest_schema(), or not a number.
std::string schema_problem(std::string_view found, std::string_view where);

/// The columns of a Row, in the order read_row-style readers expect them
/// (see row_column below).
std::string_view row_columns();

/// `text` with each $N written ?N, SQLite's numbered parameter (SQLite would
/// read $N as a name, numbered by first appearance).
std::string sqlite_parameters(std::string_view text);

/// Column positions in row_columns().
enum RowColumn : int {
    col_id,
    col_address,
    col_scheme,
    col_first_seen,
    col_last_added,
    col_last_checked,
    col_last_usable,
    col_next_due,
    col_retired,
    col_failing_since,
    col_lease_owner,
    col_lease_until,
    col_checks,
    col_successes,
    col_history,
    col_uptime,
    col_latency_median,
    col_latency_p95,
    col_outcome,
    col_reason,
    col_milliseconds,
    col_protocol,
    col_anonymity,
    col_exit_address,
    col_integrity,
    col_tls,
    col_country,
    col_asn,
    col_as_org,
    col_exit_differs,
    column_count
};

namespace sql {

/// $1 address, $2 scheme, $3 now: a new row, due before any row checked
/// before (next_due 0); nothing for a known key.
std::string_view insert_new();
/// $1 address, $2 scheme, $3 now: merges a known key (a retired one comes back).
std::string_view merge_known();
/// $1 owner, $2 lease until, $3 now, $4 most: leases due rows, returning
/// row_columns(). PostgreSQL skips rows locked by another lease.
std::string lease(Dialect dialect);
/// $1 now: the earliest next_due of a live row not leased at $1 (one
/// column, NULL for none; 0 is a row never checked).
std::string_view next_due();
/// $1 owner, $2 id.
std::string_view give_back_one();
/// $1 owner.
std::string_view give_back_all();
/// $1 id, $2 now: a live row due later becomes due now.
std::string_view make_due();
/// $1 id, $2 owner, then the check columns: writes a row's check and frees
/// its lease. Its parameters are write_parameters().
std::string_view write_result();
/// $1 address, $2 scheme.
std::string_view remove_key();
std::string_view remove_retired();
/// $1 now, $2: retires live rows failing since before $2 (now - retire_after).
std::string_view retire();

/// A statement with its parameters, in order ($1 first).
struct Query {
    using Parameter = std::variant<std::int64_t, double, std::string>;
    std::string text;
    std::vector<Parameter> parameters;
};
/// The parameters of write_result() for `row` held by `owner`.
std::vector<Query::Parameter> write_parameters(const Row& row, const std::string& owner);
/// $1 the schema number: records the migration last applied.
std::string_view set_schema();
/// The value of pool_meta's name $1.
std::string_view meta_value();

/// `pool list`: row_columns() of the rows that pass, in the order asked.
Query list(const ListQuery& query);

/// `pool stats`, each with $1 now: one row of counts (rows, live, retired,
/// never checked, usable, unusable, untested, due now, leased, next due).
std::string_view stats_counts();
/// Live rows by protocol: protocol, count; most first.
std::string_view stats_protocols();
} // namespace sql

} // namespace kestrova::pool
