// pool_bench: kestrova-cli pool against kestrova-cli check, and a pool of a
// million rows.
//
// 1. Rows checked per second: `check` and `pool check` (SQLite) over the same
//    list of the verification farm's simulated proxies (bench/verify), each
//    run twice in turn, the better run of each counted.
// 2. A pool of --rows rows (1,000,000): made with the Store directly (two
//    rounds of recorded checks with a seeded mix: usable ones with latencies,
//    protocols, grades and countries), then through the built kestrova-cli:
//    `pool add` of the same addresses again (all merged), `pool stats`,
//    `pool list` with filters and a sort, `pool list` of every row, and
//    `pool check` of every row (each address refuses at once, so the figure is
//    the pool's own cost): wall time and the child's peak resident memory.
//
//   pool_bench [--count N] [--threads N] [--rows N] [--check-rows N]
//              [--folder DIR] [--cli PATH]
#include "farm_process.h"
#include "pool/history.h"
#include "pool/store.h"
#include "refusing_addresses.h"
#include "support/machine.h"
#include "truth_file.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace kestrova;
using Clock = std::chrono::steady_clock;

struct Options {
    std::size_t count = 5000;
    int threads = 200;
    std::size_t rows = 1'000'000;
    std::size_t check_rows = 1'000'000; ///< of `rows`, how many `pool check` checks
    std::string folder;
    std::string cli = KESTROVA_CLI_PATH;
};

struct Run {
    int status = -1;
    double seconds = 0;
    long peak_kb = 0;
};

/// Runs the program with `args` and `env` added, output to /dev/null unless
/// `out` names a file; its exit status, wall time and peak resident memory.
Run run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
        const std::string& err = "/dev/null") {
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment(env);
    for (char** e = environ; *e; ++e)
        environment.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    Run result;
    const auto began = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    result.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.peak_kb = usage.ru_maxrss;
    return result;
}

void report(const char* what, const Run& r, std::size_t rows) {
    std::printf("%-58s exit %d  %8.2f s  %9.0f rows/s  peak %6.1f MB\n", what, r.status, r.seconds,
                r.seconds > 0 ? static_cast<double>(rows) / r.seconds : 0.0,
                static_cast<double>(r.peak_kb) / 1024);
    std::fflush(stdout);
}

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--count")
            options.count = std::stoul(value);
        else if (name == "--threads")
            options.threads = std::stoi(value);
        else if (name == "--rows")
            options.rows = std::stoul(value);
        else if (name == "--check-rows")
            options.check_rows = std::stoul(value);
        else if (name == "--folder")
            options.folder = value;
        else if (name == "--cli")
            options.cli = value;
        else
            return false;
    }
    return argc % 2 == 1;
}

/// 1: check against pool check on the farm.
void farm_rates(const Options& options, const bench::Truth& truth, const fs::path& folder) {
    const std::string list = (folder / "farm.txt").string();
    {
        std::ofstream out(list);
        for (const bench::FarmProxy& proxy : truth.proxies)
            out << proxy.address << '\n';
    }
    const std::string db = (folder / "farm.sqlite3").string();
    const std::string threads = std::to_string(options.threads);
    std::vector<std::string> probe = {"--threads",   threads,         "--timeout", "2000",
                                      "--probe-url", truth.probe_url, "--quiet"};
    const std::size_t rows = truth.proxies.size();
    Run best_check, best_pool;
    for (int round = 0; round < 2; ++round) {
        std::vector<std::string> check = {options.cli, "check", "-f", "tsv", "-o", "/dev/null"};
        check.insert(check.end(), probe.begin(), probe.end());
        check.push_back(list);
        Run c = run(check);
        report("check", c, rows);
        fs::remove(db);
        fs::remove(db + "-wal");
        fs::remove(db + "-shm");
        run({options.cli, "pool", "add", "--db", db, "-q", list});
        std::vector<std::string> pool = {options.cli, "pool", "check", "--db", db};
        pool.insert(pool.end(), probe.begin(), probe.end());
        Run p = run(pool, {"KESTROVA_POOL_CLOCK_SPEED=0"});
        report("pool check (SQLite)", p, rows);
        if (round == 0 || c.seconds < best_check.seconds)
            best_check = c;
        if (round == 0 || p.seconds < best_pool.seconds)
            best_pool = p;
    }
    std::printf("pool check / check, rows per second (best of 2 each): %.2f\n\n",
                best_check.seconds / best_pool.seconds);
}

/// 2: a pool of `options.rows` rows.
void million(const Options& options, const fs::path& folder) {
    const std::string db = (folder / "million.sqlite3").string();
    const std::string list = (folder / "million.txt").string();
    const int port = 9; // discard: nothing listens on 127.98.x.y
    {
        std::ofstream out(list);
        for (std::size_t i = 0; i < options.rows; ++i)
            out << bench::refusing_address(i, port) << '\n';
    }
    const pool::Seconds start = 1'800'000'000;
    Run added = run({options.cli, "pool", "add", "--db", db, "-q", list},
                    {"KESTROVA_POOL_NOW=" + std::to_string(start), "KESTROVA_POOL_CLOCK_SPEED=0"});
    report("pool add (new rows)", added, options.rows);
    // Two rounds of checks, recorded through the Store as pool check does.
    {
        auto store = pool::open_store(db, false);
        std::mt19937_64 random(1);
        const char* countries[] = {"DE", "US", "FR", "NL", "RU", "CN", "BR", "IN", "GB", "JP"};
        const char* protocols[] = {"http", "http", "http", "socks5", "socks4", "https"};
        const char* grades[] = {"transparent", "anonymous", "elite", ""};
        const auto began = Clock::now();
        for (int round = 0; round < 2; ++round) {
            const pool::Seconds now = start + round * pool::day;
            for (;;) {
                std::vector<pool::Row> rows = store->lease("bench", 5000, now, 600);
                if (rows.empty())
                    break;
                for (pool::Row& row : rows) {
                    pool::Observation seen;
                    const auto draw = random() % 100;
                    // A fifth usable, a few of them flapping.
                    seen.outcome = draw < 20 ? pool::Observation::Outcome::usable
                                             : pool::Observation::Outcome::unusable;
                    seen.milliseconds = static_cast<std::int64_t>(50 + random() % 3000);
                    if (seen.outcome == pool::Observation::Outcome::usable) {
                        seen.protocol = protocols[random() % 6];
                        seen.anonymity = grades[random() % 4];
                        seen.country = countries[random() % 10];
                    } else {
                        seen.reason = "refused";
                    }
                    pool::record(row, seen, now, {});
                }
                store->write_results("bench", rows);
            }
        }
        std::printf("%-58s %8.2f s (%zu rows, in this process)\n",
                    "two rounds of recorded checks through the Store",
                    std::chrono::duration<double>(Clock::now() - began).count(), 2 * options.rows);
    }
    std::printf("the pool's file: %.1f MB\n",
                static_cast<double>(fs::file_size(db)) / (1024.0 * 1024.0));
    const std::vector<std::string> at = {"KESTROVA_POOL_NOW=" +
                                             std::to_string(start + pool::day + pool::hour),
                                         "KESTROVA_POOL_CLOCK_SPEED=0"};
    report("pool add (every row known: merged)",
           run({options.cli, "pool", "add", "--db", db, "-q", list}, at), options.rows);
    report("pool stats", run({options.cli, "pool", "stats", "--db", db}, at), options.rows);
    report("pool list --usable --min-uptime 0.9 --max-latency 500 --sort latency",
           run({options.cli, "pool", "list", "--db", db, "--usable", "--min-uptime", "0.9",
                "--max-latency", "500", "--sort", "latency", "-f", "tsv"},
               at),
           options.rows);
    report("pool list --country DE --min-anonymity elite -f json",
           run({options.cli, "pool", "list", "--db", db, "--country", "DE", "--min-anonymity",
                "elite", "-f", "json"},
               at),
           options.rows);
    report(
        "pool list --seen-within 2h --sort last-seen",
        run({options.cli, "pool", "list", "--db", db, "--seen-within", "2h", "--sort", "last-seen"},
            at),
        options.rows);
    report("pool list -f tsv (every row)",
           run({options.cli, "pool", "list", "--db", db, "-f", "tsv"}, at), options.rows);
    if (options.check_rows > 0) {
        // Everything is due a week on (the dead ones too: not yet retired,
        // failing for exactly... less than 7 days since their first failure).
        if (options.check_rows < options.rows) {
            // Keep only the first check_rows rows live.
            auto store = pool::open_store(db, false);
            std::vector<pool::Key> extra;
            for (std::size_t i = options.check_rows; i < options.rows; ++i)
                extra.push_back(pool::Key::of(bench::refusing_address(i, port)));
            store->remove(extra);
        }
        const std::vector<std::string> later = {"KESTROVA_POOL_NOW=" +
                                                    std::to_string(start + 3 * pool::day),
                                                "KESTROVA_POOL_CLOCK_SPEED=0"};
        Run checked = run({options.cli, "pool", "check", "--db", db, "--threads",
                           std::to_string(options.threads), "--no-direct-check", "-q"},
                          later, (folder / "check.err").string());
        report("pool check (every row refuses at once)", checked, options.check_rows);
    }
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: pool_bench [--count N] [--threads N] [--rows N] "
                             "[--check-rows N] [--folder DIR] [--cli PATH]\n");
        return 2;
    }
    fs::path folder = options.folder.empty()
                          ? fs::temp_directory_path() / ("pool_bench-" + std::to_string(getpid()))
                          : fs::path(options.folder);
    fs::create_directories(folder);
    std::printf("pool_bench on %s, %u cores, load %s\n", bench::cpu_model().c_str(),
                std::thread::hardware_concurrency(), bench::load_average().c_str());
    if (!bench::refuses(9)) {
        std::fprintf(stderr, "pool_bench: 127.98.0.1:9 does not refuse connections\n");
        return 1;
    }
    // The farm first: a child process, before any thread of ours.
    if (options.count > 0) {
        bench::FarmOptions farm;
        farm.count = options.count;
        std::string error;
        const std::string truth_path = (folder / "truth.tsv").string();
        auto process = bench::FarmProcess::start(farm, truth_path, error);
        if (!process) {
            std::fprintf(stderr, "pool_bench: the farm: %s\n", error.c_str());
            return 1;
        }
        auto truth = bench::read_truth(truth_path, error);
        if (!truth) {
            std::fprintf(stderr, "pool_bench: %s\n", error.c_str());
            return 1;
        }
        std::printf("the farm: %zu proxies, probe page %s; %d threads\n", truth->proxies.size(),
                    truth->probe_url.c_str(), options.threads);
        farm_rates(options, *truth, folder);
    }
    if (options.rows > 0)
        million(options, folder);
    if (options.folder.empty())
        fs::remove_all(folder);
    return 0;
}
