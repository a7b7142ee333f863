// outage_bench: the verification engine while its probe page is down for a
// stretch of the run. The farm of simulated proxies serves in this process,
// so its probe page can be switched to 503 at a moment timed from the run's
// start; the proxies that pass the page on relay that 503 meanwhile. The
// engine is driven directly by a run host over the farm's list, as the
// command line drives it. Cases, each run once per round, the page
// otherwise up:
//   none              no outage: the baseline of the round
//   outage            down for --outage-seconds (4) from --outage-at seconds
//                     after the start (default: centred on the round's
//                     no-outage wall time, so it falls mid-run)
//   whole             down for the whole run
//   outage-unchecked  the same outage with the engine's direct fetches of the
//                     page turned off: every verdict stands, as before
// For each: precision and recall of "usable" against the farm's truth (an
// untested row is not found), untested rows (and how many for the page),
// unusable verdicts, wall time and its ratio to the round's no-outage run,
// the engine's direct fetches (Run::page_checks, beside the direct requests
// the page itself counted) and the wrong verdicts by cause.
//
//   outage_bench [--rounds 3] [--count 5000] [--threads 200] [--outage-at S]
//                [--outage-seconds 4] [--cases none,outage,whole,outage-unchecked]
//                [--page-check-spacing MS] [farm options]
// bench/verify/run_bench.sh runs it with the defaults. A row reported more
// than once, or never, is shown: each row has one result.
#include "../support/machine.h"
#include "engine_run.h"
#include "farm_args.h"
#include "process_stats.h"
#include "scoring.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

using namespace kestrova;
using namespace kestrova::bench;
using Clock = std::chrono::steady_clock;

namespace {

// Per probe thread; main asks for count + 8 × threads + 4096 open files, e.g. 5000 + 1600 + 4096 =
// 10696 with the defaults.
constexpr unsigned long descriptors_per_probe = 8; // both ends of its connections, a redirect
constexpr unsigned long descriptors_besides = 4096;
constexpr std::size_t rows_listed = 12; ///< wrong verdicts shown one by one per run

// When the probe page is down during a case.
enum class Stretch {
    none,
    window, ///< from `outage_at` for `outage_seconds`
    whole,
};

struct Case {
    const char* name;
    Stretch stretch;
    // Passed to the engine as EngineSettings::direct_check.
    bool direct_check;
};

// This order is the default one: "none" runs first in each round, so its wall time becomes the
// baseline for the cases after it.
constexpr Case all_cases[] = {
    {"none", Stretch::none, true},
    {"outage", Stretch::window, true},
    {"whole", Stretch::whole, true},
    {"outage-unchecked", Stretch::window, false},
};

struct Options {
    FarmOptions farm;
    int threads = 200;
    int rounds = 3;
    // Unset: each round's outage is centred on that round's no-outage wall time, or starts at 5 s
    // when there is none yet.
    std::optional<double> outage_at; ///< seconds after the start; default: mid-run
    double outage_seconds = 4;
    std::vector<Case> cases{std::begin(all_cases), std::end(all_cases)};
    double progress_every_seconds = 10;
    // Unset leaves the engine's own spacing.
    std::optional<std::chrono::milliseconds> page_check_spacing; ///< the engine's default
};

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Converts fractional seconds to clock ticks, e.g. 2.5 to two and a half seconds.
Clock::duration duration_of(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

/// Switches the probe page down at `down_at` and up again at `up_at`, on a
/// thread of its own, and notes when it really did. Destruction cancels what
/// is left and leaves the page up.
class OutageSchedule {
public:
    // thread_ is declared last, so the thread starts only after the other members are built.
    OutageSchedule(ProxyFarm& farm, Clock::time_point down_at, Clock::time_point up_at)
        : farm_(farm), thread_([this, down_at, up_at] { run(down_at, up_at); }) {}
    // Sets cancelled under the lock so the waiting thread cannot miss it, joins, then puts the
    // page up whatever state the thread reached.
    ~OutageSchedule() {
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
        }
        changed_.notify_all();
        thread_.join();
        farm_.set_probe_page_down(false);
    }
    OutageSchedule(const OutageSchedule&) = delete;
    OutageSchedule& operator=(const OutageSchedule&) = delete;

    // Empty until the schedule really switched the page; locked because the schedule thread writes
    // it.
    std::optional<Clock::time_point> went_down() {
        std::lock_guard lock(mutex_);
        return went_down_;
    }
    std::optional<Clock::time_point> went_up() {
        std::lock_guard lock(mutex_);
        return went_up_;
    }

private:
    // wait_until with a predicate returns true only when cancelled, and then nothing more is
    // switched. A deadline already past makes the switch happen at once, so an outage at 0 s
    // starts immediately.
    void run(Clock::time_point down_at, Clock::time_point up_at) {
        std::unique_lock lock(mutex_);
        if (changed_.wait_until(lock, down_at, [this] { return cancelled_; }))
            return;
        farm_.set_probe_page_down(true);
        // The switch and its timestamp happen under the lock, so went_down never reports a time
        // before the switch.
        went_down_ = Clock::now();
        if (changed_.wait_until(lock, up_at, [this] { return cancelled_; }))
            return;
        farm_.set_probe_page_down(false);
        went_up_ = Clock::now();
    }

    ProxyFarm& farm_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool cancelled_ = false;
    std::optional<Clock::time_point> went_down_;
    std::optional<Clock::time_point> went_up_;
    std::thread thread_; // last: starts once the rest is ready
};

/// One run's figures, for the closing table.
struct Outcome {
    std::string case_name;
    int round = 0;
    bool finished = false;
    double wall = 0;
    double baseline_wall = 0; ///< the round's no-outage run; 0 when none
    Score score{};
    std::size_t untested = 0;
    std::size_t untested_page_down = 0;
    std::size_t unusable = 0;
    // -1 until set from the run's result.
    int page_checks = -1;
    std::size_t page_requests = 0;                   ///< direct requests the page itself counted
    std::size_t relayed_down = 0;                    ///< 503s the proxies relayed
    std::size_t rows_twice = 0;                      ///< rows with more than one report
    // Both are empty when no outage happened in that run.
    std::optional<double> down_from{}, down_until{}; ///< seconds after the start
    std::string load;
};

void print_usage() {
    std::fprintf(stderr,
                 "usage: outage_bench [options]\n"
                 "  --rounds N          runs of every case (3)\n"
                 "  --threads N         the thread limit (200)\n"
                 "  --outage-at S       the outage begins S seconds after the start (default: "
                 "centred on the round's no-outage wall time)\n"
                 "  --outage-seconds S  length of the outage (4)\n"
                 "  --cases LIST        of none,outage,whole,outage-unchecked (all)\n"
                 "  --progress S        seconds between progress lines (10)\n"
                 "  --page-check-spacing MS  the engine's least time between direct fetches "
                 "of the page (its default: 1000)\n"
                 "farm options:\n%s",
                 farm_option_help());
}

// The whole text must be a number from 0 to 3600: "4.5" passes, while "4s", "" and "-1" fail.
bool parse_seconds(std::string_view text, double& value) {
    const std::string copy(text);
    char* end = nullptr;
    value = std::strtod(copy.c_str(), &end);
    return end == copy.c_str() + copy.size() && !copy.empty() && value >= 0 && value <= 3600;
}

// Comma-separated names, each one a known case; a repeated name runs that case twice. A trailing
// comma is ignored, but an empty name such as the one in ",none" fails.
bool parse_cases(std::string_view text, std::vector<Case>& cases) {
    cases.clear();
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view name = text.substr(0, comma);
        const auto found = std::find_if(std::begin(all_cases), std::end(all_cases),
                                        [&](const Case& known) { return name == known.name; });
        if (found == std::end(all_cases))
            return false;
        cases.push_back(*found);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return !cases.empty();
}

// Returns the error text, empty when accepted. Names not listed here go to take_farm_option; an
// error it sets is returned, and only a false return turns into "unknown option".
std::string take_option(std::string_view name, std::string_view value, Options& options) {
    std::string error;
    std::uint64_t number = 0;
    double seconds = 0;
    if (name == "--rounds") {
        if (parse_count(value, 100, number) && number > 0)
            options.rounds = static_cast<int>(number);
        else
            error = "--rounds wants 1 to 100";
    } else if (name == "--threads") {
        if (parse_count(value, 100'000, number) && number > 0)
            options.threads = static_cast<int>(number);
        else
            error = "--threads wants a whole number";
    } else if (name == "--outage-at") {
        if (parse_seconds(value, seconds))
            options.outage_at = seconds;
        else
            error = "--outage-at wants seconds";
    } else if (name == "--outage-seconds") {
        if (parse_seconds(value, seconds) && seconds > 0)
            options.outage_seconds = seconds;
        else
            error = "--outage-seconds wants seconds";
    } else if (name == "--cases") {
        if (!parse_cases(value, options.cases))
            error = "--cases wants names from none,outage,whole,outage-unchecked";
    } else if (name == "--page-check-spacing") {
        if (parse_count(value, 60'000, number) && number > 0)
            options.page_check_spacing = std::chrono::milliseconds(number);
        else
            error = "--page-check-spacing wants milliseconds";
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

// Takes options in name-value pairs; --help, a name without a value, or any error leads main to
// print the usage.
bool parse_arguments(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; i += 2) {
        const std::string_view name = argv[i];
        if (name == "--help" || i + 1 >= argc)
            return false;
        const std::string error = take_option(name, argv[i + 1], options);
        if (!error.empty()) {
            std::fprintf(stderr, "outage_bench: %s\n", error.c_str());
            return false;
        }
    }
    return true;
}

// NaN becomes "n/a", e.g. precision when nothing was called usable.
std::string fraction_text(double value) {
    if (std::isnan(value))
        return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

std::string seconds_text(std::optional<double> seconds) {
    if (!seconds)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", *seconds);
    return text;
}

/// Every report the run gave for each proxy of the farm, in order.
using Reports = std::vector<std::vector<const ProbeRecord*>>;

// e.g. "untested probe-page-down" or "unusable " followed by the failure text.
std::string verdict_text(const ProbeRecord* record) {
    if (record == nullptr)
        return "no report";
    if (record->usable)
        return "usable";
    return std::string(record->untested ? "untested " : "unusable ") + record->failure;
}

/// The wrong verdicts of a run by cause, then the first few one by one with
/// when their last try began and ended (seconds after the start).
void print_wrong(const std::vector<FarmProxy>& truth, const Reports& reports,
                 Clock::time_point started) {
    std::map<std::string, std::size_t> causes;
    std::vector<std::size_t> wrong;
    for (std::size_t i = 0; i < truth.size(); ++i) {
        const ProbeRecord* record = reports[i].empty() ? nullptr : reports[i].front();
        const bool said_usable = record != nullptr && record->usable;
        if (said_usable == truth[i].usable)
            continue;
        wrong.push_back(i);
        ++causes[std::string(behaviour_name(truth[i].behaviour)) + ": " + verdict_text(record)];
    }
    if (wrong.empty())
        return;
    std::printf("    wrong verdicts by cause:");
    for (const auto& [cause, count] : causes)
        std::printf(" [%s] %zu;", cause.c_str(), count);
    std::printf("\n");
    for (std::size_t n = 0; n < wrong.size() && n < rows_listed; ++n) {
        const FarmProxy& proxy = truth[wrong[n]];
        const ProbeRecord* record = reports[wrong[n]].empty() ? nullptr : reports[wrong[n]].front();
        std::printf("      %s %s (latency %lld ms): %s", proxy.address.c_str(),
                    behaviour_name(proxy.behaviour), static_cast<long long>(proxy.latency_ms),
                    verdict_text(record).c_str());
        if (record != nullptr) {
            const double reported = seconds_between(started, record->reported);
            std::printf(", reported at %.2f s, its tries took %lld ms", reported,
                        static_cast<long long>(record->elapsed_ms));
        }
        std::printf("\n");
    }
    if (wrong.size() > rows_listed)
        std::printf("      ... and %zu more\n", wrong.size() - rows_listed);
}

void print_notices(const std::string& notices) {
    std::size_t from = 0;
    for (std::size_t end; (end = notices.find('\n', from)) != std::string::npos; from = end + 1)
        std::printf("    engine notice %s\n", notices.substr(from, end - from).c_str());
}

/// Reports in each second of the run: where it stood still.
void print_timeline(const EngineResult& result) {
    // One bucket per whole second, e.g. a 12.3 s run gives 13 buckets; reports before the start
    // fall into bucket 0 and reports after the last bucket are dropped.
    std::vector<std::size_t> per_second(static_cast<std::size_t>(result.wall_seconds) + 1);
    for (const ProbeRecord& probe : result.probes) {
        const double at = seconds_between(result.started, probe.reported);
        const auto second = static_cast<std::size_t>(std::max(0.0, at));
        if (second < per_second.size())
            ++per_second[second];
    }
    std::printf("    reports in each second of the run:");
    for (std::size_t count : per_second)
        std::printf(" %zu", count);
    std::printf("\n");
}

/// A row has one result: the rows reported more than once, or never.
void print_report_counts(const std::vector<FarmProxy>& truth, const Reports& reports,
                         Clock::time_point started) {
    // Counts every row reported more than once, but prints only the first rows_listed of them.
    std::size_t twice = 0;
    std::size_t never = 0;
    for (std::size_t i = 0; i < truth.size(); ++i) {
        never += reports[i].empty() ? 1 : 0;
        if (reports[i].size() < 2)
            continue;
        if (++twice > rows_listed)
            continue;
        std::printf("      reported %zu times: %s %s (latency %lld ms):", reports[i].size(),
                    truth[i].address.c_str(), behaviour_name(truth[i].behaviour),
                    static_cast<long long>(truth[i].latency_ms));
        for (const ProbeRecord* record : reports[i])
            std::printf(" [%s at %.3f s, tries %lld ms]", verdict_text(record).c_str(),
                        seconds_between(started, record->reported),
                        static_cast<long long>(record->elapsed_ms));
        std::printf("\n");
    }
    if (twice > 0 || never > 0)
        std::printf("    ROWS REPORTED MORE THAN ONCE: %zu; rows never reported: %zu\n", twice,
                    never);
}

// Prints the case's header, arms the outage, runs the engine over the farm's truth, reads when the
// page really went down and up, and then scores the first report for each row and prints the
// details.
Outcome run_case(const Options& options, ProxyFarm& farm, const Case& chosen, int round,
                 double outage_at, double baseline_wall) {
    const std::vector<FarmProxy>& truth = farm.proxies();
    // The engine's timeout derived from the farm's, used for both schedule estimates so they match
    // the engine.
    const std::int64_t timeout_ms = engine_timeout_ms(options.farm.timeout_ms);
    const IdealMakespan ideal = ideal_makespan(truth, options.threads, timeout_ms);
    Outcome outcome{.case_name = chosen.name, .round = round, .load = load_average()};
    outcome.baseline_wall = baseline_wall;
    std::printf("\n[round %d, %s: ", round, chosen.name);
    if (chosen.stretch == Stretch::window)
        std::printf("page down %.1f s from %.2f s after the start", options.outage_seconds,
                    outage_at);
    else if (chosen.stretch == Stretch::whole)
        std::printf("page down for the whole run");
    else
        std::printf("page up");
    std::printf(", direct checks %s, %d threads] load %s\n", chosen.direct_check ? "on" : "off",
                options.threads, outcome.load.c_str());
    std::fflush(stdout);

    std::unique_ptr<OutageSchedule> schedule;
    EngineSettings settings{.front = EngineFront::engine,
                            .threads = options.threads,
                            .timeout_ms = options.farm.timeout_ms,
                            .probe_url = farm.probe_url(),
                            .time_cap_seconds = 3 * ideal.seconds + 120,
                            .progress_every_seconds = options.progress_every_seconds,
                            .direct_check = chosen.direct_check,
                            .page_check_spacing = options.page_check_spacing};
    // The schedule is built in the engine's start callback, so the outage is timed from the
    // engine's own start; it captures `schedule` by reference and lives until it is reset after
    // the run.
    if (chosen.stretch == Stretch::window)
        settings.on_started = [&](Clock::time_point started) {
            const auto down_at = started + duration_of(outage_at);
            schedule = std::make_unique<OutageSchedule>(
                farm, down_at, down_at + duration_of(options.outage_seconds));
        };
    // For "whole" the page goes down before the engine starts and comes up after it returns.
    if (chosen.stretch == Stretch::whole)
        farm.set_probe_page_down(true);
    // The farm's counters run for its whole life; the differences taken after the run give this
    // run's share.
    const std::size_t requests_before = farm.probe_page_requests();
    const std::size_t relayed_before = farm.relayed_page_down_answers();
    const EngineResult result = run_engine(truth, settings);
    if (schedule) {
        if (auto down = schedule->went_down())
            outcome.down_from = seconds_between(result.started, *down);
        if (auto up = schedule->went_up())
            outcome.down_until = seconds_between(result.started, *up);
        // Reset joins the schedule thread and leaves the page up for the next case.
        schedule.reset();
    }
    if (chosen.stretch == Stretch::whole) {
        outcome.down_from = 0;
        outcome.down_until = result.wall_seconds;
        farm.set_probe_page_down(false);
    }
    outcome.page_requests = farm.probe_page_requests() - requests_before;
    outcome.relayed_down = farm.relayed_page_down_answers() - relayed_before;
    outcome.finished = result.finished;
    outcome.wall = result.wall_seconds;
    outcome.page_checks = result.page_checks;

    // Reports for addresses the farm does not know still count towards untested and unusable, but
    // are neither scored nor listed.
    std::unordered_map<std::string, std::size_t> index_of;
    for (std::size_t i = 0; i < truth.size(); ++i)
        index_of[truth[i].address] = i;
    Reports reports(truth.size());
    // Only the first report of a row sets its verdict; later ones show up only in the per-row
    // counts.
    std::vector<std::optional<bool>> said(truth.size());
    for (const ProbeRecord& probe : result.probes) {
        outcome.untested += probe.untested ? 1 : 0;
        outcome.untested_page_down += probe.untested && probe.failure == "probe-page-down";
        outcome.unusable += !probe.untested && !probe.usable;
        if (auto found = index_of.find(probe.address); found != index_of.end()) {
            reports[found->second].push_back(&probe);
            if (!said[found->second])
                said[found->second] = probe.usable;
        }
    }
    outcome.score = score(truth, said);

    if (!result.finished)
        std::printf("    the run did NOT finish within %.0f s; figures are partial\n",
                    settings.time_cap_seconds);
    if (outcome.down_from)
        std::printf("    page really down from %.2f s to %s s after the start\n",
                    *outcome.down_from, seconds_text(outcome.down_until).c_str());
    std::printf("    wall %.2f s", outcome.wall);
    if (baseline_wall > 0)
        std::printf(" (%.3f x the round's no-outage run, %.2f s)", outcome.wall / baseline_wall,
                    baseline_wall);
    std::printf("; ideal %.2f s, a dispatcher without overhead %.2f s\n", ideal.seconds,
                list_schedule_seconds(truth, options.threads, timeout_ms));
    std::printf("    precision %s, recall %s (%zu called usable rightly, %zu wrongly, %zu usable "
                "missed)\n",
                fraction_text(outcome.score.precision()).c_str(),
                fraction_text(outcome.score.recall()).c_str(), outcome.score.true_usable,
                outcome.score.false_usable, outcome.score.missed_usable);
    std::printf("    %zu reports for %zu rows: untested %zu (probe-page-down %zu; the run's "
                "count %d), unusable %zu\n",
                result.probes.size(), truth.size(), outcome.untested, outcome.untested_page_down,
                result.untested_page_down, outcome.unusable);
    std::printf("    direct fetches of the page: page_checks() %d, requests the page received "
                "%zu; 503s relayed by proxies %zu\n",
                outcome.page_checks, outcome.page_requests, outcome.relayed_down);
    print_notices(result.notices);
    if (chosen.stretch != Stretch::none)
        print_timeline(result);
    print_report_counts(truth, reports, result.started);
    // Counted over every row, while print_report_counts lists at most rows_listed of them.
    outcome.rows_twice = static_cast<std::size_t>(std::count_if(
        reports.begin(), reports.end(), [](const auto& row) { return row.size() > 1; }));
    print_wrong(truth, reports, result.started);
    std::fflush(stdout);
    return outcome;
}

// Prints one line for each run, in the order the runs happened.
void print_table(const std::vector<Outcome>& outcomes) {
    std::printf("\n%-17s %5s %8s %7s %9s %7s %8s %9s %8s %6s %7s %7s %11s %6s  %s\n", "case",
                "round", "wall s", "ratio", "precision", "recall", "untested", "page-down",
                "unusable", "twice", "checks", "503s", "down s", "done", "load (1, 5, 15 min)");
    for (const Outcome& outcome : outcomes) {
        char ratio[16] = "-";
        if (outcome.baseline_wall > 0)
            std::snprintf(ratio, sizeof ratio, "%.3f", outcome.wall / outcome.baseline_wall);
        // The outage as "from-until" in seconds after the start, with "-" for an end never
        // reached.
        const std::string down = outcome.down_from ? seconds_text(outcome.down_from) + "-" +
                                                         seconds_text(outcome.down_until)
                                                   : std::string("-");
        std::printf("%-17s %5d %8.2f %7s %9s %7s %8zu %9zu %8zu %6zu %7d %7zu %11s %6s  %s\n",
                    outcome.case_name.c_str(), outcome.round, outcome.wall, ratio,
                    fraction_text(outcome.score.precision()).c_str(),
                    fraction_text(outcome.score.recall()).c_str(), outcome.untested,
                    outcome.untested_page_down, outcome.unusable, outcome.rows_twice,
                    outcome.page_checks, outcome.relayed_down, down.c_str(),
                    outcome.finished ? "yes" : "NO", outcome.load.c_str());
    }
    std::printf("(ratio: wall over the same round's no-outage run; twice: rows reported more than "
                "once; checks: Run::page_checks(); "
                "503s: answers the proxies relayed while the page was down; down s: when the "
                "page was down, after the start)\n");
}

// The baseline resets each round. With a baseline of 30 s and an outage of 4 s the default start
// is (30 − 4) / 2 = 13 s, so the page is down from 13 to 17 s, centred on 15; it never starts
// before 0.5 s.
std::vector<Outcome> run_rounds(const Options& options, ProxyFarm& farm) {
    std::vector<Outcome> outcomes;
    for (int round = 1; round <= options.rounds; ++round) {
        double baseline_wall = 0;
        for (const Case& chosen : options.cases) {
            // Centred on the no-outage run of this round, when there is one.
            double outage_at = options.outage_at.value_or(5.0);
            if (!options.outage_at && baseline_wall > 0)
                outage_at = std::max(0.5, (baseline_wall - options.outage_seconds) / 2);
            Outcome outcome = run_case(options, farm, chosen, round, outage_at, baseline_wall);
            // Only a finished no-outage run with direct checks sets the baseline; its own ratio
            // stays blank.
            if (chosen.stretch == Stretch::none && chosen.direct_check && outcome.finished) {
                baseline_wall = outcome.wall;
                outcome.baseline_wall = 0;
            }
            outcomes.push_back(std::move(outcome));
        }
    }
    return outcomes;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_arguments(argc, argv, options)) {
        print_usage();
        return 2;
    }
    print_machine("outage benchmark: the verification engine while its probe page is down");
    std::printf("load at start: %s\n", load_average().c_str());
    // The file limit is raised before the farm exists, since the farm and the probes need
    // descriptors.
    if (!ensure_open_files(options.farm.count +
                               descriptors_per_probe * static_cast<unsigned long>(options.threads) +
                               descriptors_besides,
                           "outage_bench"))
        return 1;
    std::unique_ptr<ProxyFarm> farm;
    try {
        // Building the farm can throw when an address cannot be bound; that ends the bench with 1.
        farm = std::make_unique<ProxyFarm>(options.farm);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "outage_bench: %s\n", error.what());
        return 1;
    }
    std::size_t usable = 0;
    for (const FarmProxy& proxy : farm->proxies())
        usable += proxy.usable ? 1 : 0;
    std::printf("farm (in this process): %zu proxies, %zu of them usable, on %zu server threads, "
                "probe page %s, seed %llu\nfarm: mix %s\n",
                farm->proxies().size(), usable, options.farm.loops, farm->probe_url().c_str(),
                static_cast<unsigned long long>(options.farm.seed),
                mix_text(farm->options().mix).c_str());
    if (options.page_check_spacing)
        std::printf("engine: page_check_spacing %lld ms (not its default)\n",
                    static_cast<long long>(options.page_check_spacing->count()));
    const std::vector<Outcome> outcomes = run_rounds(options, *farm);
    print_table(outcomes);
    std::printf("load at end: %s\n", load_average().c_str());
    std::fflush(nullptr);
    // Probe threads of a run that did not finish may still be out: leave at once.
    std::quick_exit(0);
}
