// What protocol detection costs: kestrova-cli check --protocol auto over a
// mixed list (squid, microsocks, danted, refused and silent addresses) against
// the sum of one run per group with that group's own protocol (the refused
// and silent groups with the default). Each run is a child process; the
// figures are wall times, medians of several rounds, once with many probes at
// once and once with one at a time (where wall time is the sum of every
// address's cost).
//
//   protocol_bench [--each N] [--rounds R] [--timeout MS]
#include "support/loopback_server.h"
#include "support/machine.h"
#include "support/real_proxies.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

// posix_spawn passes this to each child, so the checks run with the bench's own environment.
extern char** environ;

namespace {

using namespace kestrova;
using test_support::Dante;
using test_support::Microsocks;
using test_support::ReceivedRequest;
using test_support::Reply;
using test_support::Squid;

// One kind of address in the list; `addresses[i]` of every group is filled in the same pass of the
// start loop in main.
struct Group {
    std::string name;
    // The protocol this group's own run passes to --protocol; the refused and silent groups use
    // http.
    std::string protocol; ///< its own
    std::vector<std::string> addresses;
};

// What one child run gave; the defaults (seconds -1, usable 0) are also what a failed spawn or a
// non-zero exit returns.
struct Run {
    double seconds = -1;
    int usable = 0;
};

// A folder named after this process id under the temporary directory, so two benches running at
// once do not write the same list and output files; main removes it at the end.
std::filesystem::path work_folder() {
    auto folder = std::filesystem::temp_directory_path() /
                  ("kestrova-protocol-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return folder;
}

// Writes `addresses` to list.txt, runs kestrova-cli check on it and waits for it; the wall time
// runs from just before the spawn to the reaping. Every call reuses list.txt and out.txt in
// `folder`, so calls must not overlap.
Run run_check(const std::vector<std::string>& addresses, const std::string& protocol, int threads,
              int timeout_ms, const std::string& probe_url, const std::filesystem::path& folder) {
    const std::string list = (folder / "list.txt").string(), out = (folder / "out.txt").string();
    {
        std::ofstream file(list);
        for (const std::string& address : addresses)
            file << address << '\n';
    }
    std::vector<std::string> args = {KESTROVA_CLI_PATH,
                                     "check",
                                     "--protocol",
                                     protocol,
                                     "--threads",
                                     std::to_string(threads),
                                     "--timeout",
                                     std::to_string(timeout_ms),
                                     "--probe-url",
                                     probe_url,
                                     "--quiet",
                                     "--output",
                                     out,
                                     list};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    Run run;
    const auto started = std::chrono::steady_clock::now();
    pid_t child = -1;
    if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return run;
    int status = 0;
    waitpid(child, &status, 0);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return Run{};
    // Each line of the output file is counted as one usable address.
    std::ifstream usable(out);
    for (std::string line; std::getline(usable, line);)
        ++run.usable;
    return run;
}

// Takes the vector by value so the caller's order stays; with an even count it gives the upper of
// the two middle values, and it needs at least one value.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The first occurrence of `name` wins; an option with no value after it falls back, and a value
// that is not a number gives 0 through atoi.
int number_option(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == name)
            return std::atoi(argv[i + 1]);
    return fallback;
}

} // namespace

int main(int argc, char** argv) {
    const int each = number_option(argc, argv, "--each", 3);
    const int rounds = number_option(argc, argv, "--rounds", 3);
    const int timeout_ms = number_option(argc, argv, "--timeout", 2000);
    bench::print_machine("protocol_bench: check --protocol auto against each group's protocol");
    if (!Squid::installed() || !Microsocks::installed() || !Dante::installed()) {
        std::printf("squid, microsocks and danted are needed\n");
        return 1;
    }
    // The page every usable proxy must fetch: a loopback server that answers any request with the
    // same small text page.
    test_support::ServerLoop loop;
    const std::uint16_t page_port = loop.listen(
        "127.0.0.1", 0, [](const ReceivedRequest&) { return Reply::text("<p>百度一下</p>"); });
    const std::string probe_url = "http://127.0.0.1:" + std::to_string(page_port) + "/";

    // These hold the started proxies until main returns; only their addresses go into the groups.
    std::vector<Squid> squids;
    std::vector<Microsocks> microsockses;
    std::vector<Dante> dantes;
    // The order is fixed: the loop below fills groups 0 to 4 by index.
    std::vector<Group> groups = {{"squid", "http", {}},
                                 {"microsocks", "socks5", {}},
                                 {"danted", "socks5", {}},
                                 {"refused", "http", {}},
                                 {"silent", "http", {}}};
    for (int i = 0; i < each; ++i) {
        auto squid = Squid::start();
        auto microsocks = Microsocks::start();
        auto dante = Dante::start();
        if (!squid || !microsocks || !dante) {
            std::printf("a proxy did not start\n");
            return 1;
        }
        groups[0].addresses.push_back(squid->host_port());
        groups[1].addresses.push_back(microsocks->host_port());
        groups[2].addresses.push_back(dante->host_port());
        squids.push_back(std::move(*squid));
        microsockses.push_back(std::move(*microsocks));
        dantes.push_back(std::move(*dante));
        // A loopback port nothing listens on, so the probe is refused at once.
        groups[3].addresses.push_back("127.0.0.1:" +
                                      std::to_string(test_support::unused_port("127.0.0.1")));
        const std::string silent = "127.0.0." + std::to_string(20 + i);
        groups[4].addresses.push_back(
            silent + ":" + std::to_string(loop.listen(silent, 0, [](const ReceivedRequest&) {
                return Reply::hang();
            })));
    }
    // Interleaves the groups: squid, microsocks, danted, refused, silent for i = 0, then again for
    // i = 1, so each = 3 gives 15 addresses.
    std::vector<std::string> mixed;
    for (int i = 0; i < each; ++i)
        for (const Group& group : groups)
            mixed.push_back(group.addresses[i]);
    // Only the squid, microsocks and danted addresses can be usable.
    const int expected_usable = 3 * each;

    const auto folder = work_folder();
    std::printf("list: %zu addresses (%d each of squid, microsocks, danted, refused, silent); "
                "time-out %d ms; median of %d rounds\n",
                mixed.size(), each, timeout_ms, rounds);
    // 30 probes at once first, then one at a time, where the wall time is the sum of every
    // address's cost.
    for (int threads : {30, 1}) {
        std::vector<double> auto_times, group_sums;
        std::vector<std::vector<double>> group_times(groups.size());
        bool verdicts_right = true;
        // Each round runs the auto check and then the five group runs, so the two sides are
        // measured alternately.
        for (int round = 0; round < rounds; ++round) {
            Run detected = run_check(mixed, "auto", threads, timeout_ms, probe_url, folder);
            // Turns false for good once any round, auto or summed over the groups, finds a
            // different number of usable addresses.
            verdicts_right = verdicts_right && detected.usable == expected_usable;
            auto_times.push_back(detected.seconds);
            double sum = 0;
            int usable = 0;
            for (std::size_t g = 0; g < groups.size(); ++g) {
                Run own = run_check(groups[g].addresses, groups[g].protocol, threads, timeout_ms,
                                    probe_url, folder);
                group_times[g].push_back(own.seconds);
                sum += own.seconds;
                usable += own.usable;
            }
            verdicts_right = verdicts_right && usable == expected_usable;
            // The median is taken over these per-round sums, not over the sum of per-group
            // medians.
            group_sums.push_back(sum);
        }
        std::printf("\n--threads %d\n", threads);
        for (std::size_t g = 0; g < groups.size(); ++g)
            std::printf("  %-10s --protocol %-6s %7.3f s\n", groups[g].name.c_str(),
                        groups[g].protocol.c_str(), median(group_times[g]));
        const double sum = median(group_sums), detected = median(auto_times);
        std::printf("  sum of the groups          %7.3f s\n", sum);
        std::printf("  --protocol auto, mixed     %7.3f s\n", detected);
        // Above 1 means detection costs more: a sum of 2.0 s against 2.5 s for auto gives 1.25.
        std::printf("  ratio auto / sum           %7.3f\n", detected / sum);
        std::printf("  usable found: %s\n",
                    verdicts_right ? "as expected in every run" : "NOT as expected (see above)");
    }
    std::filesystem::remove_all(folder);
    return 0;
}
