// What --integrity finds and what it costs: kestrova-cli check over a farm
// with tampering proxies (a script injected, bytes appended, one byte
// changed) besides the default mix, with and without --integrity, in turn
// (A B, then B A, ...). Prints precision and recall of "modified" and of
// "usable" under each, and the wall time of each run, the ratio of each pair
// and the ratio of the medians.
//
//   integrity_bench --cli PATH [--threads T] [--rounds R] [farm options]
#include "../support/machine.h"
#include "cli_run.h"
#include "farm_args.h"
#include "farm_tampering.h"
#include "scoring.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace kestrova::bench;

namespace {

// parse_arguments sets 2000 proxies and the tampering mix before reading any flags, so flags
// override these farm defaults.
struct Options {
    FarmOptions farm;
    std::string cli;
    int threads = 200;
    int rounds = 5;
};

void print_usage() {
    std::fprintf(stderr,
                 "usage: integrity_bench --cli PATH [--threads T] [--rounds R] [farm options]\n"
                 "  --cli PATH         kestrova-cli to run\n"
                 "  --threads T        its --threads (200)\n"
                 "  --rounds R         pairs of runs, with and without --integrity (5)\n"
                 "Farm options (the mix defaults to the farm's own plus 4 shares of each\n"
                 "tampering kind):\n%s",
                 farm_option_help());
}

bool parse_arguments(int argc, char** argv, Options& options) {
    options.farm.count = 2000;
    options.farm.mix = mix_with_tampering();
    // Arguments come in name/value pairs. A lone trailing name is never read, and the odd-argc
    // check at the end rejects it.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const std::string_view value = argv[i + 1];
        std::string error;
        std::uint64_t number = 0;
        if (name == "--cli")
            options.cli = value;
        else if (name == "--threads" && parse_count(value, 10'000, number) && number > 0)
            options.threads = static_cast<int>(number);
        else if (name == "--rounds" && parse_count(value, 100, number) && number > 0)
            options.rounds = static_cast<int>(number);
        else if (!take_farm_option(name, value, options.farm, error) || !error.empty()) {
            std::fprintf(stderr, "integrity_bench: %s\n",
                         error.empty() ? ("cannot use " + std::string(name)).c_str()
                                       : error.c_str());
            return false;
        }
    }
    // A kestrova-cli path is required, and argc must be odd, counting the program name.
    return argc % 2 == 1 && !options.cli.empty();
}

struct Run {
    CliRunResult result;
    Score usable;
    std::optional<Score> modified; ///< with --integrity
};

/// With --integrity a tampering proxy deserves "unusable".
std::vector<FarmProxy> truth_under_integrity(std::vector<FarmProxy> proxies) {
    for (FarmProxy& proxy : proxies)
        proxy.usable = proxy.usable && !proxy.modified;
    return proxies;
}

Run run_once(const ProxyFarm& farm, const Options& options, bool integrity) {
    // Each run's scratch path carries this process's id, so two benchmarks running at once get
    // different paths.
    CliSettings settings{options.cli,
                         options.threads,
                         options.farm.timeout_ms,
                         farm.probe_url(),
                         "/tmp/kestrova-integrity-bench-" + std::to_string(getpid()),
                         600,
                         {},
                         {}};
    if (integrity)
        settings.more_words = {"--integrity"};
    Run run{run_cli(farm.proxies(), settings), {}, {}};
    // Verdicts follow the farm's order. A proxy missing from the CLI's output counts as no verdict
    // (nullopt), not as unusable.
    std::vector<std::optional<bool>> usable, modified;
    for (const FarmProxy& proxy : farm.proxies()) {
        const auto said = run.result.usable_by_address.find(proxy.address);
        const bool answered = said != run.result.usable_by_address.end();
        usable.push_back(answered ? std::optional<bool>(said->second) : std::nullopt);
        modified.push_back(
            answered
                ? std::optional<bool>(run.result.integrity_by_address[proxy.address] == "modified")
                : std::nullopt);
    }
    // Under --integrity a tampering proxy should be unusable, so usable is scored against that
    // adjusted truth and modified against each proxy's modified flag. Without --integrity there is
    // no modified score.
    if (integrity) {
        run.usable = score(truth_under_integrity(farm.proxies()), usable);
        run.modified = score_of(farm.proxies(), modified, &FarmProxy::modified);
    } else {
        run.usable = score(farm.proxies(), usable);
    }
    return run;
}

void print_run(const char* name, const Run& run) {
    std::printf("  %-16s wall %6.2f s, cpu %5.2f s, peak %6ld kB, exit %d; usable precision %.3f "
                "recall %.3f",
                name, run.result.wall_seconds, run.result.cpu_seconds, run.result.peak_resident_kb,
                run.result.exit_status, run.usable.precision(), run.usable.recall());
    if (run.modified)
        std::printf("; modified precision %.3f recall %.3f (%zu found, %zu false, %zu missed)",
                    run.modified->precision(), run.modified->recall(), run.modified->true_usable,
                    run.modified->false_usable, run.modified->missed_usable);
    std::printf("\n");
    for (const auto& [behaviour, wrong] : run.usable.wrong_by_behaviour)
        std::printf("    wrong verdicts on %s: %zu\n", behaviour.c_str(), wrong);
}

// Sorts its own copy. An even count averages the middle two, so 1,2,3,4 gives 2.5. The vector is
// never empty here, because rounds is at least 1.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

int bench(const Options& options) {
    print_machine("integrity_bench: kestrova-cli check with and without --integrity");
    std::printf("load at start: %s\n", load_average().c_str());
    ProxyFarm farm(options.farm);
    std::size_t tampering = 0;
    for (const FarmProxy& proxy : farm.proxies())
        tampering += proxy.modified ? 1 : 0;
    std::printf("farm: %zu proxies (%zu tampering), mix %s, probe page %s (%zu bytes)\n"
                "check: --threads %d --timeout %lld, %d rounds\n",
                farm.proxies().size(), tampering, mix_text(farm.options().mix).c_str(),
                farm.probe_url().c_str(), probe_page_utf8().size(), options.threads,
                static_cast<long long>(options.farm.timeout_ms), options.rounds);
    std::vector<double> plain_walls, integrity_walls, ratios;
    for (int round = 0; round < options.rounds; ++round) {
        std::printf("round %d (load %s)\n", round + 1, load_average().c_str());
        // Even rounds run plain first and odd rounds run --integrity first, so neither mode always
        // goes first.
        const bool integrity_first = round % 2 == 1;
        Run first = run_once(farm, options, integrity_first);
        Run second = run_once(farm, options, !integrity_first);
        const Run& plain = integrity_first ? second : first;
        const Run& checked = integrity_first ? first : second;
        print_run("plain", plain);
        print_run("--integrity", checked);
        plain_walls.push_back(plain.result.wall_seconds);
        integrity_walls.push_back(checked.result.wall_seconds);
        // A ratio above 1 means --integrity took longer in that pair.
        ratios.push_back(checked.result.wall_seconds / plain.result.wall_seconds);
    }
    // The ratio of medians compares typical times across all rounds, while the median of pair
    // ratios compares runs taken back to back.
    std::printf("wall, median of %d: plain %.2f s, --integrity %.2f s; ratio of medians %.3f, "
                "median of pair ratios %.3f (min %.3f, max %.3f)\n",
                options.rounds, median(plain_walls), median(integrity_walls),
                median(integrity_walls) / median(plain_walls), median(ratios),
                *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
    std::printf("load at end: %s\n", load_average().c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_arguments(argc, argv, options)) {
        print_usage();
        return 2;
    }
    // Asks for one descriptor per farm proxy plus 4096 more. Exits with 1 when the limit cannot
    // reach that; bad arguments exit with 2.
    if (!ensure_open_files(options.farm.count + 4096, "integrity_bench"))
        return 1;
    // An exception from building the farm or running the CLI prints its message and ends the
    // program with status 1.
    try {
        return bench(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "integrity_bench: %s\n", error.what());
        return 1;
    }
}
