/*
 * Holds the pool's numbered schema migrations and the SQL text the stores run, written once for
 * SQLite and PostgreSQL. Migration text carries placeholders such as {id} and {blob};
 * statements_of fills them for a dialect and splits the result into single statements. Queries are
 * written with $n parameters, and sqlite_parameters rewrites them for SQLite. Leasing works across
 * several queries: lease stamps due rows with an owner and an expiry, while write_result and the
 * give-back queries act only where that owner still holds the row, so a checker whose lease passed
 * to another cannot overwrite it. schema_problem compares a stored version with latest_schema.
 */
#include "pool/schema.h"

#include <charconv>

namespace kestrova::pool {

namespace {

// Entries must stay in ascending order, because latest_schema reads the number of the last one, so
// a new migration goes at the end with the next number. Statements inside one entry are split on
// ";\n", so a semicolon followed by a newline inside a statement would cut it in two.
constexpr Migration all_migrations[] = {
    {1, "the proxies and the pool's marks",
     R"(CREATE TABLE pool_meta (
    name TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE proxies (
    id {id},
    address TEXT NOT NULL,
    scheme TEXT NOT NULL DEFAULT '',
    first_seen BIGINT NOT NULL,
    last_added BIGINT NOT NULL,
    last_checked BIGINT NOT NULL DEFAULT 0,
    last_usable BIGINT NOT NULL DEFAULT 0,
    next_due BIGINT NOT NULL,
    retired BIGINT NOT NULL DEFAULT 0,
    failing_since BIGINT NOT NULL DEFAULT 0,
    lease_owner TEXT NOT NULL DEFAULT '',
    lease_until BIGINT NOT NULL DEFAULT 0,
    checks BIGINT NOT NULL DEFAULT 0,
    successes BIGINT NOT NULL DEFAULT 0,
    history {blob} NOT NULL DEFAULT {empty_blob},
    uptime {real} NOT NULL DEFAULT -1,
    latency_median BIGINT NOT NULL DEFAULT -1,
    latency_p95 BIGINT NOT NULL DEFAULT -1,
    outcome TEXT NOT NULL DEFAULT '',
    reason TEXT NOT NULL DEFAULT '',
    milliseconds BIGINT NOT NULL DEFAULT -1,
    protocol TEXT NOT NULL DEFAULT '',
    anonymity TEXT NOT NULL DEFAULT '',
    exit_address TEXT NOT NULL DEFAULT '',
    integrity TEXT NOT NULL DEFAULT '',
    tls TEXT NOT NULL DEFAULT '',
    country TEXT NOT NULL DEFAULT '',
    asn TEXT NOT NULL DEFAULT '',
    as_org TEXT NOT NULL DEFAULT '',
    exit_differs INTEGER NOT NULL DEFAULT -1,
    UNIQUE (address, scheme)
);
CREATE INDEX proxies_due ON proxies (next_due) WHERE retired = 0;
INSERT INTO pool_meta (name, value) VALUES ('application', 'kestrova-pool')
)"},
    {2, "pool list --usable reads the usable rows alone, by latency",
     R"(CREATE INDEX proxies_usable ON proxies (latency_median)
    WHERE retired = 0 AND outcome = 'usable'
)"},
    {3, "pool list --seen-within and --sort last-seen read by the last usable time",
     R"(CREATE INDEX proxies_seen ON proxies (last_usable) WHERE retired = 0
)"},
};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// lease returns these columns and list selects them in this order, and row_columns exposes the
// same string.
constexpr std::string_view columns =
    "id, address, scheme, first_seen, last_added, last_checked, last_usable, next_due, "
    "retired, failing_since, lease_owner, lease_until, checks, successes, history, uptime, "
    "latency_median, latency_p95, outcome, reason, milliseconds, protocol, anonymity, "
    "exit_address, integrity, tls, country, asn, as_org, exit_differs";

} // namespace

std::span<const Migration> migrations() {
    return all_migrations;
}

// This is the number of the last entry, 3 with the table above.
int latest_schema() {
    return all_migrations[std::size(all_migrations) - 1].number;
}

// The text is split at each ";\n", and begin jumps the two characters past it. Migration 2 has no
// ";\n", so it comes back as one statement. When no separator is left, end is the text size, begin
// becomes size+2, and the loop stops.
std::vector<std::string> statements_of(const Migration& migration, Dialect dialect) {
    std::string text(migration.statements);
    const bool sqlite = dialect == Dialect::sqlite;
    replace_all(text, "{id}",
                sqlite ? "INTEGER PRIMARY KEY" : "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY");
    replace_all(text, "{blob}", sqlite ? "BLOB" : "BYTEA");
    // For PostgreSQL, the C++ literal yields '\x'::bytea, an empty bytea in hex form.
    replace_all(text, "{empty_blob}", sqlite ? "X''" : "'\\x'::bytea");
    replace_all(text, "{real}", sqlite ? "REAL" : "DOUBLE PRECISION");
    std::vector<std::string> statements;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find(";\n", begin);
        if (end == std::string::npos)
            end = text.size();
        std::string statement = text.substr(begin, end - begin);
        // Skips pieces that hold only spaces and newlines, such as what follows a final ";\n".
        if (statement.find_first_not_of(" \n") != std::string::npos)
            statements.push_back(std::move(statement));
        begin = end + 2;
    }
    return statements;
}

// Returns an empty string when the version is usable. "2" gives 2 ≤ 3 and passes, and an older
// number is left for migration. "4" is reported as newer. "abc", "0" and "2x" (trailing text) are
// reported as not a pool.
std::string schema_problem(std::string_view found, std::string_view where) {
    int number = 0;
    auto [end, error] = std::from_chars(found.data(), found.data() + found.size(), number);
    if (error != std::errc{} || end != found.data() + found.size() || number < 1)
        return std::string(where) + " is not a Kestrova pool: its schema version \"" +
               std::string(found) + "\" is no number";
    if (number > latest_schema())
        return std::string(where) + " is a pool of a newer Kestrova (schema " +
               std::to_string(number) + "; this one knows schemas up to " +
               std::to_string(latest_schema()) + "): update Kestrova, or give another --db";
    return {};
}

// Only the '$' is replaced and the digits stay, so "$12" becomes "?12". SQLite reads ?NNN as a
// numbered parameter, so a $3 used twice still binds the third value.
std::string sqlite_parameters(std::string_view text) {
    std::string out(text);
    for (std::size_t i = 0; i + 1 < out.size(); ++i)
        if (out[i] == '$' && out[i + 1] >= '0' && out[i + 1] <= '9')
            out[i] = '?';
    return out;
}

std::string_view row_columns() {
    return columns;
}

namespace sql {

// The same $3 fills first_seen and last_added. A key already present is left to merge_known.
std::string_view insert_new() {
    // next_due 0: a row never checked goes before every row checked before.
    return "INSERT INTO proxies (address, scheme, first_seen, last_added, next_due) "
           "VALUES ($1, $2, $3, $3, 0) ON CONFLICT (address, scheme) DO NOTHING";
}

// Adding a retired proxy again revives it: it becomes due at $3 and its failing_since is cleared.
// For a live row only last_added moves, and its schedule stays.
std::string_view merge_known() {
    return "UPDATE proxies SET last_added = $3, "
           "next_due = CASE WHEN retired <> 0 THEN $3 ELSE next_due END, "
           "failing_since = CASE WHEN retired <> 0 THEN 0 ELSE failing_since END, "
           "retired = 0 WHERE address = $1 AND scheme = $2";
}

// $1 is the owner, $2 the lease expiry, $3 now and $4 the row count. It takes live rows that are
// due and either unleased or past their expiry, earliest due first, and returns their columns.
// SKIP LOCKED is added only for PostgreSQL.
std::string lease(Dialect dialect) {
    return "UPDATE proxies SET lease_owner = $1, lease_until = $2 WHERE id IN ("
           "SELECT id FROM proxies WHERE retired = 0 AND next_due <= $3 "
           "AND (lease_owner = '' OR lease_until <= $3) ORDER BY next_due LIMIT $4" +
           std::string(dialect == Dialect::postgresql ? " FOR UPDATE SKIP LOCKED" : "") +
           ") RETURNING " + std::string(columns);
}

// MIN over no rows is NULL, so a pool with no leasable live row gives NULL rather than a time.
std::string_view next_due() {
    return "SELECT MIN(next_due) FROM proxies WHERE retired = 0 "
           "AND (lease_owner = '' OR lease_until <= $1)";
}

// The owner check means a lease that has already passed to another checker stays with that
// checker.
std::string_view give_back_one() {
    return "UPDATE proxies SET lease_owner = '', lease_until = 0 "
           "WHERE lease_owner = $1 AND id = $2";
}

// Only moves a due time earlier. With next_due 500, $2 = 100 sets 100, while $2 = 900 changes
// nothing. Retired rows are untouched.
std::string_view make_due() {
    return "UPDATE proxies SET next_due = $2 WHERE id = $1 AND retired = 0 AND next_due > $2";
}

std::string_view give_back_all() {
    return "UPDATE proxies SET lease_owner = '', lease_until = 0 WHERE lease_owner = $1";
}

// Writes the check's results and clears the lease in one step, but only while $2 still owns the
// row. Its parameter order is the one write_parameters builds.
std::string_view write_result() {
    return "UPDATE proxies SET lease_owner = '', lease_until = 0, last_checked = $3, "
           "last_usable = $4, next_due = $5, retired = $6, failing_since = $7, checks = $8, "
           "successes = $9, history = $10, uptime = $11, latency_median = $12, "
           "latency_p95 = $13, outcome = $14, reason = $15, milliseconds = $16, "
           "protocol = $17, anonymity = $18, exit_address = $19, integrity = $20, tls = $21, "
           "country = $22, asn = $23, as_org = $24, exit_differs = $25 "
           "WHERE id = $1 AND lease_owner = $2";
}

// The position in this list is the $n in write_result: id is $1, owner is $2, exit_differs is $25.
// History is stored encoded, and exit_differs is widened to a 64-bit integer.
std::vector<Query::Parameter> write_parameters(const Row& row, const std::string& owner) {
    return {row.id,
            owner,
            row.last_checked,
            row.last_usable,
            row.next_due,
            row.retired,
            row.failing_since,
            row.checks,
            row.successes,
            encode_history(row.history),
            row.uptime,
            row.latency_median,
            row.latency_p95,
            row.outcome,
            row.reason,
            row.milliseconds,
            row.protocol,
            row.anonymity,
            row.exit_address,
            row.integrity,
            row.tls,
            row.country,
            row.asn,
            row.as_org,
            std::int64_t{row.exit_differs}};
}

// An upsert, so the single 'schema' row is created on first use and overwritten after that.
std::string_view set_schema() {
    return "INSERT INTO pool_meta (name, value) VALUES ('schema', $1) "
           "ON CONFLICT (name) DO UPDATE SET value = excluded.value";
}

std::string_view meta_value() {
    return "SELECT value FROM pool_meta WHERE name = $1";
}

std::string_view remove_key() {
    return "DELETE FROM proxies WHERE address = $1 AND scheme = $2";
}

// Deletes retired rows whatever their lease.
std::string_view remove_retired() {
    return "DELETE FROM proxies WHERE retired <> 0";
}

// $1 (now) serves both as the retirement mark and as the lease-expiry check. A failing_since of 0
// means not failing. A leased row is passed over until its lease runs out.
std::string_view retire() {
    return "UPDATE proxies SET retired = $1 WHERE retired = 0 AND failing_since > 0 "
           "AND failing_since < $2 AND (lease_owner = '' OR lease_until <= $1)";
}

// The parameter lambda appends a value and returns its $n, so numbers follow the order conditions
// are added: a protocol filter and a limit become $1 and $2. A negative min_uptime, max_latency,
// seen_within or limit turns that filter off. With now 1000 and seen_within 300, rows need a
// last_usable ≥ 700 that is also nonzero.
Query list(const ListQuery& query) {
    Query result;
    result.text = "SELECT " + std::string(columns) + " FROM proxies";
    std::vector<std::string> conditions;
    auto parameter = [&result](Query::Parameter value) {
        result.parameters.push_back(std::move(value));
        return "$" + std::to_string(result.parameters.size());
    };
    if (!query.retired)
        conditions.push_back("retired = 0");
    if (query.usable)
        conditions.push_back("outcome = 'usable'");
    if (!query.protocol.empty())
        conditions.push_back("protocol = " + parameter(query.protocol));
    if (query.min_anonymity == "elite")
        conditions.push_back("anonymity = 'elite'");
    else if (query.min_anonymity == "anonymous")
        conditions.push_back("anonymity IN ('anonymous', 'elite')");
    if (!query.country.empty())
        conditions.push_back("UPPER(country) = UPPER(" + parameter(query.country) + ")");
    if (query.min_uptime >= 0)
        conditions.push_back("uptime >= " + parameter(query.min_uptime));
    if (query.max_latency >= 0)
        conditions.push_back("latency_median >= 0 AND latency_median <= " +
                             parameter(query.max_latency));
    if (query.seen_within >= 0)
        conditions.push_back("last_usable > 0 AND last_usable >= " +
                             parameter(query.now - query.seen_within));
    for (std::size_t i = 0; i < conditions.size(); ++i)
        result.text += (i == 0 ? " WHERE " : " AND ") + conditions[i];
    switch (query.sort) {
    case ListSort::address:
        // Sorting by address orders by id, the order rows were inserted.
        result.text += " ORDER BY id";
        break;
    case ListSort::latency:
        // Known latencies from the fastest, then the rest. A usable row
        // always has one: then the order is proxies_usable's own.
        result.text += query.usable ? " ORDER BY latency_median, id"
                                    : " ORDER BY CASE WHEN latency_median < 0 THEN 1 ELSE 0 "
                                      "END, latency_median, id";
        break;
    case ListSort::uptime:
        result.text += " ORDER BY uptime DESC, latency_median, id";
        break;
    case ListSort::last_seen:
        result.text += " ORDER BY last_usable DESC, id";
        break;
    }
    if (query.limit >= 0)
        result.text += " LIMIT " + parameter(query.limit);
    return result;
}

// $1 is now. The columns in order: all rows, live, retired, live never checked, usable, unusable,
// untested, due and leasable, currently leased, and the earliest live next_due (0 when none).
std::string_view stats_counts() {
    return "SELECT COUNT(*), "
           "COALESCE(SUM(CASE WHEN retired = 0 THEN 1 ELSE 0 END), 0), "
           "COALESCE(SUM(CASE WHEN retired <> 0 THEN 1 ELSE 0 END), 0), "
           "COALESCE(SUM(CASE WHEN retired = 0 AND outcome = '' THEN 1 ELSE 0 END), 0), "
           "COALESCE(SUM(CASE WHEN retired = 0 AND outcome = 'usable' THEN 1 ELSE 0 END), 0), "
           "COALESCE(SUM(CASE WHEN retired = 0 AND outcome = 'unusable' THEN 1 ELSE 0 END), 0), "
           "COALESCE(SUM(CASE WHEN retired = 0 AND outcome = 'untested' THEN 1 ELSE 0 END), 0), "
           "COALESCE(SUM(CASE WHEN retired = 0 AND next_due <= $1 AND (lease_owner = '' OR "
           "lease_until <= $1) THEN 1 ELSE 0 END), 0), "
           "COALESCE(SUM(CASE WHEN lease_owner <> '' AND lease_until > $1 THEN 1 ELSE 0 END), 0), "
           "COALESCE(MIN(CASE WHEN retired = 0 THEN next_due END), 0) FROM proxies";
}

// Counts live rows per protocol, most first, with ties ordered by protocol name.
std::string_view stats_protocols() {
    return "SELECT protocol, COUNT(*) FROM proxies WHERE retired = 0 GROUP BY protocol "
           "ORDER BY COUNT(*) DESC, protocol";
}

} // namespace sql

} // namespace kestrova::pool
