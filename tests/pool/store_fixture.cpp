#include "store_fixture.h"

#include "support/postgres_server.h"

#include <filesystem>
#include <sqlite3.h>
#include <unistd.h>

namespace kestrova::pool {

namespace {

namespace fs = std::filesystem;

class SqliteBackend final : public StoreBackend {
public:
    SqliteBackend() {
        folder_ = fs::temp_directory_path() / ("kestrova-pool-test-" + std::to_string(::getpid()) +
                                               "-" + std::to_string(++made_));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        path_ = (folder_ / "sub" / "pool.sqlite3").string();
    }
    ~SqliteBackend() override { fs::remove_all(folder_); }

    std::unique_ptr<Store> open(bool create) override { return open_store(path_, create); }

    std::string exec(const std::string& statement) override {
        fs::create_directories(fs::path(path_).parent_path());
        sqlite3* db = nullptr;
        std::string error;
        if (sqlite3_open(path_.c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            error = db ? sqlite3_errmsg(db) : "cannot open";
        sqlite3_close(db);
        return error;
    }

    std::string query(const std::string& statement) override {
        sqlite3* db = nullptr;
        sqlite3_stmt* prepared = nullptr;
        std::string value;
        if (sqlite3_open(path_.c_str(), &db) == SQLITE_OK &&
            sqlite3_prepare_v2(db, statement.c_str(), -1, &prepared, nullptr) == SQLITE_OK &&
            sqlite3_step(prepared) == SQLITE_ROW && sqlite3_column_text(prepared, 0))
            value = reinterpret_cast<const char*>(sqlite3_column_text(prepared, 0));
        sqlite3_finalize(prepared);
        sqlite3_close(db);
        return value;
    }

    Dialect dialect() const override { return Dialect::sqlite; }

private:
    static inline int made_ = 0;
    fs::path folder_;
    std::string path_;
};

class PostgresBackend final : public StoreBackend {
public:
    explicit PostgresBackend(std::string url) : url_(std::move(url)) {}
    std::unique_ptr<Store> open(bool create) override { return open_store(url_, create); }
    std::string exec(const std::string& statement) override {
        return test_support::run_sql(url_, statement);
    }
    std::string query(const std::string& statement) override {
        return test_support::query_sql(url_, statement);
    }
    Dialect dialect() const override { return Dialect::postgresql; }

private:
    std::string url_;
};

} // namespace

std::unique_ptr<StoreBackend> make_backend(std::string_view kind, std::string& skip,
                                           std::string& error) {
    if (kind == "sqlite")
        return std::make_unique<SqliteBackend>();
    bool absent = false;
    std::string why;
    std::string url = test_support::fresh_postgres_database(why, absent);
    if (url.empty()) {
        (absent ? skip : error) = why;
        return nullptr;
    }
    return std::make_unique<PostgresBackend>(url);
}

void PoolStore::SetUp() {
    std::string skip, error;
    backend_ = make_backend(GetParam(), skip, error);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    ASSERT_TRUE(backend_) << error;
}

std::vector<Row> PoolStore::all(Store& store, ListQuery query) {
    std::vector<Row> rows;
    query.now = now;
    store.list(query, [&rows](const Row& row) {
        rows.push_back(row);
        return true;
    });
    return rows;
}

std::vector<std::string> PoolStore::addresses(Store& store, ListQuery query) {
    std::vector<std::string> out;
    for (const Row& row : all(store, query))
        out.push_back(row.key.proxy());
    return out;
}

std::size_t PoolStore::check_due(Store& store,
                                 const std::function<Observation(const Row&)>& verdict,
                                 const IntervalPolicy& policy) {
    std::vector<Row> rows = store.lease("test", 1000, now, 600);
    for (Row& row : rows)
        record(row, verdict(row), now, policy);
    return store.write_results("test", rows);
}

Observation usable(std::int64_t ms, std::string protocol) {
    Observation seen;
    seen.outcome = Observation::Outcome::usable;
    seen.milliseconds = ms;
    seen.protocol = std::move(protocol);
    return seen;
}

Observation refused() {
    Observation seen;
    seen.outcome = Observation::Outcome::unusable;
    seen.reason = "refused";
    return seen;
}

std::vector<Key> keys(std::initializer_list<std::string_view> proxies) {
    std::vector<Key> out;
    for (std::string_view proxy : proxies)
        out.push_back(Key::of(proxy));
    return out;
}

} // namespace kestrova::pool
