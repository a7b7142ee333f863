// verify_bench: the verification engine against a local farm of simulated
// proxies, beside the xargs + curl pipeline a user would write.
//
// For every thread limit it runs the real engine (driven directly by a run host
// over the farm's list, as the command line drives it; with --window also the
// main window's Verifier over the in-memory window; probe_url pointed at the
// farm) and then the baseline over the same
// farm, and reports wall time, the ideal makespan (sum of the least times
// over the thread limit, plus the longest one), their ratio, precision and
// recall of "可以用" against the farm's truth, peak resident memory, peak
// threads, CPU time, the load average and how busy the farm was. With --cli,
// kestrova-cli check runs over the same farm at the same limits (with
// --cli-nofile under that open-file limit). A last run at a high thread limit
// measures resident memory and descriptors per probe in flight.
#include "../support/machine.h"
#include "cli_run.h"
#include "curl_baseline.h"
#include "engine_run.h"
#include "farm_args.h"
#include "farm_process.h"
#include "process_stats.h"
#include "scoring.h"
#include "truth_file.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <unistd.h>
#include <unordered_map>

using namespace kestrova;
using namespace kestrova::bench;

namespace {

// The engine's 3 per probe, and one spare for a probe's redirect.
constexpr unsigned long descriptors_per_probe = 4;
// A fixed allowance added on top of the per-probe need in main. For example, with 3000 probes and
// a farm of 5000 proxies the need is max(5000, 4 × 3000) + 4096 = 16096.
constexpr unsigned long descriptors_besides = 4096;

// Defaults for a run with no options: four thread limits, a memory run at 3000, the engine and the
// baseline on, and the window and the command line off.
struct Options {
    FarmOptions farm;
    std::vector<int> thread_limits{30, 200, 1000, 3000};
    int in_flight = 3000; ///< thread limit of the memory run; 0: none
    bool engine = true;
    bool window = false; ///< also the Verifier over the in-memory window
    bool baseline = true;
    std::string cli_program; ///< kestrova-cli, run beside the engine when given
    int cli_nofile = 0;      ///< run kestrova-cli under this open-file limit; 0: as is
    std::string farm_truth;  ///< an already running farm's truth file
    // The process id keeps the work files of benchmarks running at the same time apart.
    std::string work_prefix = "/tmp/kestrova-verify-bench-" + std::to_string(getpid());
    // Set by --work, so an explicit prefix keeps its files and the default one is cleaned up in
    // remove_work_files.
    bool keep_files = false; ///< with --work: leave the truth and the curl files
    double progress_every_seconds = 10;
};

/// One line of the closing table.
struct Row {
    std::string front_end;
    int threads = 0;
    bool finished = false;
    double wall = 0;
    double ideal = 0;
    double list_schedule = 0; ///< a dispatcher without overhead, same list
    Score score;
    long peak_kb = -1;
    long peak_threads = -1;
    double cpu = 0;
    std::string load;
};

// index_of maps an address to its position in truth.proxies, so verdicts reported in any order by
// any front end land in truth order for scoring.
struct Farm {
    std::unique_ptr<FarmProcess> process; ///< null for a farm started elsewhere
    Truth truth;
    std::unordered_map<std::string, std::size_t> index_of;
};

void print_usage() {
    std::fprintf(
        stderr,
        "usage: verify_bench [options]\n"
        "  --threads L,L,...  thread limits to compare (30,200,1000,3000; none: no such run)\n"
        "  --in-flight N      thread limit of the memory run, 0 for none (3000)\n"
        "  --no-baseline      skip xargs + curl\n"
        "  --no-engine        skip the engine driven directly\n"
        "  --window           also run the Verifier over the in-memory window\n"
        "  --cli PATH         also run kestrova-cli check at every thread limit\n"
        "  --cli-nofile N     run kestrova-cli under prlimit --nofile=N:N\n"
        "  --farm-truth FILE  use a running proxy_farm instead of starting one\n"
        "  --work PREFIX      where the truth, address list and curl answers go\n"
        "  --progress S       seconds between progress lines (10)\n"
        "farm options (for the farm this program starts):\n%s",
        farm_option_help());
}

// Each comma-separated part goes through parse_count with the bound 100000, and zero is refused. A
// trailing comma ends the loop with an empty rest, so "30," gives just 30.
bool parse_limits(std::string_view text, std::vector<int>& limits) {
    limits.clear();
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        std::uint64_t limit = 0;
        if (!parse_count(text.substr(0, comma), 100'000, limit) || limit == 0)
            return false;
        limits.push_back(static_cast<int>(limit));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return !limits.empty();
}

// Returns an error text, or an empty one when the option was taken. Names this function does not
// know go to take_farm_option, and only when that also refuses them is the option reported as
// unknown.
std::string take_option(std::string_view name, std::string_view value, Options& options) {
    std::string error;
    std::uint64_t number = 0;
    // "none" is checked before the limit parser, which would refuse it. With an empty list run_all
    // does only the in-flight run.
    if (name == "--threads" && value == "none") {
        options.thread_limits.clear();
    } else if (name == "--threads") {
        if (!parse_limits(value, options.thread_limits))
            error = "--threads wants limits like 30,200";
    } else if (name == "--in-flight") {
        if (parse_count(value, 100'000, number))
            options.in_flight = static_cast<int>(number);
        else
            error = "--in-flight wants a whole number";
    } else if (name == "--farm-truth") {
        options.farm_truth = value;
    } else if (name == "--cli") {
        options.cli_program = value;
    } else if (name == "--cli-nofile") {
        if (parse_count(value, 1'000'000, number) && number > 0)
            options.cli_nofile = static_cast<int>(number);
        else
            error = "--cli-nofile wants a whole number";
    } else if (name == "--work") {
        options.work_prefix = value;
        options.keep_files = true;
    } else if (name == "--progress") {
        if (parse_count(value, 3600, number) && number > 0)
            options.progress_every_seconds = static_cast<double>(number);
        else
            error = "--progress wants seconds";
    } else if (!take_farm_option(name, value, options.farm, error)) {
        error = "unknown option " + std::string(name);
    }
    return error;
}

// The three flags take no value; every other name takes the next argument as its value. A name in
// the last position, or --help, returns false, so main prints the usage.
bool parse_arguments(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (name == "--no-baseline") {
            options.baseline = false;
            continue;
        }
        if (name == "--no-engine") {
            options.engine = false;
            continue;
        }
        if (name == "--window") {
            options.window = true;
            continue;
        }
        if (name == "--help" || i + 1 >= argc)
            return false;
        const std::string error = take_option(name, argv[++i], options);
        if (!error.empty()) {
            std::fprintf(stderr, "verify_bench: %s\n", error.c_str());
            return false;
        }
    }
    return true;
}

// Without --farm-truth it starts its own farm, which writes the truth to "<prefix>.truth". Either
// way the truth is then read back from the file and indexed by address. An error text is printed
// on any failure.
bool open_farm(const Options& options, Farm& farm) {
    std::string error;
    std::string truth_path = options.farm_truth;
    if (truth_path.empty()) {
        truth_path = options.work_prefix + ".truth";
        farm.process = FarmProcess::start(options.farm, truth_path, error);
        if (!farm.process) {
            std::fprintf(stderr, "verify_bench: %s\n", error.c_str());
            return false;
        }
    }
    if (farm.process)
        std::printf("farm: %zu server threads, endless bodies paced at %zu kB/s (0: unpaced)\n",
                    options.farm.loops, options.farm.endless_bytes_per_second / 1024);
    auto truth = read_truth(truth_path, error);
    if (!truth) {
        std::fprintf(stderr, "verify_bench: %s\n", error.c_str());
        return false;
    }
    farm.truth = std::move(*truth);
    // If an address appears twice, the later row wins the index.
    for (std::size_t i = 0; i < farm.truth.proxies.size(); ++i)
        farm.index_of[farm.truth.proxies[i].address] = i;
    std::printf("farm: %zu proxies, probe page %s, truth %s, farm process %ld\nfarm: mix %s\n",
                farm.truth.proxies.size(), farm.truth.probe_url.c_str(), truth_path.c_str(),
                farm.truth.farm_pid, farm.truth.mix.c_str());
    return true;
}

// A run is stopped after three times its ideal plus a minute: an ideal of 10 s gives a cap of 90
// s.
double time_cap(const IdealMakespan& ideal) {
    return 3 * ideal.seconds + 60;
}

/// The pipeline starts three processes per proxy: on a busy machine that,
/// not the thread limit, sets its pace.
double baseline_time_cap(const IdealMakespan& ideal, std::size_t proxies) {
    // For example, an ideal of 10 s over 1000 proxies gives 90 s + 0.15 × 1000 = 240 s.
    constexpr double seconds_per_proxy = 0.15;
    return time_cap(ideal) + seconds_per_proxy * static_cast<double>(proxies);
}

// A non-positive ideal prints 0.000 instead of dividing by it.
std::string ratio_text(double wall, double ideal) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", ideal > 0 ? wall / ideal : 0.0);
    return text;
}

std::string fraction_text(double value) {
    // A NaN precision or recall is shown as "n/a" instead of a number.
    if (std::isnan(value))
        return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

void print_score(const Score& score) {
    std::string wrong;
    for (const auto& [behaviour, count] : score.wrong_by_behaviour)
        wrong += " " + behaviour + "=" + std::to_string(count);
    std::printf("    precision %s, recall %s (%zu called usable rightly, %zu wrongly, %zu "
                "usable missed, %zu unanswered); wrong verdicts by behaviour:%s\n",
                fraction_text(score.precision()).c_str(), fraction_text(score.recall()).c_str(),
                score.true_usable, score.false_usable, score.missed_usable, score.unanswered,
                wrong.empty() ? " none" : wrong.c_str());
}

void print_farm_use(const ProcessUse& use) {
    if (use.known)
        std::printf("    farm: %.1f s CPU over the run, busiest farm thread %.0f %% of one core\n",
                    use.cpu_seconds, use.busiest_thread_share * 100);
}

void print_time(double wall, const IdealMakespan& ideal, int threads, double list_schedule) {
    std::printf("    wall %.2f s, ideal %.2f s (least times %.1f s / %d + longest %.2f s), "
                "ratio %s\n"
                "    a dispatcher without overhead would take %.2f s over this list (wall / "
                "that: %s)\n",
                wall, ideal.seconds, ideal.least_sum_seconds, threads, ideal.longest_seconds,
                ratio_text(wall, ideal.seconds).c_str(), list_schedule,
                ratio_text(wall, list_schedule).c_str());
}

/// Where the slots went: busy in a request, busy outside it, idle while rows
/// still waited (the dispatcher's lag), idle in the tail.
void print_slots(const EngineResult& result, int threads, double request_seconds) {
    // Capacity is the limit times the wall time. slot_seconds is the time slots were held and
    // request_seconds the summed probe times. For example, 30 threads over 10 s give 300 s; with
    // 240 s held, 200 s in requests and 30 s idle while rows waited, this prints 66.7 %, 13.3 %,
    // 10.0 % and, for the tail, 10.0 %.
    const RunSamples& samples = result.samples;
    const double capacity = threads * result.wall_seconds;
    // A zero wall time or thread count would divide by zero, so nothing is printed.
    if (capacity <= 0)
        return;
    const double idle = capacity - samples.slot_seconds;
    std::printf("    slots (limit x wall = %.1f s): in requests %.1f %%, held outside requests "
                "%.1f %%, idle while rows waited %.1f %%, idle in the tail %.1f %%\n",
                capacity, 100 * request_seconds / capacity,
                100 * (samples.slot_seconds - request_seconds) / capacity,
                100 * samples.idle_while_waiting_seconds / capacity,
                100 * (idle - samples.idle_while_waiting_seconds) / capacity);
    // A negative value means the slots were never all taken at once.
    if (samples.first_full_seconds >= 0)
        std::printf("    every slot taken %.0f ms after the click\n",
                    samples.first_full_seconds * 1000);
}

void print_excess(const Farm& farm, const std::vector<std::int64_t>& elapsed,
                  std::int64_t timeout_ms) {
    // Latency-bound and time-out-bound proxies get separate spreads, since only the first should
    // finish well under the time-out.
    for (Bound bound : {Bound::latency, Bound::timeout}) {
        const Spread spread = excess_spread(farm.truth.proxies, elapsed, bound, timeout_ms);
        if (spread.count > 0)
            std::printf("    request time over least time, %s-bound (%zu): median %.0f ms, "
                        "p99 %.0f ms, max %.0f ms\n",
                        bound_name(bound), spread.count, spread.median, spread.p99, spread.max);
    }
}

const char* front_name(EngineFront front) {
    return front == EngineFront::engine ? "kestrova engine" : "engine+window";
}

void print_footprint(const EngineResult& result) {
    const RunSamples& samples = result.samples;
    // Only runs that sampled the footprint have a positive count, and that count is then used as
    // the divisor.
    if (samples.footprint_running <= 0)
        return;
    const double probes = samples.footprint_running;
    std::printf(
        "    at %d probes in flight: resident %.1f MB (%.1f MB before the run), %.1f kB "
        "per probe in flight; %ld descriptors open (%ld before), %.2f per probe in "
        "flight\n",
        samples.footprint_running, samples.footprint_resident_kb / 1024.0,
        result.before.resident_kb / 1024.0,
        static_cast<double>(samples.footprint_resident_kb - result.before.resident_kb) / probes,
        samples.footprint_descriptors, result.before.descriptors,
        static_cast<double>(samples.footprint_descriptors - result.before.descriptors) / probes);
}

// Fills verdicts and elapsed times in truth order. A row with no probe record stays unanswered
// with -1 ms. Records for addresses not in the truth still add to request_seconds, which
// print_slots uses, but are not scored.
Row engine_row(const Farm& farm, const EngineResult& result, EngineFront front, int threads,
               std::int64_t timeout_ms, const std::string& load) {
    std::vector<std::optional<bool>> verdicts(farm.truth.proxies.size());
    std::vector<std::int64_t> elapsed(farm.truth.proxies.size(), -1);
    double request_seconds = 0;
    std::size_t untested = 0;
    for (const ProbeRecord& probe : result.probes) {
        untested += probe.untested ? 1 : 0;
        request_seconds += static_cast<double>(probe.elapsed_ms) / 1000.0;
        if (auto found = farm.index_of.find(probe.address); found != farm.index_of.end()) {
            verdicts[found->second] = probe.usable;
            elapsed[found->second] = probe.elapsed_ms;
        }
    }
    // The ideal and the dispatcher without overhead both use the time-out passed in, which is the
    // engine's derived one.
    const IdealMakespan ideal = ideal_makespan(farm.truth.proxies, threads, timeout_ms);
    Row row{.front_end = front_name(front),
            .threads = threads,
            .finished = result.finished,
            .wall = result.wall_seconds,
            .ideal = ideal.seconds,
            .list_schedule = list_schedule_seconds(farm.truth.proxies, threads, timeout_ms),
            .score = score(farm.truth.proxies, verdicts),
            .peak_kb = result.peak_resident_kb,
            .peak_threads = result.samples.peak_threads,
            .cpu = result.cpu_seconds,
            .load = load};
    print_time(row.wall, ideal, threads, row.list_schedule);
    print_score(row.score);
    // A record count that differs from the row count is reported, because missing or extra records
    // change the score.
    if (result.probes.size() != farm.truth.proxies.size())
        std::printf("    %zu probe reports for %zu rows\n", result.probes.size(),
                    farm.truth.proxies.size());
    std::printf("    untested %zu\n", untested);
    if (!result.notices.empty())
        std::printf("    engine notices: %s", result.notices.c_str());
    std::printf("    peak resident %.1f MB%s, peak threads %ld, peak probes in flight %d, CPU "
                "%.1f s\n",
                result.peak_resident_kb / 1024.0,
                result.peak_resident_reset ? "" : " (process peak; could not reset)",
                result.samples.peak_threads, result.samples.peak_running, result.cpu_seconds);
    print_slots(result, threads, request_seconds);
    print_excess(farm, elapsed, timeout_ms);
    print_footprint(result);
    return row;
}

Row run_engine_phase(const Options& options, const Farm& farm, EngineFront front, int threads,
                     bool footprint) {
    // The least times and the ideal use the time-out from engine_timeout_ms, while the engine
    // itself is given the farm's time-out in its settings.
    const std::int64_t timeout_ms = engine_timeout_ms(options.farm.timeout_ms);
    const IdealMakespan ideal = ideal_makespan(farm.truth.proxies, threads, timeout_ms);
    const std::string load = load_average();
    std::printf("\n[%s, %d threads, time-out box %lld ms%s] load %s; ideal %.1f s\n",
                front == EngineFront::engine ? "kestrova engine driven directly"
                                             : "kestrova engine through the in-memory window",
                threads, static_cast<long long>(options.farm.timeout_ms),
                footprint ? ", sampling memory and descriptors" : "", load.c_str(), ideal.seconds);
    // Flushing makes the phase header show before a long run, for example when the output is
    // piped.
    std::fflush(stdout);
    EngineSettings settings{.front = front,
                            .threads = threads,
                            .timeout_ms = options.farm.timeout_ms,
                            .probe_url = farm.truth.probe_url,
                            .time_cap_seconds = time_cap(ideal),
                            .progress_every_seconds = options.progress_every_seconds,
                            .measure_footprint = footprint};
    // The farm's thread ticks are read before and after the run, so farm_use covers only this
    // phase. The pid comes from the truth, which also covers a farm started elsewhere.
    const ThreadTicks farm_before = thread_ticks(farm.truth.farm_pid);
    const EngineResult result = run_engine(farm.truth.proxies, settings);
    const ProcessUse farm_use =
        process_use(farm_before, thread_ticks(farm.truth.farm_pid), result.wall_seconds);
    // The run stopped at its cap, time_cap(ideal), so the verdicts and times cover only part of
    // the list.
    if (!result.finished)
        std::printf("    the run did NOT finish within %.0f s; figures are partial\n",
                    settings.time_cap_seconds);
    Row row = engine_row(farm, result, front, threads, timeout_ms, load);
    print_farm_use(farm_use);
    return row;
}

// A front end's verdicts, by address, scored against the farm's truth.
Row scored_row(const char* front_end, const Options& options, const Farm& farm, int threads,
               const IdealMakespan& ideal, const std::map<std::string, bool>& usable_by_address) {
    // Addresses the front end did not report stay unanswered, and addresses unknown to the truth
    // are dropped.
    std::vector<std::optional<bool>> verdicts(farm.truth.proxies.size());
    for (const auto& [address, usable] : usable_by_address)
        if (auto found = farm.index_of.find(address); found != farm.index_of.end())
            verdicts[found->second] = usable;
    Row row;
    row.front_end = front_end;
    row.threads = threads;
    row.ideal = ideal.seconds;
    // Unlike the engine rows, these rows compute the schedule from the farm's time-out as given.
    row.list_schedule = list_schedule_seconds(farm.truth.proxies, threads, options.farm.timeout_ms);
    row.score = score(farm.truth.proxies, verdicts);
    return row;
}

Row run_baseline_phase(const Options& options, const Farm& farm, int threads) {
    const IdealMakespan ideal =
        ideal_makespan(farm.truth.proxies, threads, options.farm.timeout_ms);
    const std::string load = load_average();
    std::printf("\n[xargs -P %d + curl --max-time, same farm] load %s; ideal %.1f s\n", threads,
                load.c_str(), ideal.seconds);
    std::fflush(stdout);
    // The curl work files share the "-curl" prefix; remove_work_files deletes its .list and .out
    // files.
    BaselineSettings settings{threads,
                              options.farm.timeout_ms,
                              farm.truth.probe_url,
                              options.work_prefix + "-curl",
                              baseline_time_cap(ideal, farm.truth.proxies.size()),
                              options.progress_every_seconds};
    // The farm's CPU is measured around the pipeline the same way as around the engine.
    const ThreadTicks farm_before = thread_ticks(farm.truth.farm_pid);
    const BaselineResult result = run_curl_baseline(farm.truth.proxies, settings);
    const ProcessUse farm_use =
        process_use(farm_before, thread_ticks(farm.truth.farm_pid), result.wall_seconds);
    std::printf("    command: %s\n", result.command.c_str());
    if (!result.finished)
        std::printf("    the pipeline did NOT finish (exit %d); figures are partial\n",
                    result.exit_status);
    Row row = scored_row("xargs+curl", options, farm, threads, ideal, result.usable_by_address);
    row.finished = result.finished;
    row.wall = result.wall_seconds;
    row.cpu = result.cpu_seconds;
    row.load = load;
    print_time(row.wall, ideal, threads, row.list_schedule);
    print_score(row.score);
    std::printf("    CPU %.1f s (every process of the pipeline)\n", result.cpu_seconds);
    print_farm_use(farm_use);
    return row;
}

Row run_cli_phase(const Options& options, const Farm& farm, int threads) {
    const IdealMakespan ideal =
        ideal_makespan(farm.truth.proxies, threads, options.farm.timeout_ms);
    const std::string load = load_average();
    const std::string limit =
        options.cli_nofile > 0 ? ", open-file limit " + std::to_string(options.cli_nofile) : "";
    std::printf("\n[kestrova-cli check --threads %d%s, same farm] load %s; ideal %.1f s\n", threads,
                limit.c_str(), load.c_str(), ideal.seconds);
    std::fflush(stdout);
    CliSettings settings{options.cli_program,
                         threads,
                         options.farm.timeout_ms,
                         farm.truth.probe_url,
                         options.work_prefix + "-cli",
                         time_cap(ideal),
                         {}};
    // prlimit sets the soft and the hard open-file limit to the same N for kestrova-cli only; this
    // program's own limit is unchanged.
    if (options.cli_nofile > 0) {
        const std::string nofile = std::to_string(options.cli_nofile);
        settings.wrapper = {"/usr/bin/prlimit", "--nofile=" + nofile + ":" + nofile, "--"};
    }
    const CliRunResult result = run_cli(farm.truth.proxies, settings);
    if (!result.finished)
        std::printf("    kestrova-cli did NOT finish (exit %d); figures are partial\n",
                    result.exit_status);
    std::printf("    exit code %d, untested %zu, %zu results\n", result.exit_status,
                result.untested, result.results);
    if (!result.notices.empty())
        std::printf("    its standard error: %s", result.notices.c_str());
    // A lowered limit: the ideal for the probes it said it could hold.
    if (const std::size_t at = result.notices.find("at most "); at != std::string::npos) {
        const int fits = std::atoi(result.notices.c_str() + at + 8);
        if (fits > 0)
            std::printf(
                "    ideal at the %d probes it holds: %.2f s (wall / that: %s)\n", fits,
                ideal_makespan(farm.truth.proxies, fits, options.farm.timeout_ms).seconds,
                ratio_text(
                    result.wall_seconds,
                    ideal_makespan(farm.truth.proxies, fits, options.farm.timeout_ms).seconds)
                    .c_str());
    }
    Row row = scored_row("kestrova-cli", options, farm, threads, ideal, result.usable_by_address);
    row.finished = result.finished;
    row.wall = result.wall_seconds;
    row.peak_kb = result.peak_resident_kb;
    row.cpu = result.cpu_seconds;
    row.load = load;
    print_time(row.wall, ideal, threads, row.list_schedule);
    print_score(row.score);
    std::printf("    peak resident %.1f MB, CPU %.1f s\n", result.peak_resident_kb / 1024.0,
                result.cpu_seconds);
    return row;
}

// A negative size means not measured and is shown as "-".
std::string kb_text(long kb) {
    if (kb < 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", kb / 1024.0);
    return text;
}

// One row per phase, in run order. Runs that hit their cap show NO under done, and their figures
// are partial.
void print_table(const std::vector<Row>& rows) {
    std::printf("\n%-16s %7s %8s %8s %6s %10s %9s %7s %7s %8s %7s %6s  %s\n", "front end",
                "threads", "wall s", "ideal s", "ratio", "no-ovh s", "precision", "recall",
                "peak MB", "threads", "CPU s", "done", "load (1, 5, 15 min)");
    for (const Row& row : rows) {
        // A negative peak thread count means not measured, shown as "-".
        const std::string threads = row.peak_threads < 0 ? "-" : std::to_string(row.peak_threads);
        std::printf("%-16s %7d %8.2f %8.2f %6s %10.2f %9s %7s %7s %8s %7.1f %6s  %s\n",
                    row.front_end.c_str(), row.threads, row.wall, row.ideal,
                    ratio_text(row.wall, row.ideal).c_str(), row.list_schedule,
                    fraction_text(row.score.precision()).c_str(),
                    fraction_text(row.score.recall()).c_str(), kb_text(row.peak_kb).c_str(),
                    threads.c_str(), row.cpu, row.finished ? "yes" : "NO", row.load.c_str());
    }
    std::printf("(ideal = least times / threads + longest; no-ovh = the same list through a "
                "dispatcher without any overhead)\n");
}

// Walks the colon-separated PATH and checks each folder for an executable file with that name. An
// unset PATH falls back to /usr/bin and /bin.
bool program_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view folders = path ? path : "/usr/bin:/bin";
    while (!folders.empty()) {
        const std::size_t colon = folders.find(':');
        const std::string candidate = std::string(folders.substr(0, colon)) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return true;
        folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    }
    return false;
}

void remove_work_files(const Options& options, const Farm& farm) {
    if (options.keep_files)
        return;
    // The truth file lies under the prefix only when this program started the farm; the truth of a
    // farm started elsewhere is left alone.
    if (farm.process)
        std::remove((options.work_prefix + ".truth").c_str());
    std::remove((options.work_prefix + "-curl.list").c_str());
    std::remove((options.work_prefix + "-curl.out").c_str());
}

// For each limit the phases run in a fixed order: engine, window, kestrova-cli, then the baseline.
// The in-flight run then samples the engine's footprint at one high limit and has no baseline
// phase.
std::vector<Row> run_all(const Options& options, const Farm& farm) {
    std::vector<Row> rows;
    for (int threads : options.thread_limits) {
        if (options.engine)
            rows.push_back(run_engine_phase(options, farm, EngineFront::engine, threads, false));
        if (options.window)
            rows.push_back(run_engine_phase(options, farm, EngineFront::window, threads, false));
        if (!options.cli_program.empty())
            rows.push_back(run_cli_phase(options, farm, threads));
        if (options.baseline)
            rows.push_back(run_baseline_phase(options, farm, threads));
    }
    if (options.in_flight > 0) {
        if (options.engine)
            rows.push_back(
                run_engine_phase(options, farm, EngineFront::engine, options.in_flight, true));
        if (options.window)
            rows.push_back(
                run_engine_phase(options, farm, EngineFront::window, options.in_flight, true));
        if (!options.cli_program.empty())
            rows.push_back(run_cli_phase(options, farm, options.in_flight));
    }
    return rows;
}

} // namespace

// Exit code 2 means bad arguments and 1 means the setup failed.
int main(int argc, char** argv) {
    Options options;
    if (!parse_arguments(argc, argv, options)) {
        print_usage();
        return 2;
    }
    print_machine("verification benchmark: the engine and xargs + curl over a local proxy farm");
    std::printf("load at start: %s\n", load_average().c_str());
    // Probes run here, or in kestrova-cli under the limit it inherits.
    const bool probes_under_this_limit = options.engine || options.window ||
                                         (!options.cli_program.empty() && options.cli_nofile == 0);
    // The largest of the in-flight limit and the thread limits, or 0 when no probes run under this
    // process's limit.
    const int most_threads =
        probes_under_this_limit
            ? std::max(options.in_flight, options.thread_limits.empty()
                                              ? 0
                                              : *std::max_element(options.thread_limits.begin(),
                                                                  options.thread_limits.end()))
            : 0;
    // The forked farm inherits the limit and holds its listeners; the probes
    // are here: each process needs its own share, not the sum.
    if (!ensure_open_files(
            std::max(options.farm.count,
                     descriptors_per_probe * static_cast<unsigned long>(most_threads)) +
                descriptors_besides,
            "verify_bench"))
        return 1;
    // Without curl the baseline is dropped instead of failing every one of its probes.
    if (options.baseline && !program_on_path("curl")) {
        std::printf("curl is not installed: the xargs + curl baseline is left out\n");
        options.baseline = false;
    }
    Farm farm;
    if (!open_farm(options, farm))
        return 1;
    const std::vector<Row> rows = run_all(options, farm);
    print_table(rows);
    std::printf("load at end: %s\n", load_average().c_str());
    // std::quick_exit does not promise to flush stdio, so every stream is flushed here first.
    std::fflush(nullptr);
    remove_work_files(options, farm);
    // std::quick_exit runs no destructors, so the farm process is released by hand before leaving.
    farm.process.reset();
    // Probe threads of a run that did not finish may still be out: leave at once.
    std::quick_exit(0);
}
