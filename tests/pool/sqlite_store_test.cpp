// What only the SQLite store does: a file that is no database, an empty
// file, one checker at a time, readers beside a writer (WAL). The behaviour
// every store shares is the store suite's (store_suite_test.cpp).
#include "pool/history.h"
#include "pool/schema.h"
#include "pool/sqlite_store.h"
#include "pool/store.h"

#include <atomic>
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

    fs::path folder_;
    std::string path_;
    Seconds now = start;
};

std::vector<Key> keys(std::initializer_list<std::string_view> proxies) {
    std::vector<Key> out;
    for (std::string_view proxy : proxies)
        out.push_back(Key::of(proxy));
    return out;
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
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE; UPDATE proxies SET reason = 'x'", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    EXPECT_EQ(addresses(*store).size(), 1u); // WAL: reading does not wait
    // A writer that meets the other's transaction waits for it (the busy
    // time-out) instead of failing: the other commits as the writer starts,
    // told by a flag, so the write meets it held or just ended.
    std::atomic<bool> writing = false;
    std::thread release([db, &writing] {
        writing.wait(false);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    });
    writing = true;
    writing.notify_one();
    EXPECT_EQ(store->add(keys({"2.2.2.2:80"}), now).added, 1u);
    release.join();
    sqlite3_close(db);
}

} // namespace
} // namespace kestrova::pool
