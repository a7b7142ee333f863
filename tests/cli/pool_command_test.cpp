// kestrova-cli pool, end to end: the built program over an SQLite pool in a
// temporary folder, against simulated proxies on loopback addresses. The
// pool's clock is injected (KESTROVA_POOL_NOW, KESTROVA_POOL_CLOCK_SPEED):
// nothing sleeps through an interval.
#include "cli/pool_rows.h"
#include "cli_fixture.h"
#include "pool/history.h"
#include "pool/schema.h"
#include "pool/store.h"

#include <csignal>
#include <cstdlib>
#include <sqlite3.h>
#include <thread>

namespace kestrova::cli_test {
namespace {

constexpr pool::Seconds start = 1'800'000'000;

/// Sets an environment variable for the children started while it lives.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { ::unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
};

class PoolCommand : public CliFixture {
protected:
    void SetUp() override {
        CliFixture::SetUp();
        db_ = path_of("pool.sqlite3");
    }

    std::vector<std::string> pool_args(const std::string& action,
                                       std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"pool", action, "--db", db_};
        if (action == "check")
            args.insert(args.end(), {"--probe-url", probe_page_url});
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    /// Runs a pool command at pool time `now`.
    CliResult pool_at(pool::Seconds now, const std::string& action,
                      std::vector<std::string> more = {}, const std::string& input = {}) {
        ScopedEnv clock("KESTROVA_POOL_NOW", std::to_string(now));
        ScopedEnv still("KESTROVA_POOL_CLOCK_SPEED", "0");
        return run_cli(pool_args(action, std::move(more)), input);
    }
    std::vector<pool::Row> rows(bool retired = true) {
        auto store = pool::open_store(db_, false);
        std::vector<pool::Row> out;
        pool::ListQuery query;
        query.retired = retired;
        store->list(query, [&out](const pool::Row& row) {
            out.push_back(row);
            return true;
        });
        return out;
    }
    std::int64_t total_checks() {
        std::int64_t total = 0;
        for (const pool::Row& row : rows())
            total += row.checks;
        return total;
    }
    std::string list_file(const std::vector<std::string>& addresses) {
        std::string text;
        for (const std::string& address : addresses)
            text += address + "\n";
        return write_file("list.txt", text);
    }

    std::string db_;
};

TEST_F(PoolCommand, AddsMergesChecksWhenDueAndLists) {
    const std::string good = add_good_proxy(), slow = add_good_proxy(300ms), bad = add_bad_proxy(),
                      refused = refused_address();
    const std::string list =
        write_file("list.txt", "# a list\n" + good + "\n\n" + slow + "\nnot an address\n" + bad +
                                   "\n" + refused + "\n");
    CliResult added = pool_at(start, "add", {list});
    ASSERT_EQ(added.exit_code, 0) << added.err;
    EXPECT_NE(added.err.find("1 line is not a proxy address (line 5); skipped"), std::string::npos)
        << added.err;
    EXPECT_NE(added.err.find("4 added, 0 known already"), std::string::npos) << added.err;
    // The same list again, and from standard input: merged, never doubled.
    CliResult again = pool_at(start + 10, "add", {}, good + "\nsocks5://" + good + "\n");
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.err.find("1 added, 1 known already"), std::string::npos) << again.err;
    EXPECT_EQ(rows().size(), 5u);

    CliResult checked = pool_at(start + 20, "check", {"--timeout", "3000"});
    ASSERT_EQ(checked.exit_code, 0) << checked.err;
    EXPECT_NE(checked.err.find("5 of 5 checked: 2 usable, 3 unusable"), std::string::npos)
        << checked.err;
    for (const pool::Row& row : rows()) {
        EXPECT_EQ(row.checks, 1) << row.key.proxy();
        EXPECT_EQ(row.lease_owner, "");
        EXPECT_EQ(row.last_checked, start + 20);
    }
    // Nothing is due until the interval has passed.
    CliResult early = pool_at(start + 20 + 29 * pool::minute, "check");
    EXPECT_EQ(early.exit_code, 0) << early.err;
    EXPECT_NE(early.err.find("no row is due (the next at "), std::string::npos) << early.err;
    EXPECT_EQ(total_checks(), 5);
    CliResult due = pool_at(start + 20 + 30 * pool::minute, "check");
    ASSERT_EQ(due.exit_code, 0) << due.err;
    EXPECT_EQ(total_checks(), 10);

    CliResult usable = pool_at(start + pool::hour, "list", {"--usable", "--sort", "latency"});
    ASSERT_EQ(usable.exit_code, 0) << usable.err;
    EXPECT_EQ(usable.out, good + "\n" + slow + "\n");
    CliResult fast = pool_at(start + pool::hour, "list", {"--max-latency", "250"});
    EXPECT_EQ(fast.out, good + "\n");
    CliResult steady = pool_at(start + pool::hour, "list", {"--min-uptime", "0.9", "-f", "tsv"});
    std::vector<std::string> lines = lines_of(steady.out);
    ASSERT_EQ(lines.size(), 2u) << steady.out;
    std::vector<std::string> fields = tsv_fields(lines[0]);
    ASSERT_EQ(fields.size(), 24u) << lines[0];
    EXPECT_EQ(fields[0], good);
    EXPECT_EQ(fields[1], "usable");
    EXPECT_EQ(fields[14], "2"); // checks
    EXPECT_EQ(fields[15], "2"); // successes
    EXPECT_EQ(fields[16], "1.000");
    CliResult header = pool_at(start, "list", {"-f", "tsv", "--header", "--limit", "0"});
    EXPECT_TRUE(header.out.starts_with("address\toutcome\t")) << header.out;
    EXPECT_NE(header.out.find("\tchecks\tsuccesses\tuptime\tlatency_median\tlatency_p95\t"
                              "first_seen\tlast_checked\tlast_usable\tnext_due\tretired\n"),
              std::string::npos)
        << header.out;
    CliResult recent = pool_at(start + 20 + 30 * pool::minute + 3 * pool::hour, "list",
                               {"--seen-within", "2h", "-f", "jsonl"});
    EXPECT_EQ(recent.out, "");
    CliResult json = pool_at(start + pool::hour, "list", {"-f", "json", "--sort", "uptime"});
    EXPECT_TRUE(json.out.starts_with("[\n  {\"address\": ")) << json.out;
    EXPECT_NE(json.out.find("\"checks\": 2, \"successes\": 2, \"uptime\": 1.000"),
              std::string::npos)
        << json.out;
    EXPECT_TRUE(json.out.ends_with("}\n]\n")) << json.out;

    CliResult stats = pool_at(start + pool::hour, "stats");
    ASSERT_EQ(stats.exit_code, 0) << stats.err;
    EXPECT_NE(stats.out.find("rows 5 (live 5, retired 0)"), std::string::npos) << stats.out;
    EXPECT_NE(stats.out.find("usable 2, unusable 3"), std::string::npos) << stats.out;
    EXPECT_NE(stats.out.find("protocol: (none yet) 3, http 2"), std::string::npos) << stats.out;

    CliResult removed = pool_at(start, "remove", {refused, "socks5://" + good});
    ASSERT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_NE(removed.err.find("removed 2 of 2 addresses"), std::string::npos) << removed.err;
    EXPECT_EQ(rows().size(), 3u);
}

TEST_F(PoolCommand, RetiresTheDeadAfterRetireAfter) {
    const std::string good = add_good_proxy(), refused = refused_address();
    ASSERT_EQ(pool_at(start, "add", {list_file({good, refused})}).exit_code, 0);
    // Checked every day (each is due by then) for three days, --retire-after 2d.
    for (int day = 0; day <= 3; ++day) {
        CliResult run = pool_at(start + day * pool::day, "check", {"--retire-after", "2d", "-q"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
    }
    std::vector<pool::Row> all = rows();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].retired, 0);
    EXPECT_EQ(all[1].retired, start + 3 * pool::day);
    // Failing since its first check: not retired two days after it (not
    // longer than 2d), retired by the sweep before the fourth.
    EXPECT_EQ(all[1].checks, 3);
    CliResult listed = pool_at(start + 3 * pool::day, "list", {"-f", "tsv"});
    EXPECT_EQ(lines_of(listed.out).size(), 1u) << listed.out;
    CliResult with_retired = pool_at(start + 3 * pool::day, "list", {"-f", "tsv", "--retired"});
    EXPECT_EQ(lines_of(with_retired.out).size(), 2u) << with_retired.out;
    CliResult removed = pool_at(start, "remove", {"--retired"});
    EXPECT_NE(removed.err.find("and 1 retired row"), std::string::npos) << removed.err;
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(PoolCommand, RefusesAFileThatIsNoPoolAndANewerPool) {
    const std::string text = write_file("list.txt", "1.2.3.4:80\n");
    CliResult not_pool = run_cli({"pool", "list", "--db", text});
    EXPECT_EQ(not_pool.exit_code, 1);
    EXPECT_EQ(not_pool.err,
              "kestrova-cli pool: " + text + " is not a Kestrova pool (not an SQLite database)\n");
    EXPECT_EQ(read_file(text), "1.2.3.4:80\n");

    ASSERT_EQ(pool_at(start, "add", {text}).exit_code, 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    std::string newer = std::to_string(pool::latest_schema() + 1);
    ASSERT_EQ(
        sqlite3_exec(db,
                     ("UPDATE pool_meta SET value = '" + newer + "' WHERE name = 'schema'").c_str(),
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
    for (const char* action : {"list", "check", "stats", "add"}) {
        SCOPED_TRACE(action);
        CliResult run = pool_at(start, action,
                                std::string(action) == "add" ? std::vector<std::string>{text}
                                                             : std::vector<std::string>{});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.err.find(db_ + " is a pool of a newer Kestrova (schema " + newer),
                  std::string::npos)
            << run.err;
    }
    CliResult missing = run_cli({"pool", "list", "--db", path_of("none.sqlite3")});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find("there is no pool at"), std::string::npos) << missing.err;
}

TEST_F(PoolCommand, ASecondCheckerWaitsThenRefuses) {
    std::vector<std::string> slow;
    for (int i = 0; i < 8; ++i)
        slow.push_back(add_good_proxy(7000ms));
    ASSERT_EQ(pool_at(start, "add", {list_file(slow)}).exit_code, 0);
    ScopedEnv clock("KESTROVA_POOL_NOW", std::to_string(start));
    CliProcess first(pool_args("check", {"--timeout", "12000", "-t", "8"}));
    // Give it time to claim the pool and start its probes.
    first.still_running_after(1000ms);
    auto began = std::chrono::steady_clock::now();
    CliResult second = run_cli(pool_args("check"));
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.err.find("another pool check is running on " + db_ + " (process " +
                              std::to_string(first.pid()) + ")"),
              std::string::npos)
        << second.err;
    EXPECT_GE(waited, 2900ms);
    CliResult done = first.finish(30s);
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(total_checks(), 8);
}

// kill -9 in the middle: the store opens, is whole, and the next run
// checks exactly the rows whose results were never committed.
TEST_F(PoolCommand, AKilledCheckerLosesAtMostABatchAndTheNextFinishes) {
    std::vector<std::string> proxies;
    for (int i = 0; i < 48; ++i)
        proxies.push_back(i % 3 == 0 ? add_bad_proxy() : add_good_proxy(200ms));
    ASSERT_EQ(pool_at(start, "add", {list_file(proxies)}).exit_code, 0);
    {
        ScopedEnv clock("KESTROVA_POOL_NOW", std::to_string(start));
        CliProcess checker(pool_args("check", {"-t", "2", "-q"}));
        // Until some results are in, and more to come.
        const auto until = std::chrono::steady_clock::now() + 20s;
        std::int64_t seen = 0;
        while (std::chrono::steady_clock::now() < until) {
            ASSERT_TRUE(checker.still_running_after(100ms)) << checker.errors_so_far();
            seen = total_checks();
            if (seen >= 6)
                break;
        }
        ASSERT_GE(seen, 6);
        ASSERT_LT(seen, 40);
        checker.send_signal(SIGKILL);
        checker.finish(5s);
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* check = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(check, 0))), "ok");
    sqlite3_finalize(check);
    sqlite3_close(db);
    const std::int64_t before = total_checks();
    std::size_t leased = 0;
    for (const pool::Row& row : rows())
        leased += row.lease_owner.empty() ? 0 : 1;
    EXPECT_GT(leased, 0u); // the killed checker's leases are still there

    // A second run (at the same time: nothing checked is due again) takes
    // the killed checker's leases and checks every row not written.
    CliResult second = pool_at(start + 1, "check", {"-t", "8", "-q"});
    ASSERT_EQ(second.exit_code, 0) << second.err;
    for (const pool::Row& row : rows()) {
        EXPECT_EQ(row.checks, 1) << row.key.proxy();
        EXPECT_EQ(row.lease_owner, "") << row.key.proxy();
    }
    EXPECT_EQ(total_checks(), 48);
    EXPECT_LT(before, 48);
}

TEST_F(PoolCommand, LoopChecksAgainWhenDueAndEndsCleanlyOnSigterm) {
    const std::string good = add_good_proxy(), refused = refused_address();
    ASSERT_EQ(pool_at(start, "add", {list_file({good, refused})}).exit_code, 0);
    // Pool time runs 1200 times as fast: the 30 minutes after a first check
    // take 1.5 s, the next hour 3 s.
    ScopedEnv clock("KESTROVA_POOL_NOW", std::to_string(start));
    ScopedEnv speed("KESTROVA_POOL_CLOCK_SPEED", "1200");
    CliProcess looping(pool_args("check", {"--loop", "-q"}));
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until && total_checks() < 6)
        ASSERT_TRUE(looping.still_running_after(100ms)) << looping.errors_so_far();
    EXPECT_GE(total_checks(), 6);
    looping.send_signal(SIGTERM);
    CliResult ended = looping.finish(10s);
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    for (const pool::Row& row : rows()) {
        EXPECT_GE(row.checks, 3) << row.key.proxy();
        EXPECT_EQ(row.lease_owner, "");
    }
}

// SIGTERM while rows are out: they are finished, and the rows never
// launched are given back, still due.
TEST_F(PoolCommand, SigtermFinishesTheProbesOutAndGivesTheRestBack) {
    std::vector<std::string> slow;
    for (int i = 0; i < 12; ++i)
        slow.push_back(add_good_proxy(1500ms));
    ASSERT_EQ(pool_at(start, "add", {list_file(slow)}).exit_code, 0);
    ScopedEnv clock("KESTROVA_POOL_NOW", std::to_string(start));
    CliProcess looping(pool_args("check", {"--loop", "-t", "3", "--timeout", "5000"}));
    looping.still_running_after(700ms);
    looping.send_signal(SIGTERM);
    CliResult ended = looping.finish(15s);
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    std::size_t checked = 0, due = 0;
    for (const pool::Row& row : rows()) {
        EXPECT_EQ(row.lease_owner, "") << row.key.proxy();
        if (row.checks == 1) {
            ++checked;
            EXPECT_EQ(row.outcome, "usable");
        } else {
            EXPECT_EQ(row.next_due, 0); // still never checked
            ++due;
        }
    }
    EXPECT_EQ(checked, 3u); // the three probes out
    EXPECT_EQ(due, 9u);
    // Without --loop a signal's exit code tells.
    CliProcess once(pool_args("check", {"-t", "3", "--timeout", "5000"}));
    once.still_running_after(700ms);
    once.send_signal(SIGTERM);
    EXPECT_EQ(once.finish(15s).exit_code, 143);
}

TEST_F(PoolCommand, WrongUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"pool"}, "name a pool command"},
        {{"pool", "lsit"}, "unknown pool command \"lsit\"; did you mean \"list\"?"},
        {{"pool", "list", "--min-uptime", "90"}, "--min-uptime takes a fraction from 0 to 1"},
        {{"pool", "list", "--seen-within", "soon"}, "--seen-within takes a time"},
        {{"pool", "list", "--sort", "speed"}, "--sort takes latency, uptime, last-seen"},
        {{"pool", "check", "--format", "tsv"}, "unknown option --format"},
        {{"pool", "check", "--retire-after", "0"}, "--retire-after takes a time"},
        {{"pool", "check", "--threads", "0"}, "--threads takes a whole number"},
        {{"pool", "remove"}, "name the addresses to remove"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        CliResult run = run_cli(c.args);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    }
    CliResult help = run_cli({"pool", "check", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(help.out.starts_with("usage: kestrova-cli pool add")) << help.out;
}

TEST(PoolParts, ACheckResultRoundTripsThroughAPoolRow) {
    cli::CheckResult result;
    result.address = "socks5://1.2.3.4:1080";
    result.outcome = cli::ProbeOutcome::usable;
    result.milliseconds = 240;
    result.protocol = "socks5";
    result.anonymity = "elite";
    result.exit_address = "9.9.9.9";
    result.integrity = "intact";
    result.tls = "genuine";
    result.country = "DE";
    result.asn = 3320;
    result.as_org = "Deutsche Telekom AG";
    result.exit_differs = true;
    pool::Row row;
    row.key = pool::Key::of("socks5://1.2.3.4:1080");
    pool::record(row, cli::pool_observation(result), start, {});
    EXPECT_EQ(row.country, "DE");
    EXPECT_EQ(row.asn, "3320");
    cli::CheckResult back = cli::pool_result(row);
    EXPECT_EQ(back.address, result.address);
    EXPECT_EQ(back.outcome, result.outcome);
    EXPECT_EQ(back.milliseconds, 240);
    EXPECT_EQ(back.protocol, "socks5");
    EXPECT_EQ(back.anonymity, "elite");
    EXPECT_EQ(back.exit_address, "9.9.9.9");
    EXPECT_EQ(back.integrity, "intact");
    EXPECT_EQ(back.tls, "genuine");
    EXPECT_EQ(back.country, "DE");
    EXPECT_EQ(back.asn, 3320u);
    EXPECT_EQ(back.as_org, "Deutsche Telekom AG");
    EXPECT_EQ(back.exit_differs, std::optional<bool>(true));
    // an unusable check later keeps what was known
    cli::CheckResult refused;
    refused.address = result.address;
    refused.outcome = cli::ProbeOutcome::unusable;
    refused.reason = "refused";
    pool::record(row, cli::pool_observation(refused), start + 60, {});
    back = cli::pool_result(row);
    EXPECT_EQ(back.reason, "refused");
    EXPECT_EQ(back.country, "DE");
    EXPECT_FALSE(back.usable());
    EXPECT_EQ(cli::pool_result(pool::Row{}).reason, "not-checked-yet");
}

} // namespace
} // namespace kestrova::cli_test
