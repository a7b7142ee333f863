// The SQLite store with an injected clock: nothing sleeps through an
// interval; `now` is a number the test moves.
#include "pool/history.h"
#include "pool/schema.h"
#include "pool/sqlite_store.h"
#include "pool/store.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <thread>
#include <unistd.h>

namespace kestrova::pool {
namespace {

namespace fs = std::filesystem;

constexpr Seconds start = 1'800'000'000;

class SqliteStore : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("kestrova-pool-test-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        path_ = (folder_ / "sub" / "pool.sqlite3").string();
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::unique_ptr<Store> open(bool create = true) { return open_store(path_, create); }

    std::vector<Row> all(Store& store, ListQuery query = {}) {
        std::vector<Row> rows;
        query.now = now;
        store.list(query, [&rows](const Row& row) {
            rows.push_back(row);
            return true;
        });
        return rows;
    }
    std::vector<std::string> addresses(Store& store, ListQuery query = {}) {
        std::vector<std::string> out;
        for (const Row& row : all(store, query))
            out.push_back(row.key.proxy());
        return out;
    }

    /// Checks every due row with `verdict(row)` and writes the results.
    std::size_t check_due(Store& store, const std::function<Observation(const Row&)>& verdict,
                          const IntervalPolicy& policy = {}) {
        std::vector<Row> rows = store.lease("test", 1000, now, 600);
        for (Row& row : rows)
            record(row, verdict(row), now, policy);
        return store.write_results("test", rows);
    }

    fs::path folder_;
    std::string path_;
    Seconds now = start;
};

Observation usable(std::int64_t ms, std::string protocol = "http") {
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

TEST_F(SqliteStore, AddsAndMergesByAddressAndScheme) {
    auto store = open();
    AddCounts first = store->add(keys({"1.1.1.1:80", "socks5://1.1.1.1:80", "2.2.2.2:3128"}), now);
    EXPECT_EQ(first.added, 3u);
    EXPECT_EQ(first.merged, 0u);
    now += hour;
    AddCounts second = store->add(keys({"1.1.1.1:80", "SOCKS5://1.1.1.1:80", "3.3.3.3:8080"}), now);
    EXPECT_EQ(second.added, 1u);
    EXPECT_EQ(second.merged, 2u);
    std::vector<Row> rows = all(*store);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].key.proxy(), "1.1.1.1:80");
    EXPECT_EQ(rows[0].first_seen, start);
    EXPECT_EQ(rows[0].last_added, start + hour);
    EXPECT_EQ(rows[1].key.proxy(), "socks5://1.1.1.1:80");
    EXPECT_EQ(rows[3].next_due, 0); // never checked: before any other
    // The database keeps the pair unique, whatever writes it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    EXPECT_NE(sqlite3_exec(db,
                           "INSERT INTO proxies (address, scheme, first_seen, last_added, "
                           "next_due) VALUES ('2.2.2.2:3128', '', 0, 0, 0)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
}

TEST_F(SqliteStore, ReopensWithWhatWasWritten) {
    {
        auto store = open();
        store->add(keys({"1.1.1.1:80"}), now);
        check_due(*store, [](const Row&) { return usable(50); });
    }
    auto store = open(false);
    std::vector<Row> rows = all(*store);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].checks, 1);
    EXPECT_EQ(rows[0].latency_median, 50);
    EXPECT_EQ(rows[0].history.size(), 1u);
}

TEST_F(SqliteStore, LeasesRowsNeverCheckedFirstThenTheLongestDue) {
    auto store = open();
    store->add(keys({"1.1.1.1:80", "2.2.2.2:80"}), now);
    check_due(*store, [](const Row& row) {
        return row.key.address == "1.1.1.1:80" ? usable(100) : refused();
    });
    now += day;
    store->add(keys({"3.3.3.3:80"}), now);
    now += hour;
    std::vector<Row> rows = store->lease("t", 10, now, 60);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].key.address, "3.3.3.3:80");
    EXPECT_EQ(rows[1].key.address, "1.1.1.1:80"); // due 30 min after the first check
    EXPECT_EQ(rows[2].key.address, "2.2.2.2:80");
    EXPECT_EQ(store->next_due(now), std::nullopt); // every row leased
    store->give_back("t", {});
    EXPECT_EQ(store->next_due(now), std::optional<Seconds>(0)); // one never checked
}

TEST_F(SqliteStore, LeasesOnlyDueRowsOnceUntilTheLeaseExpires) {
    auto store = open();
    store->add(keys({"1.1.1.1:80", "2.2.2.2:80", "3.3.3.3:80"}), now);
    std::vector<Row> first = store->lease("a", 2, now, 60);
    ASSERT_EQ(first.size(), 2u);
    std::vector<Row> second = store->lease("b", 10, now, 60);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_TRUE(store->lease("c", 10, now + 59, 60).empty());
    EXPECT_EQ(store->stats(now).leased, 3);
    // a dies: its leases expire and another checker takes the rows
    std::vector<Row> taken = store->lease("c", 10, now + 60, 60);
    EXPECT_EQ(taken.size(), 3u);
    // a's late results are dropped: the rows are c's now
    for (Row& row : first)
        record(row, usable(10), now + 61, {});
    EXPECT_EQ(store->write_results("a", first), 0u);
    store->give_back("c", {});
    EXPECT_EQ(store->lease("d", 10, now + 62, 60).size(), 3u);
    std::vector<std::int64_t> one = {taken[0].id};
    store->give_back("d", one);
    EXPECT_EQ(store->lease("e", 10, now + 62, 60).size(), 1u);
}

TEST_F(SqliteStore, ChecksAgainWhenDueAndRetiresTheDead) {
    auto store = open();
    store->add(keys({"1.1.1.1:80", "2.2.2.2:80"}), now);
    auto verdict = [](const Row& row) {
        return row.key.address == "1.1.1.1:80" ? usable(100) : refused();
    };
    EXPECT_EQ(check_due(*store, verdict), 2u);
    EXPECT_EQ(check_due(*store, verdict), 0u); // nothing due
    now += 30 * minute;
    EXPECT_EQ(check_due(*store, verdict), 2u); // both after 30 min
    now += 30 * minute;
    EXPECT_EQ(check_due(*store, verdict), 0u); // both doubled to an hour
    now += 30 * minute;
    EXPECT_EQ(check_due(*store, verdict), 2u);
    now += 2 * hour;
    EXPECT_EQ(check_due(*store, verdict), 2u); // both after two hours
    // the dead one backs off up to a day, then retires after 7 days
    int checks = 0;
    while (now < start + 9 * day) {
        now += 15 * minute;
        checks += static_cast<int>(check_due(*store, verdict));
    }
    Stats stats = store->stats(now);
    EXPECT_EQ(stats.retired, 1);
    EXPECT_EQ(stats.live, 1);
    std::vector<Row> rows = all(*store, {.retired = true});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].outcome, "unusable");
    EXPECT_GT(rows[1].retired, start + 7 * day);
    EXPECT_LE(rows[1].retired, start + 8 * day + hour);
    EXPECT_EQ(addresses(*store), (std::vector<std::string>{"1.1.1.1:80"}));
    // added again, it comes back, due now
    AddCounts back = store->add(keys({"2.2.2.2:80"}), now);
    EXPECT_EQ(back.merged, 1u);
    EXPECT_EQ(store->stats(now).retired, 0);
    EXPECT_EQ(store->lease("x", 10, now, 60).size(), 1u);
}

TEST_F(SqliteStore, MakeDueBringsACheckForwardButNeverPutsItOff) {
    auto store = open();
    store->add(keys({"1.1.1.1:80", "2.2.2.2:80"}), now);
    check_due(*store, [](const Row&) { return usable(100); });
    std::vector<Row> rows = all(*store);
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_GT(rows[0].next_due, now);
    const std::int64_t first[] = {rows[0].id};
    store->make_due(first, now);
    std::vector<Row> due = store->lease("x", 10, now, 60);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].key.address, "1.1.1.1:80");
    // a row due already keeps its earlier time
    const std::int64_t second[] = {rows[1].id};
    store->make_due(second, rows[1].next_due + hour);
    EXPECT_EQ(all(*store)[1].next_due, rows[1].next_due);
}

TEST_F(SqliteStore, RetireSweepsRowsFailingTooLong) {
    auto store = open();
    store->add(keys({"1.1.1.1:80", "2.2.2.2:80"}), now);
    check_due(*store, [](const Row& row) {
        return row.key.address == "1.1.1.1:80" ? usable(100) : refused();
    });
    EXPECT_EQ(store->retire(now + 3 * day, 7 * day), 0u);
    EXPECT_EQ(store->retire(now + 3 * day, 2 * day), 1u);
    EXPECT_EQ(store->remove_retired(), 1u);
    EXPECT_EQ(store->stats(now).rows, 1);
}

TEST_F(SqliteStore, FiltersAndSorts) {
    auto store = open();
    store->add(keys({"1.1.1.1:80", "2.2.2.2:80", "socks5://3.3.3.3:1080", "4.4.4.4:80",
                     "5.5.5.5:80"}),
               now);
    // 1: fast, steady; 2: slow; 3: socks5, elite, DE; 4: dead; 5: flapping
    int round = 0;
    auto verdict = [&round](const Row& row) {
        const std::string& a = row.key.address;
        if (a == "1.1.1.1:80")
            return usable(100);
        if (a == "2.2.2.2:80")
            return usable(900);
        if (a == "3.3.3.3:1080") {
            Observation seen = usable(400, "socks5");
            seen.anonymity = "elite";
            seen.country = "DE";
            return seen;
        }
        if (a == "5.5.5.5:80")
            return round % 2 == 0 ? usable(300) : refused();
        return refused();
    };
    for (round = 0; round < 4; ++round) {
        for (Row& row : store->lease("t", 100, now, 60)) {
            record(row, verdict(row), now, {});
            store->write_results("t", std::vector<Row>{row});
        }
        now += day; // everything due again
    }
    auto list = [this, &store](ListQuery query) { return addresses(*store, query); };
    using V = std::vector<std::string>;
    EXPECT_EQ(list({}).size(), 5u);
    EXPECT_EQ(list({.usable = true}), (V{"1.1.1.1:80", "2.2.2.2:80", "socks5://3.3.3.3:1080"}));
    EXPECT_EQ(list({.protocol = "socks5"}), (V{"socks5://3.3.3.3:1080"}));
    EXPECT_EQ(list({.min_anonymity = "anonymous"}), (V{"socks5://3.3.3.3:1080"}));
    EXPECT_EQ(list({.country = "de"}), (V{"socks5://3.3.3.3:1080"}));
    EXPECT_EQ(list({.min_uptime = 0.5}),
              (V{"1.1.1.1:80", "2.2.2.2:80", "socks5://3.3.3.3:1080", "5.5.5.5:80"}));
    EXPECT_EQ(list({.min_uptime = 0.9}), (V{"1.1.1.1:80", "2.2.2.2:80", "socks5://3.3.3.3:1080"}));
    EXPECT_EQ(list({.max_latency = 400}),
              (V{"1.1.1.1:80", "socks5://3.3.3.3:1080", "5.5.5.5:80"}));
    // 5 was last usable two rounds (2 days) ago
    EXPECT_EQ(list({.seen_within = day + hour}).size(), 3u);
    EXPECT_EQ(list({.seen_within = 3 * day}).size(), 4u);
    EXPECT_EQ(list({.sort = ListSort::latency}),
              (V{"1.1.1.1:80", "5.5.5.5:80", "socks5://3.3.3.3:1080", "2.2.2.2:80",
                 "4.4.4.4:80"}));
    EXPECT_EQ(list({.sort = ListSort::uptime}).back(), "4.4.4.4:80");
    EXPECT_EQ(list({.sort = ListSort::last_seen}).back(), "4.4.4.4:80");
    EXPECT_EQ(list({.usable = true, .sort = ListSort::latency, .limit = 1}), (V{"1.1.1.1:80"}));
    std::vector<Row> rows = all(*store, {.protocol = "socks5"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].checks, 4);
    EXPECT_EQ(rows[0].successes, 4);
    EXPECT_DOUBLE_EQ(rows[0].uptime, 1.0);
    EXPECT_EQ(rows[0].latency_p95, 400);
    Stats stats = store->stats(now);
    EXPECT_EQ(stats.usable, 3);
    EXPECT_EQ(stats.unusable, 2);
    EXPECT_EQ(stats.due_now, 5);
    EXPECT_EQ(store->remove(keys({"4.4.4.4:80", "9.9.9.9:1"})), 1u);
    EXPECT_EQ(store->stats(now).rows, 4);
}

TEST_F(SqliteStore, RefusesAFileThatIsNoPool) {
    fs::create_directories(fs::path(path_).parent_path());
    {
        std::ofstream file(path_);
        file << "1.1.1.1:80\n2.2.2.2:80\n this is a proxy list, not a database\n";
    }
    try {
        open();
        FAIL() << "opened a text file";
    } catch (const StoreError& error) {
        EXPECT_NE(std::string(error.what()).find("is not a Kestrova pool (not an SQLite database)"),
                  std::string::npos)
            << error.what();
    }
    fs::remove(path_);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE songs (title TEXT)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    try {
        open();
        FAIL() << "opened another application's database";
    } catch (const StoreError& error) {
        EXPECT_NE(std::string(error.what()).find("is not a Kestrova pool"), std::string::npos)
            << error.what();
        EXPECT_NE(std::string(error.what()).find("songs"), std::string::npos) << error.what();
    }
}

TEST_F(SqliteStore, RefusesAPoolOfANewerVersion) {
    open()->add(keys({"1.1.1.1:80"}), now);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    std::string set = "UPDATE pool_meta SET value = '" + std::to_string(latest_schema() + 1) +
                      "' WHERE name = 'schema'";
    ASSERT_EQ(sqlite3_exec(db, set.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    try {
        open();
        FAIL() << "opened a newer pool";
    } catch (const StoreError& error) {
        EXPECT_NE(std::string(error.what()).find("is a pool of a newer Kestrova (schema " +
                                                 std::to_string(latest_schema() + 1)),
                  std::string::npos)
            << error.what();
    }
}

TEST_F(SqliteStore, MigratesAnOlderPoolWithItsRows) {
    fs::create_directories(fs::path(path_).parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    for (const std::string& statement : statements_of(migrations()[0], Dialect::sqlite))
        ASSERT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << statement;
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO pool_meta VALUES ('schema', '1');"
                           "INSERT INTO proxies (address, scheme, first_seen, last_added, "
                           "next_due, outcome, latency_median) VALUES ('1.1.1.1:80', '', 5, 5, "
                           "5, 'usable', 120)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    auto store = open(false);
    ASSERT_GE(latest_schema(), 2);
    std::vector<Row> rows = all(*store, {.usable = true, .sort = ListSort::latency});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].latency_median, 120);
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT (SELECT value FROM pool_meta WHERE name = 'schema'), "
                                 "(SELECT COUNT(*) FROM sqlite_schema WHERE name = "
                                 "'proxies_usable')",
                                 -1, &statement, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))),
              std::to_string(latest_schema()));
    EXPECT_EQ(sqlite3_column_int(statement, 1), 1);
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

TEST_F(SqliteStore, NoPoolYetWithoutCreate) {
    EXPECT_THROW(open(false), StoreError);
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_NO_THROW(open(true));
    EXPECT_NO_THROW(open(false));
}

TEST_F(SqliteStore, AnEmptyFileBecomesAPool) {
    fs::create_directories(fs::path(path_).parent_path());
    std::ofstream(path_).close();
    auto store = open(false);
    EXPECT_EQ(store->stats(now).rows, 0);
}

TEST_F(SqliteStore, OneCheckerAtATime) {
    auto store = open();
    auto claim = store->claim_checker(std::chrono::milliseconds(0));
    auto other = open();
    auto began = std::chrono::steady_clock::now();
    try {
        other->claim_checker(std::chrono::milliseconds(300));
        FAIL() << "a second checker was let in";
    } catch (const StoreError& error) {
        EXPECT_NE(std::string(error.what()).find("another pool check is running"),
                  std::string::npos)
            << error.what();
        EXPECT_NE(std::string(error.what()).find(std::to_string(::getpid())), std::string::npos)
            << error.what();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));
    claim.reset();
    EXPECT_NE(other->claim_checker(std::chrono::milliseconds(0)), nullptr);
}

TEST_F(SqliteStore, ReadersGoOnWhileAWriterHoldsItsTransaction) {
    auto store = open();
    store->add(keys({"1.1.1.1:80"}), now);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE; UPDATE proxies SET reason = 'x'", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(addresses(*store).size(), 1u); // WAL: reading does not wait
    std::thread release([db] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    });
    // a writer waits for the other's transaction (the busy time-out)
    EXPECT_EQ(store->add(keys({"2.2.2.2:80"}), now).added, 1u);
    release.join();
    sqlite3_close(db);
}

} // namespace
} // namespace kestrova::pool
