// kestrova-cli pool on a PostgreSQL pool of the tests' own server: looping
// checkers that share the rows, one killed whose rows the other takes when
// the leases expire, and a loop that outlives a server restart. Every wait
// polls the database or the checker's output, bounded.
#include "cli_fixture.h"
#include "pool/store.h"
#include "support/postgres_server.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <regex>
#include <thread>

namespace kestrova::cli_test {
namespace {

using test_support::PostgresServer;

/// Sets an environment variable for the children started while it lives.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() { ::unsetenv(name_); }

private:
    const char* name_;
};

/// Polls `done` until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

/// The sum of "N written to" over a checker's summary lines.
std::size_t written_by(const std::string& errors) {
    std::regex written("([0-9]+) written to");
    std::size_t sum = 0;
    for (std::sregex_iterator it(errors.begin(), errors.end(), written), end; it != end; ++it)
        sum += std::stoul((*it)[1].str());
    return sum;
}

class PoolOnPostgres : public CliFixture {
protected:
    void SetUp() override {
        CliFixture::SetUp();
        std::string why;
        bool absent = false;
        url_ = test_support::fresh_postgres_database(why, absent);
        if (absent)
            GTEST_SKIP() << why;
        ASSERT_FALSE(url_.empty()) << why;
    }

    std::vector<std::string> pool(const std::string& action, std::vector<std::string> more) {
        std::vector<std::string> args = {"pool", action, "--db", url_};
        if (action == "check")
            args.insert(args.end(), {"--probe-url", probe_page_url});
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    void add_rows(const std::string& list) {
        CliResult added = run_cli(pool("add", {write_file("list.txt", list)}));
        ASSERT_EQ(added.exit_code, 0) << added.err;
    }
    std::vector<pool::Row> rows() {
        std::vector<pool::Row> all;
        pool::open_store(url_, false)->list({}, [&all](const pool::Row& row) {
            all.push_back(row);
            return true;
        });
        return all;
    }
    /// A proxy that hangs while `hang` holds, else serves the probe page.
    std::string add_switched_proxy(const std::shared_ptr<std::atomic<bool>>& hang) {
        std::string address = "127.0.0." + std::to_string(2 + switched_++ % 250);
        auto handler = test_support::simulated_proxy([hang](const test_support::ReceivedRequest&) {
            return hang->load() ? Reply::hang() : Reply::text(probe_page());
        });
        return address + ":" + std::to_string(loop.listen(address, 0, handler));
    }

    std::string url_;
    int switched_ = 0;
};

TEST_F(PoolOnPostgres, TwoLoopsShareTwoThousandRowsAndCheckEachOnce) {
    std::string list;
    for (int i = 0; i < 200; ++i)
        list += add_good_proxy(20ms) + "\n";
    // Nothing listens on these: each is refused at once, an unusable verdict.
    for (int i = 0; i < 1800; ++i)
        list += "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":9\n";
    add_rows(list);
    const auto loop_args = pool("check", {"--loop", "--threads", "40", "--timeout", "5000"});
    CliProcess a(loop_args), b(loop_args);
    const bool checked = wait_until(
        [this] {
            pool::Stats stats = pool::open_store(url_, false)->stats(std::time(nullptr));
            return stats.never_checked == 0 && stats.leased == 0;
        },
        180s);
    a.send_signal(SIGTERM);
    b.send_signal(SIGTERM);
    CliResult by_a = a.finish(), by_b = b.finish();
    ASSERT_TRUE(checked) << by_a.err << by_b.err;
    EXPECT_EQ(by_a.exit_code, 0) << by_a.err;
    EXPECT_EQ(by_b.exit_code, 0) << by_b.err;
    // Each checked some, together all, no row twice.
    EXPECT_GT(written_by(by_a.err), 0u) << by_a.err;
    EXPECT_GT(written_by(by_b.err), 0u) << by_b.err;
    EXPECT_EQ(written_by(by_a.err) + written_by(by_b.err), 2000u) << by_a.err << by_b.err;
    std::size_t usable = 0;
    std::vector<pool::Row> all = rows();
    ASSERT_EQ(all.size(), 2000u);
    for (const pool::Row& row : all) {
        EXPECT_EQ(row.checks, 1) << row.key.proxy();
        usable += row.outcome == "usable";
    }
    EXPECT_EQ(usable, 200u);
    std::map<std::string, int> requests;
    for (const test_support::ReceivedRequest& request : loop.requests())
        if (request.local_address != "127.0.0.1")
            ++requests[request.local_address + ":" + std::to_string(request.local_port)];
    EXPECT_EQ(requests.size(), 200u);
    for (const auto& [proxy, count] : requests)
        EXPECT_EQ(count, 1) << proxy << " was checked " << count << " times";
}

TEST_F(PoolOnPostgres, AKilledCheckersRowsGoToAnotherWhenItsLeasesExpire) {
    // The pool's clock runs 390 times as fast: a lease of 780 s (a 30 s
    // time-out) lasts 2 s.
    ScopedEnvironment now("KESTROVA_POOL_NOW", std::to_string(std::time(nullptr)));
    ScopedEnvironment speed("KESTROVA_POOL_CLOCK_SPEED", "390");
    auto hang = std::make_shared<std::atomic<bool>>(true);
    std::string list;
    for (int i = 0; i < 30; ++i)
        list += add_switched_proxy(hang) + "\n";
    add_rows(list);
    const auto loop_args = pool("check", {"--loop", "--timeout", "30000"});
    CliProcess first(loop_args);
    std::vector<pool::Row> leased;
    ASSERT_TRUE(wait_until(
        [&] {
            leased = rows();
            return std::all_of(leased.begin(), leased.end(),
                               [](const pool::Row& row) { return !row.lease_owner.empty(); });
        },
        60s))
        << first.finish(1s).err;
    first.send_signal(SIGKILL); // its probes hang: it dies holding every lease
    first.finish(10s);
    hang->store(false);
    CliProcess second(loop_args);
    const bool taken = wait_until(
        [&] {
            std::vector<pool::Row> now = rows();
            return std::all_of(now.begin(), now.end(),
                               [](const pool::Row& row) { return row.checks > 0; });
        },
        60s);
    second.send_signal(SIGTERM);
    CliResult result = second.finish();
    ASSERT_TRUE(taken) << result.err;
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::map<std::int64_t, pool::Seconds> lease_until;
    for (const pool::Row& row : leased)
        lease_until[row.id] = row.lease_until;
    for (const pool::Row& row : rows()) {
        EXPECT_EQ(row.outcome, "usable") << row.key.proxy();
        EXPECT_EQ(row.checks, 1) << row.key.proxy();
        EXPECT_GE(row.last_checked, lease_until[row.id])
            << row.key.proxy() << " was taken before the killed checker's lease expired";
    }
}

TEST_F(PoolOnPostgres, ALoopGoesOnAcrossAServerRestart) {
    std::string why;
    std::unique_ptr<PostgresServer> own = PostgresServer::start(why);
    ASSERT_TRUE(own) << why;
    url_ = own->create_database();
    ASSERT_FALSE(url_.empty());
    // Sixty times as fast: the loop looks for due rows every real second.
    ScopedEnvironment speed("KESTROVA_POOL_CLOCK_SPEED", "60");
    std::string before, after;
    for (int i = 0; i < 10; ++i) {
        before += add_good_proxy() + "\n";
        after += add_good_proxy() + "\n";
    }
    add_rows(before);
    CliProcess loop_process(pool("check", {"--loop"}));
    auto all_checked = [this] {
        std::vector<pool::Row> now = rows();
        return std::all_of(now.begin(), now.end(),
                           [](const pool::Row& row) { return row.checks > 0; });
    };
    ASSERT_TRUE(wait_until(all_checked, 60s)) << loop_process.finish(1s).err;
    ASSERT_TRUE(own->stop());
    // Down for longer than the store tries by itself: the loop says so.
    bool told = false;
    for (int i = 0; i < 600 && !told; ++i) {
        if (!loop_process.still_running_after(100ms))
            break;
        told = loop_process.errors_so_far().find("trying the pool again") != std::string::npos;
    }
    ASSERT_TRUE(told) << loop_process.finish(1s).err;
    ASSERT_TRUE(own->start_again());
    add_rows(after);
    const bool checked = wait_until(
        [&] {
            return !loop_process.still_running_after(10ms) ||
                   (rows().size() == 20 && all_checked());
        },
        120s);
    ASSERT_TRUE(loop_process.still_running_after(10ms)) << loop_process.finish(1s).err;
    loop_process.send_signal(SIGTERM);
    CliResult result = loop_process.finish();
    EXPECT_TRUE(checked) << result.err;
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find("cannot reach the pool " + url_), std::string::npos) << result.err;
}

} // namespace
} // namespace kestrova::cli_test
