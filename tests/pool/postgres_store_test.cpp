// What only the PostgreSQL store does: several checkers on one database
// (leases that skip each other's rows, openers that race), a server that
// goes away and comes back, and URLs.
#include "pool/postgres_store.h"
#include "pool/store.h"
#include "store_fixture.h"
#include "support/postgres_server.h"

#include <algorithm>
#include <future>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <set>
#include <thread>

namespace kestrova::pool {
namespace {

using test_support::PostgresServer;

/// A database of the shared server, or a skip when PostgreSQL is absent.
class PostgresStore : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        bool absent = false;
        url_ = test_support::fresh_postgres_database(why, absent);
        if (absent)
            GTEST_SKIP() << why;
        ASSERT_FALSE(url_.empty()) << why;
    }

    std::vector<Key> many(int count) {
        std::vector<Key> out;
        for (int i = 0; i < count; ++i)
            out.push_back(Key::of("10." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
                                  ".1:8080"));
        return out;
    }

    std::string url_;
};

TEST_F(PostgresStore, TwoCheckersNeverLeaseOneRowAtOnceAndShareThemAll) {
    open_store(url_, true)->add(many(2000), start);
    auto checker = [this](const std::string& owner) {
        auto store = open_store(url_, false);
        EXPECT_NE(store->claim_checker(std::chrono::milliseconds(0)), nullptr);
        std::vector<std::int64_t> ids;
        for (int round = 0; round < 1000; ++round) {
            std::vector<Row> rows = store->lease(owner, 25, start, 600);
            if (rows.empty())
                break;
            for (Row& row : rows) {
                ids.push_back(row.id);
                record(row, usable(10), start, {});
            }
            EXPECT_EQ(store->write_results(owner, rows), rows.size());
        }
        return ids;
    };
    auto a = std::async(std::launch::async, checker, "a");
    auto b = std::async(std::launch::async, checker, "b");
    std::vector<std::int64_t> by_a = a.get(), by_b = b.get();
    std::set<std::int64_t> both(by_a.begin(), by_a.end());
    EXPECT_EQ(both.size(), by_a.size());
    for (std::int64_t id : by_b)
        EXPECT_TRUE(both.insert(id).second) << "row " << id << " was leased twice";
    EXPECT_EQ(both.size(), 2000u);
    EXPECT_GT(by_a.size(), 0u);
    EXPECT_GT(by_b.size(), 0u);
    Stats stats = open_store(url_, false)->stats(start);
    EXPECT_EQ(stats.usable, 2000);
    EXPECT_EQ(stats.leased, 0);
}

TEST_F(PostgresStore, ALeaseSkipsRowsAnotherLeaseHoldsInsteadOfWaiting) {
    open_store(url_, true)->add(many(10), start);
    // Another checker's lease, caught between its lock and its commit.
    PGconn* other = PQconnectdb(url_.c_str());
    ASSERT_EQ(PQstatus(other), CONNECTION_OK);
    PQclear(PQexec(other, "BEGIN"));
    PGresult* locked = PQexec(other, "SELECT id FROM proxies ORDER BY id LIMIT 4 FOR UPDATE");
    ASSERT_EQ(PQresultStatus(locked), PGRES_TUPLES_OK);
    PQclear(locked);
    // A lease that waited for those rows would fail here instead of hanging.
    auto store = open_store(url_ + "?options=-c%20lock_timeout%3D5000", false);
    std::vector<Row> rows = store->lease("b", 10, start, 600);
    EXPECT_EQ(rows.size(), 6u);
    for (const Row& row : rows)
        EXPECT_GT(row.id, 4);
    PQclear(PQexec(other, "ROLLBACK"));
    PQfinish(other);
    EXPECT_EQ(store->lease("c", 10, start, 600).size(), 4u);
}

TEST_F(PostgresStore, OpenersRacingOnAnEmptyDatabaseMakeOnePool) {
    std::vector<std::future<std::string>> openers;
    for (int i = 0; i < 4; ++i)
        openers.push_back(std::async(std::launch::async, [this] {
            try {
                open_store(url_, true)->add(keys({"1.1.1.1:80"}), start);
                return std::string();
            } catch (const StoreError& error) {
                return std::string(error.what());
            }
        }));
    for (auto& opener : openers)
        EXPECT_EQ(opener.get(), "");
    EXPECT_EQ(open_store(url_, false)->stats(start).rows, 1);
}

TEST_F(PostgresStore, AConnectionLostInTheMiddleEndsTheOperationAndTheNextConnectsAgain) {
    auto store = open_store(url_, true);
    store->add(many(2500), start);
    std::size_t seen = 0;
    try {
        store->list({}, [&](const Row&) {
            if (++seen == 1) {
                EXPECT_EQ(test_support::run_sql(url_,
                                                "SELECT pg_terminate_backend(pid) FROM "
                                                "pg_stat_activity WHERE application_name = "
                                                "'kestrova' AND datname = current_database()"),
                          "");
            }
            return true;
        });
        FAIL() << "listed on a lost connection";
    } catch (const StoreUnavailable& error) {
        EXPECT_NE(std::string(error.what())
                      .find("lost the connection to the pool " + url_ + " while listing"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_LT(seen, 2500u); // the cursor gave what it had, then the loss
    EXPECT_EQ(store->stats(start).rows, 2500);
}

TEST(PostgresServerGone, ARunEndsClearlyAndALoopGoesOnWhenItComesBack) {
    if (std::string skip = test_support::postgres_skip_reason(); !skip.empty())
        GTEST_SKIP() << skip;
    std::string why;
    std::unique_ptr<PostgresServer> server = PostgresServer::start(why);
    ASSERT_TRUE(server) << why;
    const std::string url = server->create_database();
    ASSERT_FALSE(url.empty());
    auto store = open_postgres_store(url, true, {.reconnect_wait = std::chrono::milliseconds(300)});
    store->add(keys({"1.1.1.1:80", "2.2.2.2:80"}), start);
    // A restart between two operations: the next one connects again.
    ASSERT_TRUE(server->stop());
    ASSERT_TRUE(server->start_again());
    EXPECT_EQ(store->add(keys({"3.3.3.3:80"}), start).added, 1u);
    // Down: the operation ends with what happened, in time.
    ASSERT_TRUE(server->stop());
    try {
        store->stats(start);
        FAIL() << "counted without a server";
    } catch (const StoreUnavailable& error) {
        EXPECT_NE(std::string(error.what()).find("cannot reach the pool " + url), std::string::npos)
            << error.what();
    }
    EXPECT_THROW(store->lease("a", 10, start, 60), StoreUnavailable);
    // Back: what was written stays.
    ASSERT_TRUE(server->start_again());
    EXPECT_EQ(store->stats(start).rows, 3);
}

TEST(PostgresUrl, PasswordsStayOutOfMessages) {
    struct Case {
        std::string_view url;
        std::string_view shown;
    };
    const Case cases[] = {
        {"postgresql://pool:secret@db.example:5432/pool", "postgresql://pool@db.example:5432/pool"},
        {"postgres://pool@db/pool", "postgres://pool@db/pool"},
        {"postgresql://db/pool?user=pool&password=secret&sslmode=require",
         "postgresql://db/pool?user=pool&password=...&sslmode=require"},
        {"postgresql://p:s@[::1]:5/x", "postgresql://p@[::1]:5/x"},
        {"postgresql:///pool?host=/run/pg", "postgresql:///pool?host=/run/pg"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(without_password(c.url), c.shown) << c.url;
    EXPECT_TRUE(is_postgres_url("postgres://x/y"));
    EXPECT_FALSE(is_postgres_url("pool.sqlite3"));
}

TEST(PostgresUrl, UnreachableAndMalformedUrlsAreRefusedClearly) {
    const std::string refused = "postgresql://pool:secret@127.0.0.1:1/pool";
    try {
        open_store(refused, true);
        FAIL() << "opened a pool where nothing listens";
    } catch (const StoreUnavailable& error) {
        EXPECT_NE(std::string(error.what()).find("cannot reach the pool postgresql://pool@"),
                  std::string::npos)
            << error.what();
        EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos) << error.what();
    }
    try {
        open_store("postgresql://127.0.0.1/pool?colour=blue", true);
        FAIL() << "took an unknown setting";
    } catch (const StoreUnavailable& error) {
        FAIL() << "a malformed URL is not a server away: " << error.what();
    } catch (const StoreError& error) {
        EXPECT_NE(std::string(error.what()).find("is no PostgreSQL URL"), std::string::npos)
            << error.what();
    }
}

} // namespace
} // namespace kestrova::pool
