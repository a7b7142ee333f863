// postgres_bench: kestrova-cli pool check on a PostgreSQL pool against check
// on the same list of the verification farm's proxies (rows per second), and
// two checkers sharing the pool against one. The server is one of the tests'
// own (tests/support/postgres_server.h) on this machine, so it takes its
// share of the same cores; the farm's proxies all answer (good, by default),
// so probes and the pool, not time-outs, set the pace.
//
//   postgres_bench [--count N] [--threads N] [--mix MIX] [--cli PATH]
#include "farm_process.h"
#include "support/machine.h"
#include "support/postgres_server.h"
#include "truth_file.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Needed to copy this process's environment into each child's, behind the added setting.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace kestrova;
using Clock = std::chrono::steady_clock;

// Defaults: a farm of 5000 proxies, 200 probe threads per checker, all of them "good", and the
// built kestrova-cli.
struct Options {
    std::size_t count = 5000;
    int threads = 200;
    std::string mix = "good=100";
    std::string cli = KESTROVA_CLI_PATH;
};

/// Starts the program with `args` (pool's clock held still, so nothing
/// comes due again during a run), standard error to `err`.
pid_t spawn(const std::vector<std::string>& args, const std::string& err = "/dev/null") {
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // The clock setting is placed first, ahead of every inherited entry.
    std::vector<std::string> environment = {"KESTROVA_POOL_CLOCK_SPEED=0"};
    for (char** e = environ; *e; ++e)
        environment.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child never reads input and its output is discarded, so only its run time matters.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so args[0] must be a path to the program.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

/// Waits for every one of `pids`; false when one failed.
bool wait_all(const std::vector<pid_t>& pids) {
    bool ok = true;
    for (pid_t pid : pids) {
        int status = 0;
        // The children run at the same time, so waiting for them in order does not add to the
        // total time.
        waitpid(pid, &status, 0);
        // Exit status 0 or 3 counts as success; a signal or any other status makes the whole
        // result false.
        ok = ok && WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3);
    }
    return ok;
}

/// Runs `processes` copies of `args` at once; wall seconds until all ended.
double timed(const std::vector<std::string>& args, int processes) {
    const auto began = Clock::now();
    std::vector<pid_t> pids;
    for (int i = 0; i < processes; ++i)
        pids.push_back(spawn(args));
    if (!wait_all(pids))
        std::printf("  (a run failed: %s ...)\n", args[1].c_str());
    return std::chrono::duration<double>(Clock::now() - began).count();
}

void report(const char* what, double seconds, std::size_t rows) {
    // Rows per second comes from the whole list divided by wall seconds: 5000 rows in 2.5 s gives
    // 2000 rows/s.
    std::printf("%-44s %8.2f s  %9.0f rows/s\n", what, seconds,
                static_cast<double>(rows) / seconds);
    // Flushes each line so results show up as they come when output goes to a pipe or file.
    std::fflush(stdout);
}

bool parse(int argc, char** argv, Options& options) {
    // Arguments are read as name/value pairs; an unknown name fails the parse.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--count")
            options.count = std::stoul(value);
        else if (name == "--threads")
            options.threads = std::stoi(value);
        else if (name == "--mix")
            options.mix = value;
        else if (name == "--cli")
            options.cli = value;
        else
            return false;
    }
    // An odd argc means every name had its value: "--count 10" gives argc 3, while a bare
    // "--count" gives 2 and fails.
    return argc % 2 == 1;
}

/// A fresh database with the list added: its URL.
std::string fresh_pool(test_support::PostgresServer& server, const Options& options,
                       const std::string& list) {
    // An empty URL means the database could not be made; pool add must also end with status 0 or
    // 3.
    const std::string url = server.create_database();
    if (url.empty() || !wait_all({spawn({options.cli, "pool", "add", "--db", url, "-q", list})})) {
        std::fprintf(stderr, "postgres_bench: cannot make a pool\n");
        std::exit(1);
    }
    return url;
}

void rates(const Options& options, const bench::Truth& truth, const fs::path& folder,
           test_support::PostgresServer& server) {
    const std::string list = (folder / "farm.txt").string();
    {
        std::ofstream out(list);
        for (const bench::FarmProxy& proxy : truth.proxies)
            out << proxy.address << '\n';
    }
    const std::size_t rows = truth.proxies.size();
    const std::vector<std::string> probe = {"--threads",   std::to_string(options.threads),
                                            "--timeout",   "2000",
                                            "--probe-url", truth.probe_url,
                                            "--quiet"};
    // These hold seconds, so lower is better and the minimum is kept.
    double best_check = 0, best_one = 0, best_two = 0;
    for (int round = 0; round < 2; ++round) {
        std::vector<std::string> check = {options.cli, "check", "-f", "tsv", "-o", "/dev/null"};
        check.insert(check.end(), probe.begin(), probe.end());
        check.push_back(list);
        const double c = timed(check, 1);
        report("check", c, rows);
        // pool[4] is the database URL, so it can be swapped without rebuilding the command.
        std::vector<std::string> pool = {options.cli, "pool", "check", "--db",
                                         fresh_pool(server, options, list)};
        pool.insert(pool.end(), probe.begin(), probe.end());
        const double one = timed(pool, 1);
        report("pool check (PostgreSQL), one checker", one, rows);
        // A fresh pool, so the two checkers start with every row unchecked, just as the single
        // checker did.
        pool[4] = fresh_pool(server, options, list);
        const double two = timed(pool, 2);
        report("pool check (PostgreSQL), two checkers at once", two, rows);
        best_check = round == 0 ? c : std::min(best_check, c);
        best_one = round == 0 ? one : std::min(best_one, one);
        best_two = round == 0 ? two : std::min(best_two, two);
    }
    // The row count is the same for both, so the ratio of times is the ratio of rates: check 10 s
    // and pool 12.5 s gives 0.80.
    std::printf("best of 2 each: pool check / check, rows per second: %.2f\n",
                best_check / best_one);
    // Above 1 when two checkers together finish the list faster than one: 12 s for one against 8 s
    // for two gives 1.50.
    std::printf("best of 2 each: two checkers / one, rows per second: %.2f\n", best_one / best_two);
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: postgres_bench [--count N] [--threads N] [--mix MIX] "
                             "[--cli PATH]\n");
        return 2;
    }
    std::printf("postgres_bench on %s, %u cores, load %s\n", bench::cpu_model().c_str(),
                std::thread::hardware_concurrency(), bench::load_average().c_str());
    // The process id in the folder name keeps runs made at the same time apart.
    const fs::path folder =
        fs::temp_directory_path() / ("postgres_bench-" + std::to_string(getpid()));
    fs::create_directories(folder);
    bench::FarmOptions farm;
    farm.count = options.count;
    auto mix = bench::parse_mix(options.mix);
    if (!mix) {
        std::fprintf(stderr, "postgres_bench: --mix: %s is no mix\n", options.mix.c_str());
        return 2;
    }
    farm.mix = *mix;
    std::string error;
    const std::string truth_path = (folder / "truth.tsv").string();
    // The farm first: a child process, before any thread of ours.
    auto process = bench::FarmProcess::start(farm, truth_path, error);
    if (!process) {
        std::fprintf(stderr, "postgres_bench: the farm: %s\n", error.c_str());
        return 1;
    }
    auto truth = bench::read_truth(truth_path, error);
    if (!truth) {
        std::fprintf(stderr, "postgres_bench: %s\n", error.c_str());
        return 1;
    }
    // Started after the farm, so the farm is already a child process before the server starts.
    std::unique_ptr<test_support::PostgresServer> server =
        test_support::PostgresServer::start(error);
    if (!server) {
        std::fprintf(stderr, "postgres_bench: PostgreSQL: %s\n", error.c_str());
        return 1;
    }
    std::printf("the farm: %zu proxies (%s), probe page %s; %d threads a checker; PostgreSQL on "
                "127.0.0.1:%u, same machine\n",
                truth->proxies.size(), options.mix.c_str(), truth->probe_url.c_str(),
                options.threads, server->port());
    rates(options, *truth, folder, *server);
    server.reset();
    fs::remove_all(folder);
    return 0;
}
