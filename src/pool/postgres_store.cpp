/*
 * Implements the pool store on PostgreSQL through libpq. Connection wraps one server connection.
 * It sends every parameter as text, prepares repeated statements once per session, and sorts
 * server errors into a lost connection, a retryable conflict or a plain store error. Its
 * transaction() reconnects at BEGIN and reruns the work after a conflict. PostgresStore builds
 * each Store operation on that method and reads rows back through read_row and the text parsers.
 * Its constructor first checks and migrates the schema under an advisory lock.
 */
#include "pool/postgres_store.h"

#include "pool/schema.h"

#include <algorithm>
#include <charconv>
#include <libpq-fe.h>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace kestrova::pool {

namespace {

using Parameter = sql::Query::Parameter;
using Clock = std::chrono::steady_clock;

/// Held by every opener while it reads and migrates the schema, so two
/// hosts starting at once never both create the tables ("kestrova" in ASCII).
constexpr std::int64_t schema_lock = 0x6b657374726f7661;
/// A deadlock or serialization failure rolls the transaction back; it is
/// tried again this many times in all.
constexpr int conflict_attempts = 3;
/// Rows a listing fetches from its cursor at a time.
constexpr int list_batch = 1000;
/// write_parameters()' index of the history (a bytea).
constexpr std::size_t history_parameter = 9;

/// Bounds on a connection that the URL may override: connecting, a server
/// that stops answering (keepalives, unacknowledged data), UTF-8 texts.
constexpr const char* default_keywords[] = {
    "connect_timeout",  "keepalives_idle",  "keepalives_interval", "keepalives_count",
    "tcp_user_timeout", "application_name", "client_encoding"};
// Paired with default_keywords by index, so both arrays must keep the same length and order.
constexpr const char* default_values[] = {"10", "30", "10", "3", "30000", "kestrova", "UTF8"};

// Lets Result own a PGresult, clearing it whenever the unique_ptr lets go.
struct ResultFree {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

/// A deadlock or serialization failure: the transaction may be run again.
class Conflict : public StoreError {
public:
    using StoreError::StoreError;
};

/// libpq's messages span lines ("...failed: Connection refused\n\tIs the
/// server running ..."): one line for the user.
std::string one_line(std::string_view text) {
    // Each run of newlines, carriage returns, tabs or spaces becomes a single space, and leading
    // and trailing whitespace is dropped: "a\n\tb\n" gives "a b".
    std::string line;
    bool space = false;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
            // The flag is set only once something has been written, and acted on only before the
            // next printable character. This drops leading and trailing blanks.
            space = !line.empty();
            continue;
        }
        if (space)
            line += ' ';
        space = false;
        line += c;
    }
    return line;
}

// libpq gives a NULL field as an empty string, and from_chars leaves `value` untouched when it
// parses nothing. So NULL and non-numeric text both read as 0.
std::int64_t number_at(const PGresult* result, int row, int column) {
    const char* text = PQgetvalue(result, row, column);
    std::int64_t value = 0;
    std::from_chars(text, text + PQgetlength(result, row, column), value);
    return value;
}

// Like number_at: NULL or unparseable text gives 0.0.
double real_at(const PGresult* result, int row, int column) {
    const char* text = PQgetvalue(result, row, column);
    double value = 0;
    std::from_chars(text, text + PQgetlength(result, row, column), value);
    return value;
}

// Uses the field's reported length, not a terminating NUL.
std::string text_at(const PGresult* result, int row, int column) {
    return {PQgetvalue(result, row, column),
            static_cast<std::size_t>(PQgetlength(result, row, column))};
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/// A bytea as the server writes it in text ("\x0a1b..."), as bytes.
std::string bytes_at(const PGresult* result, int row, int column) {
    std::string text = text_at(result, row, column);
    std::string bytes;
    // Only the "\x" hex form is understood; anything else yields no bytes, and so an empty
    // history.
    if (!text.starts_with("\\x"))
        return bytes;
    // Decoding stops at the first pair that is not two hex digits, and an odd trailing digit is
    // ignored. For example, "\x0a1b" gives the bytes 0x0a and 0x1b.
    for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
        int high = hex_digit(text[i]), low = hex_digit(text[i + 1]);
        if (high < 0 || low < 0)
            break;
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

/// Bytes as a bytea parameter in text.
std::string bytea_text(std::string_view bytes) {
    // Each byte becomes two lower-case hex digits after "\x", so bytes 0x0a and 0xff give
    // "\x0aff". Empty input gives just "\x".
    static constexpr char digits[] = "0123456789abcdef";
    std::string text = "\\x";
    for (char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        text += digits[value >> 4];
        text += digits[value & 15];
    }
    return text;
}

// Integers are written in decimal, doubles in the shortest text that reads back as the same value,
// and strings as they are.
std::string parameter_text(const Parameter& value) {
    if (const auto* number = std::get_if<std::int64_t>(&value))
        return std::to_string(*number);
    if (const auto* real = std::get_if<double>(&value)) {
        char buffer[32];
        auto end = std::to_chars(buffer, buffer + sizeof buffer, *real).ptr;
        return std::string(buffer, end);
    }
    return std::get<std::string>(value);
}

// Columns are addressed by the schema's col_ indices, so the result must select the pool table's
// columns in that layout.
Row read_row(const PGresult* result, int at) {
    auto number = [&](int column) { return number_at(result, at, column); };
    auto text = [&](int column) { return text_at(result, at, column); };
    Row row;
    row.id = number(col_id);
    row.key.address = text(col_address);
    row.key.scheme = text(col_scheme);
    row.first_seen = number(col_first_seen);
    row.last_added = number(col_last_added);
    row.last_checked = number(col_last_checked);
    row.last_usable = number(col_last_usable);
    row.next_due = number(col_next_due);
    row.retired = number(col_retired);
    row.failing_since = number(col_failing_since);
    row.lease_owner = text(col_lease_owner);
    row.lease_until = number(col_lease_until);
    row.checks = number(col_checks);
    row.successes = number(col_successes);
    row.history = decode_history(bytes_at(result, at, col_history));
    row.uptime = real_at(result, at, col_uptime);
    row.latency_median = number(col_latency_median);
    row.latency_p95 = number(col_latency_p95);
    row.outcome = text(col_outcome);
    row.reason = text(col_reason);
    row.milliseconds = number(col_milliseconds);
    row.protocol = text(col_protocol);
    row.anonymity = text(col_anonymity);
    row.exit_address = text(col_exit_address);
    row.integrity = text(col_integrity);
    row.tls = text(col_tls);
    row.country = text(col_country);
    row.asn = text(col_asn);
    row.as_org = text(col_as_org);
    row.exit_differs = static_cast<int>(number(col_exit_differs));
    return row;
}

/// One libpq connection that connects again, on the next use, after it was
/// lost; statements that repeat are prepared once per connection.
class Connection {
public:
    // The URL is checked before connecting, so a malformed URL raises StoreError while an
    // unreachable server raises StoreUnavailable. where_ is the URL with its password taken out,
    // and it is what every message here shows.
    Connection(std::string url, const PostgresOptions& options)
        : url_(std::move(url)), where_(without_password(url_)), options_(options) {
        check_url();
        if (!try_connect())
            throw StoreUnavailable("cannot reach the pool " + where_ + ": " + last_error_);
    }
    ~Connection() { PQfinish(connection_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const std::string& where() const { return where_; }

    /// Runs `text` with `parameters`; throws on any failure.
    Result run(std::string_view text, std::span<const Parameter> parameters,
               std::string_view doing) {
        // Holds both the strings and the pointers into them, so it must outlive the PQexecParams
        // call.
        Texts texts(parameters);
        // The null type, length and format arrays send every parameter as text and let the server
        // infer its type. Result format 0 asks for text results, which the parsers above expect.
        Result result(PQexecParams(connection_, std::string(text).c_str(), texts.count(), nullptr,
                                   texts.values(), nullptr, nullptr, 0));
        return checked(std::move(result), doing);
    }
    Result run(std::string_view text, std::string_view doing) { return run(text, {}, doing); }

    /// As run(), for a statement run many times: prepared once.
    Result run_prepared(std::string_view text, std::span<const Parameter> parameters,
                        std::string_view doing) {
        // Prepares the statement on first use before building the parameters, so a failed prepare
        // raises its error without sending anything else.
        const std::string& name = prepared(text, doing);
        Texts texts(parameters);
        Result result(PQexecPrepared(connection_, name.c_str(), texts.count(), texts.values(),
                                     nullptr, nullptr, 0));
        return checked(std::move(result), doing);
    }

    /// Runs `body` between `begin` and COMMIT, connecting again first if the
    /// connection was lost; a deadlock runs it again. Rolls back whatever
    /// leaves it by an exception.
    template <typename Body>
    auto transaction(std::string_view doing, Body&& body, std::string_view begin = "BEGIN") {
        // COMMIT sits inside the try block, so a conflict reported at commit is retried too. After
        // conflict_attempts tries, the conflict is rethrown as a plain StoreError.
        for (int attempt = 1;; ++attempt) {
            begin_transaction(begin, doing);
            try {
                // Lets the same loop serve bodies that return nothing and bodies whose value must
                // be returned after COMMIT.
                if constexpr (std::is_void_v<decltype(body())>) {
                    body();
                    run("COMMIT", doing);
                    return;
                } else {
                    auto result = body();
                    run("COMMIT", doing);
                    return result;
                }
            } catch (const Conflict& conflict) {
                roll_back();
                if (attempt >= conflict_attempts)
                    throw StoreError(conflict.what());
            } catch (...) {
                roll_back();
                throw;
            }
        }
    }

private:
    /// Parameters as the texts libpq takes.
    class Texts {
    public:
        explicit Texts(std::span<const Parameter> parameters) {
            for (const Parameter& parameter : parameters)
                texts_.push_back(parameter_text(parameter));
            // The pointers are collected only after texts_ stops growing, because growing the
            // vector can move short strings' buffers.
            for (const std::string& text : texts_)
                pointers_.push_back(text.c_str());
        }
        int count() const { return static_cast<int>(pointers_.size()); }
        // libpq takes a null array when there are no parameters.
        const char* const* values() const { return pointers_.empty() ? nullptr : pointers_.data(); }

    private:
        std::vector<std::string> texts_;
        std::vector<const char*> pointers_;
    };

    // Parses the URL without connecting. libpq leaves `error` null when it runs out of memory,
    // which the message below covers.
    void check_url() const {
        char* error = nullptr;
        PQconninfoOption* options = PQconninfoParse(url_.c_str(), &error);
        if (options) {
            PQconninfoFree(options);
            return;
        }
        std::string why = error ? one_line(error) : "out of memory";
        PQfreemem(error);
        throw StoreError(where_ + " is no PostgreSQL URL: " + why);
    }

    bool try_connect() {
        // Drops any earlier connection along with its prepared statement names, since prepared
        // statements live only as long as the server session that made them.
        PQfinish(std::exchange(connection_, nullptr));
        prepared_.clear();
        std::vector<const char*> keywords(std::begin(default_keywords), std::end(default_keywords));
        std::vector<const char*> values(std::begin(default_values), std::end(default_values));
        // The URL comes last, so what it says wins over the defaults.
        keywords.insert(keywords.end(), {"dbname", nullptr});
        values.insert(values.end(), {url_.c_str(), nullptr});
        // Passing the URL as dbname with expand_dbname set (the 1) makes libpq read it as a full
        // connection string. Both arrays end in nullptr, as PQconnectdbParams requires.
        connection_ = PQconnectdbParams(keywords.data(), values.data(), 1);
        if (connection_ && PQstatus(connection_) == CONNECTION_OK) {
            lost_ = false;
            return true;
        }
        // PQconnectdbParams returns null only when it cannot allocate; otherwise the failed
        // connection carries its own message.
        last_error_ = connection_ ? one_line(PQerrorMessage(connection_)) : "out of memory";
        lost_ = true;
        return false;
    }

    /// A connection that was lost while idle (a server restarted between two
    /// operations) fails at BEGIN, before anything was done: connecting again
    /// and beginning once more is safe.
    void begin_transaction(std::string_view begin, std::string_view doing) {
        ensure_connected();
        try {
            // If BEGIN itself finds the connection gone, the code reconnects once and sends BEGIN
            // again. A second failure propagates to the caller.
            run(begin, doing);
        } catch (const StoreUnavailable&) {
            ensure_connected();
            run(begin, doing);
        }
    }

    /// After a lost connection: connects again, trying for reconnect_wait.
    void ensure_connected() {
        // lost_ is set by fail() or a failed connect. PQstatus also catches a connection that
        // libpq already knows is broken.
        if (!lost_ && PQstatus(connection_) == CONNECTION_OK)
            return;
        const auto until = Clock::now() + options_.reconnect_wait;
        auto pause = std::chrono::milliseconds(100);
        // Worked example, with a 3 s reconnect_wait and instant failures: attempts at 0, 100, 300,
        // 700 and 1500 ms, then 1500 + 1600 passes the limit and it throws. After five waits,
        // pauses stay at 2 s.
        while (!try_connect()) {
            if (Clock::now() + pause > until)
                throw StoreUnavailable("cannot reach the pool " + where_ + ": " + last_error_);
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(2000));
        }
    }

    // Skipped when the connection is lost, since nothing can be sent, or idle, when no transaction
    // is open (for example after BEGIN failed). The result is discarded so that a failed ROLLBACK
    // cannot replace the exception already on its way.
    void roll_back() {
        if (!lost_ && PQtransactionStatus(connection_) != PQTRANS_IDLE)
            PQclear(PQexec(connection_, "ROLLBACK"));
    }

    const std::string& prepared(std::string_view text, std::string_view doing) {
        auto found = prepared_.find(std::string(text));
        if (found != prepared_.end())
            return found->second;
        // Names run kestrova_1, kestrova_2, and so on, in order of first use. A reconnect clears
        // the map, so the numbering restarts on the new session.
        std::string name = "kestrova_" + std::to_string(prepared_.size() + 1);
        checked(Result(PQprepare(connection_, name.c_str(), std::string(text).c_str(), 0, nullptr)),
                doing);
        return prepared_.emplace(std::string(text), std::move(name)).first->second;
    }

    Result checked(Result result, std::string_view doing) {
        // A null result (no memory, or no connection) is handled as a fatal error.
        const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
            return result;
        fail(result.get(), doing);
    }

    [[noreturn]] void fail(const PGresult* result, std::string_view doing) {
        const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
        const std::string code = state ? state : "";
        const char* primary =
            result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
        // Prefers the result's primary message and falls back on the connection's error message.
        const std::string message = one_line(primary ? primary : PQerrorMessage(connection_));
        // Class 08 is the connection; 57P01-03 a server shutting down or
        // starting up, which closes the connection.
        if (PQstatus(connection_) != CONNECTION_OK || code.starts_with("08") ||
            code.starts_with("57P")) {
            // A lost connection wins over every SQLSTATE test below it, and ensure_connected()
            // reconnects on the next transaction.
            lost_ = true;
            throw StoreUnavailable("lost the connection to the pool " + where_ + " while " +
                                   std::string(doing) + ": " + message +
                                   " (what was written before stays)");
        }
        // 40001 (serialization failure) and 40P01 (deadlock) are the SQLSTATEs that transaction()
        // retries.
        if (code == "40001" || code == "40P01")
            throw Conflict("the pool " + where_ + ": " + std::string(doing) + ": " + message);
        // 53100 is the SQLSTATE for a full disk on the server.
        if (code == "53100")
            throw StoreError("the database server's disk is full: cannot write the pool " + where_ +
                             " (what was written before stays)");
        throw StoreError("the pool " + where_ + ": " + std::string(doing) + ": " + message);
    }

    std::string url_;
    std::string where_;
    PostgresOptions options_;
    PGconn* connection_ = nullptr;
    bool lost_ = false;
    std::string last_error_;
    std::unordered_map<std::string, std::string> prepared_;
};

// PQcmdTuples gives the count as text, and as an empty string for commands that report none, which
// parses as 0.
std::size_t affected(const Result& result) {
    const char* count = PQcmdTuples(result.get());
    std::size_t value = 0;
    std::from_chars(count, count + std::char_traits<char>::length(count), value);
    return value;
}

class PostgresStore final : public Store {
public:
    // Either connects and checks or migrates the schema, or throws, so a constructed store always
    // has a prepared schema behind it.
    PostgresStore(const std::string& url, bool create, const PostgresOptions& options)
        : connection_(url, options) {
        prepare(create);
    }

    std::string where() const override { return connection_.where(); }

    // All keys go in one transaction, so a failure partway through adds none of them.
    AddCounts add(std::span<const Key> keys, Seconds now) override {
        return connection_.transaction("adding addresses", [&] {
            AddCounts counts;
            for (const Key& key : keys) {
                // The same parameters (address, scheme, now) serve both the insert and the merge.
                const Parameter parameters[] = {key.address, key.scheme, now};
                if (affected(connection_.run_prepared(sql::insert_new(), parameters,
                                                      "adding addresses")) > 0) {
                    ++counts.added;
                    continue;
                }
                // Reached when insert_new affected no row, meaning the key already exists, so it
                // is merged into that row instead.
                connection_.run_prepared(sql::merge_known(), parameters, "merging addresses");
                ++counts.merged;
            }
            return counts;
        });
    }

    std::vector<Row> lease(const std::string& owner, std::size_t most, Seconds now,
                           Seconds lease_for) override {
        // Returns without touching the database when nothing may be leased.
        if (most == 0)
            return {};
        std::vector<Row> rows = connection_.transaction("leasing due rows", [&] {
            // In order: the lease holder, the lease's end, the current time, and the row limit.
            const Parameter parameters[] = {owner, now + lease_for, now,
                                            static_cast<std::int64_t>(most)};
            Result result = connection_.run_prepared(sql::lease(Dialect::postgresql), parameters,
                                                     "leasing due rows");
            std::vector<Row> leased;
            for (int i = 0; i < PQntuples(result.get()); ++i)
                leased.push_back(read_row(result.get(), i));
            return leased;
        });
        // RETURNING keeps no order.
        std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
            // Earliest due first, with ties broken by id, so callers see a stable order.
            return a.next_due != b.next_due ? a.next_due < b.next_due : a.id < b.id;
        });
        return rows;
    }

    void give_back(const std::string& owner, std::span<const std::int64_t> ids) override {
        connection_.transaction("giving leases back", [&] {
            // An empty id list gives back every lease held by `owner`.
            if (ids.empty()) {
                const Parameter parameters[] = {owner};
                connection_.run(sql::give_back_all(), parameters, "giving leases back");
                return;
            }
            for (std::int64_t id : ids) {
                const Parameter parameters[] = {owner, id};
                connection_.run_prepared(sql::give_back_one(), parameters, "giving leases back");
            }
        });
    }

    void make_due(std::span<const std::int64_t> ids, Seconds now) override {
        connection_.transaction("marking rows due", [&] {
            for (std::int64_t id : ids) {
                const Parameter parameters[] = {id, now};
                connection_.run_prepared(sql::make_due(), parameters, "marking rows due");
            }
        });
    }

    // Sums the rows each statement affected, so the result can be less than rows.size() when a
    // statement matches no row.
    std::size_t write_results(const std::string& owner, std::span<const Row> rows) override {
        return connection_.transaction("writing results", [&] {
            std::size_t written = 0;
            for (const Row& row : rows) {
                std::vector<Parameter> parameters = sql::write_parameters(row, owner);
                // The history leaves write_parameters as raw bytes and is sent as bytea hex text,
                // since every parameter goes as text.
                parameters[history_parameter] =
                    bytea_text(std::get<std::string>(parameters[history_parameter]));
                written += affected(
                    connection_.run_prepared(sql::write_result(), parameters, "writing results"));
            }
            return written;
        });
    }

    std::optional<Seconds> next_due(Seconds now) override {
        const Parameter parameters[] = {now};
        // Run inside transaction() so it reconnects and retries like the writing operations.
        Result due = connection_.transaction("finding the next row due", [&] {
            return connection_.run(sql::next_due(), parameters, "finding the next row due");
        });
        // MIN over no rows is NULL.
        if (PQntuples(due.get()) != 1 || PQgetisnull(due.get(), 0, 0))
            return std::nullopt;
        return number_at(due.get(), 0, 0);
    }

    /// Through a cursor, so a large pool never sits whole in memory.
    void list(const ListQuery& query, const std::function<bool(const Row&)>& each) override {
        const sql::Query text = sql::list(query);
        connection_.transaction(
            "listing",
            [&] {
                // The cursor lives only inside this read-only transaction and closes at its
                // COMMIT, including when `each` stops the listing early.
                connection_.run("DECLARE pool_rows NO SCROLL CURSOR FOR " + text.text,
                                text.parameters, "listing");
                const std::string fetch = "FETCH " + std::to_string(list_batch) + " FROM pool_rows";
                for (;;) {
                    Result batch = connection_.run(fetch, "listing");
                    const int count = PQntuples(batch.get());
                    for (int i = 0; i < count; ++i)
                        if (!each(read_row(batch.get(), i)))
                            return;
                    // A short batch means the cursor is exhausted. For example, 2500 rows are
                    // fetched as 1000, 1000 and 500; with exactly 2000, a third fetch returns 0
                    // rows and ends the loop.
                    if (count < list_batch)
                        return;
                }
            },
            "BEGIN READ ONLY");
    }

    Stats stats(Seconds now) override {
        // Repeatable read makes both counting queries see the same snapshot, so the totals and the
        // per-protocol counts agree.
        return connection_.transaction(
            "counting", [&] { return read_stats(now); },
            "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    }

    std::size_t remove(std::span<const Key> keys) override {
        return connection_.transaction("removing addresses", [&] {
            std::size_t removed = 0;
            for (const Key& key : keys) {
                const Parameter parameters[] = {key.address, key.scheme};
                removed += affected(
                    connection_.run_prepared(sql::remove_key(), parameters, "removing addresses"));
            }
            return removed;
        });
    }

    std::size_t remove_retired() override {
        return connection_.transaction("removing retired rows", [&] {
            return affected(connection_.run(sql::remove_retired(), "removing retired rows"));
        });
    }

    std::size_t retire(Seconds now, Seconds retire_after) override {
        return connection_.transaction("retiring rows", [&] {
            const Parameter parameters[] = {now, now - retire_after};
            return affected(connection_.run(sql::retire(), parameters, "retiring rows"));
        });
    }

    /// Checkers share the database; the leases keep them apart.
    std::unique_ptr<CheckerClaim> claim_checker(std::chrono::milliseconds) override {
        // Returns a claim that holds nothing, whatever wait is asked for.
        return std::make_unique<CheckerClaim>();
    }

private:
    Stats read_stats(Seconds now) {
        Stats stats;
        const Parameter parameters[] = {now};
        Result counts = connection_.run(sql::stats_counts(), parameters, "counting");
        if (PQntuples(counts.get()) == 1) {
            // This order must match the column order of sql::stats_counts(). If that query does
            // not return exactly one row, every count stays 0.
            std::int64_t* fields[] = {&stats.rows,          &stats.live,    &stats.retired,
                                      &stats.never_checked, &stats.usable,  &stats.unusable,
                                      &stats.untested,      &stats.due_now, &stats.leased,
                                      &stats.next_due};
            for (int i = 0; i < static_cast<int>(std::size(fields)); ++i)
                *fields[i] = number_at(counts.get(), 0, i);
        }
        Result protocols = connection_.run(sql::stats_protocols(), "counting");
        for (int i = 0; i < PQntuples(protocols.get()); ++i)
            stats.protocols.emplace_back(text_at(protocols.get(), i, 0),
                                         number_at(protocols.get(), i, 1));
        return stats;
    }

    /// Tells a pool from any other database, refuses a newer one, and
    /// migrates an older or empty one: all under the schema lock.
    void prepare(bool create) {
        connection_.transaction("preparing the pool", [&] {
            const Parameter lock[] = {schema_lock};
            // The transaction-level advisory lock is released at COMMIT or ROLLBACK, so a failed
            // preparation never leaves it held.
            connection_.run("SELECT pg_advisory_xact_lock($1)", lock, "preparing the pool");
            Result tables = connection_.run(
                "SELECT table_name FROM information_schema.tables WHERE table_schema = "
                "current_schema() ORDER BY table_name",
                "reading its tables");
            std::vector<std::string> names;
            for (int i = 0; i < PQntuples(tables.get()); ++i)
                names.push_back(text_at(tables.get(), i, 0));
            int found = 0;
            // Three cases: a pool_meta table means check its marks; other tables but no pool_meta
            // means refuse; no tables at all means refuse unless `create` is set.
            if (std::find(names.begin(), names.end(), "pool_meta") != names.end())
                found = check_marks();
            else if (!names.empty())
                throw StoreError(where() +
                                 " is not a Kestrova pool (a PostgreSQL database with other "
                                 "tables, such as \"" +
                                 names.front() +
                                 "\"; give the pool a database or a schema of its own)");
            else if (!create)
                throw StoreError("there is no pool in " + where() + " (pool add makes one)");
            // An empty database leaves found at 0, so every migration runs.
            migrate(found);
        });
    }

    std::string meta(const std::string& name) {
        const Parameter parameters[] = {name};
        Result value = connection_.run(sql::meta_value(), parameters, "reading the pool's marks");
        // Gives an empty string when no row has that name.
        return PQntuples(value.get()) == 1 ? text_at(value.get(), 0, 0) : std::string();
    }

    /// The schema of a database that says it is a pool.
    int check_marks() {
        if (meta("application") != application_mark)
            throw StoreError(where() + " is not a Kestrova pool (its pool_meta does not say so)");
        const std::string found = meta("schema");
        // A pool whose meta has no schema mark is treated as schema 0, so every migration runs.
        if (found.empty())
            return 0;
        if (std::string problem = schema_problem(found, where()); !problem.empty())
            throw StoreError(problem);
        // Runs only after schema_problem accepted the text.
        return std::stoi(found);
    }

    void migrate(int found) {
        for (const Migration& migration : migrations()) {
            // Runs each migration above `found` in order. Inside the preparing transaction, a
            // failing statement rolls back everything, so the schema stays as it was.
            if (migration.number <= found)
                continue;
            for (const std::string& statement : statements_of(migration, Dialect::postgresql))
                connection_.run(statement, "migrating the pool");
            // The number is recorded after each migration, sent as text.
            const Parameter number[] = {std::to_string(migration.number)};
            connection_.run(sql::set_schema(), number, "migrating the pool");
        }
    }

    Connection connection_;
};

} // namespace

// Matches only these two lower-case scheme prefixes.
bool is_postgres_url(std::string_view where) {
    return where.starts_with("postgresql://") || where.starts_with("postgres://");
}

std::string without_password(std::string_view url) {
    std::string text(url);
    const std::size_t scheme = text.find("://");
    if (scheme != std::string::npos) {
        const std::size_t start = scheme + 3;
        const std::size_t end = std::min(text.find_first_of("/?", start), text.size());
        const std::size_t at = text.rfind('@', end);
        if (at != std::string::npos && at >= start) {
            const std::size_t colon = text.find(':', start);
            if (colon < at)
                text.erase(colon, at - colon);
        }
    }
    // A password may come as a query parameter too.
    for (std::size_t at = text.find("password="); at != std::string::npos;
         at = text.find("password=", at + 1)) {
        // Only a parameter that starts right after '?' or '&' counts, so "xpassword=" is left as
        // it is.
        if (at == 0 || (text[at - 1] != '?' && text[at - 1] != '&'))
            continue;
        const std::size_t end = std::min(text.find('&', at), text.size());
        // The value is replaced up to the next '&' or the end: "?sslmode=require&password=x"
        // becomes "?sslmode=require&password=...".
        text.replace(at, end - at, "password=...");
    }
    return text;
}

std::unique_ptr<Store> open_postgres_store(const std::string& url, bool create,
                                           const PostgresOptions& options) {
    // Connects and prepares the schema while constructing, so any failure shows up here as a
    // StoreError or StoreUnavailable.
    return std::make_unique<PostgresStore>(url, create, options);
}

} // namespace kestrova::pool
