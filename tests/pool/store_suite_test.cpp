// The store suite: every store (SQLite, PostgreSQL) behaves the same over the
// one schema, on an injected clock: nothing sleeps through an interval.
#include "pool/history.h"
#include "pool/schema.h"
#include "pool/store.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

namespace kestrova::pool {
namespace {

TEST_P(PoolStore, AddsAndMergesByAddressAndScheme) {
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
    EXPECT_NE(exec("INSERT INTO proxies (address, scheme, first_seen, last_added, next_due) "
                   "VALUES ('2.2.2.2:3128', '', 0, 0, 0)"),
              "");
}

TEST_P(PoolStore, ReopensWithWhatWasWritten) {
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

TEST_P(PoolStore, LeasesRowsNeverCheckedFirstThenTheLongestDue) {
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

TEST_P(PoolStore, LeasesOnlyDueRowsOnceUntilTheLeaseExpires) {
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

TEST_P(PoolStore, ChecksAgainWhenDueAndRetiresTheDead) {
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

TEST_P(PoolStore, MakeDueBringsACheckForwardButNeverPutsItOff) {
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

TEST_P(PoolStore, RetireSweepsRowsFailingTooLong) {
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

TEST_P(PoolStore, FiltersAndSorts) {
    auto store = open();
    store->add(
        keys({"1.1.1.1:80", "2.2.2.2:80", "socks5://3.3.3.3:1080", "4.4.4.4:80", "5.5.5.5:80"}),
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
    EXPECT_EQ(list({.max_latency = 400}), (V{"1.1.1.1:80", "socks5://3.3.3.3:1080", "5.5.5.5:80"}));
    // 5 was last usable two rounds (2 days) ago
    EXPECT_EQ(list({.seen_within = day + hour}).size(), 3u);
    EXPECT_EQ(list({.seen_within = 3 * day}).size(), 4u);
    EXPECT_EQ(list({.sort = ListSort::latency}),
              (V{"1.1.1.1:80", "5.5.5.5:80", "socks5://3.3.3.3:1080", "2.2.2.2:80", "4.4.4.4:80"}));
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

TEST_P(PoolStore, RefusesAPoolOfANewerVersion) {
    open()->add(keys({"1.1.1.1:80"}), now);
    ASSERT_EQ(exec("UPDATE pool_meta SET value = '" + std::to_string(latest_schema() + 1) +
                   "' WHERE name = 'schema'"),
              "");
    try {
        open();
        FAIL() << "opened a newer pool";
    } catch (const StoreError& error) {
        EXPECT_NE(std::string(error.what())
                      .find("is a pool of a newer Kestrova (schema " +
                            std::to_string(latest_schema() + 1)),
                  std::string::npos)
            << error.what();
    }
}

TEST_P(PoolStore, NoPoolYetWithoutCreate) {
    EXPECT_THROW(open(false), StoreError);
    EXPECT_THROW(open(false), StoreError); // the first made nothing
    EXPECT_NO_THROW(open(true));
    EXPECT_NO_THROW(open(false));
}

TEST_P(PoolStore, MigratesAnOlderPoolWithItsRows) {
    for (const std::string& statement : statements_of(migrations()[0], dialect()))
        ASSERT_EQ(exec(statement), "") << statement;
    ASSERT_EQ(exec("INSERT INTO pool_meta VALUES ('schema', '1')"), "");
    ASSERT_EQ(exec("INSERT INTO proxies (address, scheme, first_seen, last_added, next_due, "
                   "outcome, latency_median) VALUES ('1.1.1.1:80', '', 5, 5, 5, 'usable', 120)"),
              "");
    auto store = open(false);
    ASSERT_GE(latest_schema(), 2);
    std::vector<Row> rows = all(*store, {.usable = true, .sort = ListSort::latency});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].latency_median, 120);
    EXPECT_EQ(query("SELECT value FROM pool_meta WHERE name = 'schema'"),
              std::to_string(latest_schema()));
    EXPECT_EQ(query(dialect() == Dialect::sqlite
                        ? "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'proxies_usable'"
                        : "SELECT COUNT(*) FROM pg_indexes WHERE indexname = 'proxies_usable'"),
              "1");
}

TEST_P(PoolStore, RefusesADatabaseWithOtherTables) {
    ASSERT_EQ(exec("CREATE TABLE songs (title TEXT)"), "");
    for (bool create : {true, false}) {
        try {
            open(create);
            FAIL() << "opened another application's database";
        } catch (const StoreError& error) {
            EXPECT_NE(std::string(error.what()).find("is not a Kestrova pool"), std::string::npos)
                << error.what();
            EXPECT_NE(std::string(error.what()).find("songs"), std::string::npos) << error.what();
        }
    }
    ASSERT_EQ(exec("CREATE TABLE pool_meta (name TEXT PRIMARY KEY, value TEXT NOT NULL)"), "");
    ASSERT_EQ(exec("INSERT INTO pool_meta (name, value) VALUES ('application', 'songbook')"), "");
    try {
        open();
        FAIL() << "opened a database whose marks are another's";
    } catch (const StoreError& error) {
        EXPECT_NE(std::string(error.what()).find("is not a Kestrova pool"), std::string::npos)
            << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, PoolStore, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

} // namespace
} // namespace kestrova::pool
