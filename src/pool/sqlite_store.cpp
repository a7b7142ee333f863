/*
 * Implements Store over one SQLite file. Connection owns the handle and turns SQLite error codes
 * into StoreError messages; Statement prepares the shared SQL of schema.h with its $N rewritten as
 * ?N, binds parameters and reads columns; Transaction wraps each write in BEGIN IMMEDIATE ...
 * COMMIT. SqliteStore's constructor runs prepare(), which checks that the file is a pool or empty,
 * sets the journal and sync modes and migrates, before any other call. Each write method declares
 * its Transaction before its Statements, so the Statements are finalized before the Transaction's
 * destructor runs. claim_checker adds a file lock beside the database so one checker at a time
 * works on it.
 */
#include "pool/sqlite_store.h"

#include "pool/schema.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sqlite3.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace kestrova::pool {

namespace {

// Owns one sqlite3 handle and its path; Statements and Transactions keep a reference to it, so it
// must outlive them.
class Connection {
public:
    Connection(const std::string& path, bool create) : path_(path) {
        // NOMUTEX turns off SQLite's own locking on this handle, so the connection must be used by
        // one thread at a time. CREATE is added only with `create`, so opening a missing file
        // otherwise fails here.
        int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
        int status = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
        if (status != SQLITE_OK) {
            // sqlite3_open_v2 can fail and still hand back a handle carrying the message; without
            // one, the status code's generic text is used. The handle is closed either way before
            // throwing.
            std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(status);
            sqlite3_close(db_);
            db_ = nullptr;
            throw StoreError("cannot open the pool " + path + ": " + why);
        }
        // With extended codes on, statuses carry detail in their upper bits, which fail() masks
        // off to reach the primary code.
        sqlite3_extended_result_codes(db_, 1);
        // A writer that finds the database locked retries for sqlite_busy_wait (5000 ms) before
        // failing with SQLITE_BUSY.
        sqlite3_busy_timeout(db_, static_cast<int>(sqlite_busy_wait.count()));
    }
    ~Connection() { sqlite3_close_v2(db_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* get() const { return db_; }
    const std::string& path() const { return path_; }

    /// The error of the last call, for the user.
    [[noreturn]] void fail(int status, std::string_view doing) const {
        // Keeps the low byte of an extended code, so SQLITE_BUSY_SNAPSHOT (517) becomes
        // SQLITE_BUSY (5) and gets the locked message. With the 5000 ms wait, that message says "5
        // s".
        const int primary = status & 0xFF;
        std::string message;
        if (primary == SQLITE_NOTADB)
            message = path_ + " is not a Kestrova pool (not an SQLite database)";
        else if (primary == SQLITE_FULL)
            message = "the disk is full: cannot write the pool " + path_ +
                      " (what was written before stays)";
        else if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
            message = "the pool " + path_ + " stayed locked by another process for " +
                      std::to_string(sqlite_busy_wait.count() / 1000) + " s while " +
                      std::string(doing);
        else if (primary == SQLITE_READONLY)
            message = "cannot write the pool " + path_ + ": " + sqlite3_errmsg(db_);
        else if (primary == SQLITE_CORRUPT)
            message = "the pool " + path_ + " is damaged: " + sqlite3_errmsg(db_);
        else
            message = "the pool " + path_ + ": " + std::string(doing) + ": " + sqlite3_errmsg(db_);
        throw StoreError(message);
    }

    void exec(std::string_view text, std::string_view doing) {
        int status = sqlite3_exec(db_, std::string(text).c_str(), nullptr, nullptr, nullptr);
        if (status != SQLITE_OK)
            fail(status, doing);
    }

private:
    std::string path_;
    sqlite3* db_ = nullptr;
};

// One prepared statement tied to a Connection and to the `doing` phrase used in its error
// messages. Use follows reset(), bind, then step() until it returns false.
class Statement {
public:
    Statement(Connection& connection, std::string_view text, std::string_view doing)
        : connection_(connection), doing_(doing) {
        // The shared SQL numbers its parameters $1, $2 ...; here they become ?1, ?2 ..., so bind
        // index N reaches $N.
        const std::string numbered = sqlite_parameters(text);
        int status =
            sqlite3_prepare_v3(connection.get(), numbered.data(), static_cast<int>(numbered.size()),
                               SQLITE_PREPARE_PERSISTENT, &statement_, nullptr);
        if (status != SQLITE_OK)
            connection.fail(status, doing);
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // `index` counts from 1. The variant picks the binding: int64, double, or text.
    // SQLITE_TRANSIENT makes SQLite copy the text, so `value` may go away before step().
    Statement& bind(int index, const sql::Query::Parameter& value) {
        int status = SQLITE_OK;
        if (const auto* number = std::get_if<std::int64_t>(&value))
            status = sqlite3_bind_int64(statement_, index, *number);
        else if (const auto* real = std::get_if<double>(&value))
            status = sqlite3_bind_double(statement_, index, *real);
        else {
            const std::string& text = std::get<std::string>(value);
            status = sqlite3_bind_text(statement_, index, text.data(),
                                       static_cast<int>(text.size()), SQLITE_TRANSIENT);
        }
        if (status != SQLITE_OK)
            connection_.fail(status, doing_);
        return *this;
    }
    Statement& bind_all(std::span<const sql::Query::Parameter> values) {
        // values[0] goes to ?1, values[1] to ?2, and so on, matching Query's order with $1 first.
        for (std::size_t i = 0; i < values.size(); ++i)
            bind(static_cast<int>(i + 1), values[i]);
        return *this;
    }
    /// Binds the history blob as a blob, not text.
    Statement& bind_blob(int index, const std::string& bytes) {
        int status = sqlite3_bind_blob(statement_, index, bytes.data(),
                                       static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        if (status != SQLITE_OK)
            connection_.fail(status, doing_);
        return *this;
    }
    /// Whether a row came.
    bool step() {
        // Returns true for each result row and false once the statement is done. Any other status
        // resets the statement and throws through fail(), so callers see only rows or the end.
        int status = sqlite3_step(statement_);
        if (status == SQLITE_ROW)
            return true;
        if (status == SQLITE_DONE)
            return false;
        sqlite3_reset(statement_);
        connection_.fail(status, doing_);
    }
    // Both are needed before reuse in a loop: reset rewinds the statement, and clear_bindings sets
    // every parameter back to NULL, so nothing from the previous key carries over.
    void reset() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    std::int64_t number(int column) const { return sqlite3_column_int64(statement_, column); }
    bool null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    double real(int column) const { return sqlite3_column_double(statement_, column); }
    // Reads through sqlite3_column_blob, so TEXT and BLOB columns both arrive as raw bytes,
    // embedded zero bytes included. A NULL or empty value gives an empty string.
    std::string text(int column) const {
        const auto* bytes = sqlite3_column_blob(statement_, column);
        int size = sqlite3_column_bytes(statement_, column);
        return bytes ? std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size))
                     : std::string();
    }
    // Counts the rows changed by the last statement completed on the whole connection, so it must
    // be read right after this statement's step().
    int changes() const { return sqlite3_changes(connection_.get()); }

private:
    Connection& connection_;
    std::string doing_;
    sqlite3_stmt* statement_ = nullptr;
};

// Expects the columns in row_columns() order, as the RowColumn positions number them. The history
// bytes are turned back into verdicts by decode_history, and exit_differs (-1, 0 or 1) is narrowed
// to int.
Row read_row(const Statement& statement) {
    Row row;
    row.id = statement.number(col_id);
    row.key.address = statement.text(col_address);
    row.key.scheme = statement.text(col_scheme);
    row.first_seen = statement.number(col_first_seen);
    row.last_added = statement.number(col_last_added);
    row.last_checked = statement.number(col_last_checked);
    row.last_usable = statement.number(col_last_usable);
    row.next_due = statement.number(col_next_due);
    row.retired = statement.number(col_retired);
    row.failing_since = statement.number(col_failing_since);
    row.lease_owner = statement.text(col_lease_owner);
    row.lease_until = statement.number(col_lease_until);
    row.checks = statement.number(col_checks);
    row.successes = statement.number(col_successes);
    row.history = decode_history(statement.text(col_history));
    row.uptime = statement.real(col_uptime);
    row.latency_median = statement.number(col_latency_median);
    row.latency_p95 = statement.number(col_latency_p95);
    row.outcome = statement.text(col_outcome);
    row.reason = statement.text(col_reason);
    row.milliseconds = statement.number(col_milliseconds);
    row.protocol = statement.text(col_protocol);
    row.anonymity = statement.text(col_anonymity);
    row.exit_address = statement.text(col_exit_address);
    row.integrity = statement.text(col_integrity);
    row.tls = statement.text(col_tls);
    row.country = statement.text(col_country);
    row.asn = statement.text(col_asn);
    row.as_org = statement.text(col_as_org);
    row.exit_differs = static_cast<int>(statement.number(col_exit_differs));
    return row;
}

/// BEGIN IMMEDIATE (the write lock at once, waiting up to the busy
/// time-out) ... COMMIT, or ROLLBACK when left by an exception.
class Transaction {
public:
    Transaction(Connection& connection, std::string_view doing) : connection_(connection) {
        connection.exec("BEGIN IMMEDIATE", doing);
    }
    // Errors from ROLLBACK are ignored here because a destructor must not throw. It runs when an
    // exception leaves the scope, or when commit() itself threw, since done_ is then still false.
    ~Transaction() {
        if (!done_)
            sqlite3_exec(connection_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit(std::string_view doing) {
        connection_.exec("COMMIT", doing);
        done_ = true;
    }

private:
    Connection& connection_;
    bool done_ = false;
};

// Holds the descriptor that carries the checker's flock; closing it in the destructor releases the
// lock.
class FileClaim final : public CheckerClaim {
public:
    explicit FileClaim(int fd) : fd_(fd) {}
    ~FileClaim() override { ::close(fd_); }

private:
    int fd_;
};

class SqliteStore final : public Store {
public:
    // The connection is opened first, then prepare() runs, so a file that is not a pool or has a
    // newer schema throws before the store exists.
    SqliteStore(const std::string& path, bool create) : connection_(path, create) { prepare(); }

    std::string where() const override { return connection_.path(); }

    AddCounts add(std::span<const Key> keys, Seconds now) override {
        AddCounts counts;
        Transaction transaction(connection_, "adding addresses");
        Statement insert(connection_, sql::insert_new(), "adding addresses");
        Statement merge(connection_, sql::merge_known(), "merging addresses");
        // The INSERT adds nothing for a known key, and changes() then reads 0, so the key goes to
        // the merge. A key given twice in `keys` counts once as added and once as merged. An empty
        // span still commits an empty transaction and returns zeros.
        for (const Key& key : keys) {
            insert.reset();
            insert.bind(1, key.address).bind(2, key.scheme).bind(3, now);
            insert.step();
            if (insert.changes() > 0) {
                ++counts.added;
                continue;
            }
            merge.reset();
            merge.bind(1, key.address).bind(2, key.scheme).bind(3, now);
            merge.step();
            ++counts.merged;
        }
        transaction.commit("adding addresses");
        return counts;
    }

    std::vector<Row> lease(const std::string& owner, std::size_t most, Seconds now,
                           Seconds lease_for) override {
        std::vector<Row> rows;
        Transaction transaction(connection_, "leasing due rows");
        Statement statement(connection_, sql::lease(Dialect::sqlite), "leasing due rows");
        statement.bind(1, owner)
            .bind(2, now + lease_for)
            .bind(3, now)
            .bind(4, static_cast<std::int64_t>(most));
        // Every returned row is leased by the time the loop ends; all of them are committed
        // together.
        while (statement.step())
            rows.push_back(read_row(statement));
        statement.reset();
        transaction.commit("leasing due rows");
        // SQL gives no order to the leased rows, so they are sorted here to give the longest due
        // first, with ties broken by id. For next_due values 0, 0, 1200 and ids 7, 3, 2, the order
        // is id 3, id 7, id 2; never-checked rows, with next_due 0, come first.
        std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
            return a.next_due != b.next_due ? a.next_due < b.next_due : a.id < b.id;
        });
        return rows;
    }

    void give_back(const std::string& owner, std::span<const std::int64_t> ids) override {
        Transaction transaction(connection_, "giving leases back");
        // An empty `ids` frees every lease `owner` holds rather than none, as Store::give_back
        // documents.
        if (ids.empty()) {
            Statement all(connection_, sql::give_back_all(), "giving leases back");
            all.bind(1, owner);
            all.step();
        } else {
            Statement one(connection_, sql::give_back_one(), "giving leases back");
            for (std::int64_t id : ids) {
                one.reset();
                one.bind(1, owner).bind(2, id);
                one.step();
            }
        }
        transaction.commit("giving leases back");
    }

    void make_due(std::span<const std::int64_t> ids, Seconds now) override {
        Transaction transaction(connection_, "marking rows due");
        Statement statement(connection_, sql::make_due(), "marking rows due");
        for (std::int64_t id : ids) {
            statement.reset();
            statement.bind(1, id).bind(2, now);
            statement.step();
        }
        transaction.commit("marking rows due");
    }

    std::size_t write_results(const std::string& owner, std::span<const Row> rows) override {
        std::size_t written = 0;
        Transaction transaction(connection_, "writing results");
        Statement write(connection_, sql::write_result(), "writing results");
        for (const Row& row : rows) {
            write.reset();
            std::vector<sql::Query::Parameter> parameters = sql::write_parameters(row, owner);
            write.bind_all(parameters);
            // bind_all has already bound parameter 10 ($10, parameters[9]) as text; it is bound
            // again here as a blob, so the BLOB column receives bytes.
            write.bind_blob(10, std::get<std::string>(parameters[9]));
            write.step();
            // Sums changes(), so a row the statement left untouched, one whose lease `owner` no
            // longer holds, adds nothing to the count.
            written += static_cast<std::size_t>(write.changes());
        }
        transaction.commit("writing results");
        return written;
    }

    std::optional<Seconds> next_due(Seconds now) override {
        Statement statement(connection_, sql::next_due(), "finding the next row due");
        statement.bind(1, now);
        // The query always yields one row, holding NULL when no live row qualifies; either that or
        // no row at all gives nullopt. Zero is a real answer: a row never checked.
        if (!statement.step() || statement.null(0))
            return std::nullopt;
        return statement.number(0);
    }

    void list(const ListQuery& query, const std::function<bool(const Row&)>& each) override {
        sql::Query text = sql::list(query);
        Statement statement(connection_, text.text, "listing");
        statement.bind_all(text.parameters);
        while (statement.step())
            if (!each(read_row(statement)))
                break;
    }

    Stats stats(Seconds now) override {
        Stats stats;
        Statement counts(connection_, sql::stats_counts(), "counting");
        counts.bind(1, now);
        // With no result row, every count stays 0 as Stats initializes it.
        if (counts.step()) {
            stats.rows = counts.number(0);
            stats.live = counts.number(1);
            stats.retired = counts.number(2);
            stats.never_checked = counts.number(3);
            stats.usable = counts.number(4);
            stats.unusable = counts.number(5);
            stats.untested = counts.number(6);
            stats.due_now = counts.number(7);
            stats.leased = counts.number(8);
            stats.next_due = counts.number(9);
        }
        Statement protocols(connection_, sql::stats_protocols(), "counting");
        while (protocols.step())
            stats.protocols.emplace_back(protocols.text(0), protocols.number(1));
        return stats;
    }

    std::size_t remove(std::span<const Key> keys) override {
        std::size_t removed = 0;
        Transaction transaction(connection_, "removing addresses");
        Statement statement(connection_, sql::remove_key(), "removing addresses");
        for (const Key& key : keys) {
            statement.reset();
            statement.bind(1, key.address).bind(2, key.scheme);
            statement.step();
            removed += static_cast<std::size_t>(statement.changes());
        }
        transaction.commit("removing addresses");
        return removed;
    }

    std::size_t remove_retired() override {
        Transaction transaction(connection_, "removing retired rows");
        Statement statement(connection_, sql::remove_retired(), "removing retired rows");
        statement.step();
        std::size_t removed = static_cast<std::size_t>(statement.changes());
        transaction.commit("removing retired rows");
        return removed;
    }

    std::size_t retire(Seconds now, Seconds retire_after) override {
        Transaction transaction(connection_, "retiring rows");
        Statement statement(connection_, sql::retire(), "retiring rows");
        // The cutoff is passed in already computed: for now = 1000000 and retire_after = 86400,
        // rows failing since before 913600 are retired.
        statement.bind(1, now).bind(2, now - retire_after);
        statement.step();
        std::size_t retired = static_cast<std::size_t>(statement.changes());
        transaction.commit("retiring rows");
        return retired;
    }

    std::unique_ptr<CheckerClaim> claim_checker(std::chrono::milliseconds wait) override {
        // The lock file sits beside the pool, "PATH-checker", and is created if missing. The pool
        // file itself is not locked, so readers go on.
        const std::string lock_path = connection_.path() + "-checker";
        int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            throw StoreError("cannot open " + lock_path + ": " + std::strerror(errno));
        const auto until = std::chrono::steady_clock::now() + wait;
        // Tries a non-blocking exclusive flock every 50 ms. EINTR counts as a retry and any error
        // other than EWOULDBLOCK throws. With `wait` 0, the first failed try already reaches
        // `until` and throws the "another pool check" message.
        for (;;) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
                break;
            if (errno != EWOULDBLOCK && errno != EINTR) {
                int error = errno;
                ::close(fd);
                throw StoreError("cannot lock " + lock_path + ": " + std::strerror(error));
            }
            if (std::chrono::steady_clock::now() >= until) {
                char holder[32] = {};
                // Reads up to 31 bytes, the holder's pid as the block below writes it, and trims
                // the trailing newline and spaces. An empty file leaves the process out of the
                // message.
                ssize_t got = ::pread(fd, holder, sizeof holder - 1, 0);
                ::close(fd);
                std::string pid = got > 0 ? std::string(holder, static_cast<std::size_t>(got)) : "";
                while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' '))
                    pid.pop_back();
                throw StoreError("another pool check is running on " + connection_.path() +
                                 (pid.empty() ? "" : " (process " + pid + ")") +
                                 "; one checker at a time works on an SQLite pool");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        auto claim = std::make_unique<FileClaim>(fd);
        std::string pid = std::to_string(::getpid()) + "\n";
        // Writing the pid is best effort: the lock is already held, and a failure is ignored.
        if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
            // Only the message of a second checker names the process.
        }
        // One checker at a time: leases left now are a stopped checker's.
        Transaction transaction(connection_, "freeing a stopped checker's leases");
        // Runs only after the lock is held, so no other checker of this pool can be live and any
        // lease left belongs to a stopped one.
        connection_.exec("UPDATE proxies SET lease_owner = '', lease_until = 0 "
                         "WHERE lease_owner <> ''",
                         "freeing a stopped checker's leases");
        transaction.commit("freeing a stopped checker's leases");
        return claim;
    }

private:
    void prepare() {
        const std::string& path = connection_.path();
        // Reading the schema tells a database from any other file.
        {
            // Any table other than pool_meta and proxies without pool_meta refuses the file, and
            // the message names the first such table seen. An empty database passes, and migrate()
            // creates the schema.
            Statement tables(connection_,
                             "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT "
                             "LIKE 'sqlite_%'",
                             "reading its tables");
            bool meta = false;
            std::string other;
            while (tables.step()) {
                std::string name = tables.text(0);
                if (name == "pool_meta")
                    meta = true;
                else if (name != "proxies" && other.empty())
                    other = name;
            }
            if (!meta && !other.empty())
                throw StoreError(path +
                                 " is not a Kestrova pool (an SQLite database with other "
                                 "tables, such as \"" +
                                 other + "\")");
            // Checks the marks and the schema number before the journal mode is touched, so a
            // refused file is not switched to WAL.
            if (meta)
                check_marks();
        }
        // WAL: readers never wait for the checker; NORMAL: a killed process
        // never damages the file (a power cut may lose the last commits).
        {
            Statement mode(connection_, "PRAGMA journal_mode = WAL", "setting WAL mode");
            mode.step();
        }
        connection_.exec("PRAGMA synchronous = NORMAL", "setting the sync mode");
        migrate();
    }

    // Returns 0 when pool_meta has no "schema" entry. Otherwise schema_problem rejects a value
    // that is not a number or is newer than latest_schema() before std::stoi reads it.
    int schema() {
        Statement value(connection_, sql::meta_value(), "reading the schema version");
        value.bind(1, std::string("schema"));
        if (!value.step())
            return 0;
        std::string found = value.text(0);
        if (std::string problem = schema_problem(found, connection_.path()); !problem.empty())
            throw StoreError(problem);
        return std::stoi(found);
    }

    void check_marks() {
        Statement value(connection_, sql::meta_value(), "reading the pool's marks");
        value.bind(1, std::string("application"));
        // A pool_meta without an "application" entry, or with another value, is refused, as is a
        // pool whose schema is newer than this code.
        if (!value.step() || value.text(0) != application_mark)
            throw StoreError(connection_.path() +
                             " is not a Kestrova pool (its pool_meta does not say so)");
        // Rewinds the statement before schema() opens its own; the binding is left as it was.
        value.reset();
        schema();
    }

    // Every pending migration and its schema record happen in one transaction, so a failure
    // partway rolls all of them back. From schema 1 with latest 3, migrations 2 and 3 run and the
    // recorded schema becomes "2", then "3".
    void migrate() {
        Transaction transaction(connection_, "preparing the pool");
        bool has_meta = false;
        {
            Statement tables(connection_,
                             "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = "
                             "'pool_meta'",
                             "reading its tables");
            has_meta = tables.step();
        }
        // Without pool_meta, as in a new or empty file, the found schema is 0 and every migration
        // runs from 1.
        const int found = has_meta ? schema() : 0;
        for (const Migration& migration : migrations()) {
            if (migration.number <= found)
                continue;
            for (const std::string& statement : statements_of(migration, Dialect::sqlite))
                connection_.exec(statement, "migrating the pool");
            Statement record(connection_, sql::set_schema(), "migrating the pool");
            // pool_meta values are TEXT, so the number is bound as a string.
            record.bind(1, std::to_string(migration.number));
            record.step();
        }
        transaction.commit("preparing the pool");
    }

    Connection connection_;
};

} // namespace

std::unique_ptr<Store> open_sqlite_store(const std::string& path, bool create) {
    namespace fs = std::filesystem;
    // Errors from the filesystem queries go to `error` instead of throwing; when exists() fails,
    // the path is treated as absent.
    std::error_code error;
    if (!fs::exists(path, error)) {
        if (!create)
            throw StoreError("there is no pool at " + path + " (pool add makes one)");
        // A bare file name has an empty parent, and nothing is made. Otherwise every missing
        // folder on the way is created.
        fs::path folder = fs::path(path).parent_path();
        if (!folder.empty()) {
            fs::create_directories(folder, error);
            if (error)
                throw StoreError("cannot make the pool's folder " + folder.string() + ": " +
                                 error.message());
        }
    } else if (fs::is_directory(path, error)) {
        throw StoreError(path + " is a folder, not a pool");
    }
    // An existing file is opened without being recreated, even with `create`; SQLite makes the
    // missing file only because `create` adds SQLITE_OPEN_CREATE.
    return std::make_unique<SqliteStore>(path, create);
}

} // namespace kestrova::pool
