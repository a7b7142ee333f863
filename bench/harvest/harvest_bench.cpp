// Measures harvesting on this machine:
//  1. matching throughput of the default pattern on a 100 MB page of proxy
//     list text (for_each_match, and plain Boost.Regex over the same text to
//     show what the time budget costs);
//  2. a whole harvest run of 50 loopback pages of 1 MB each on in-memory
//     windows (fetch, match, log, append);
//  3. kestrova-cli harvest as a child process on a loopback page of 64 MiB
//     of one-character matches: its time, its peak resident memory (goal:
//     at most 100 MB) and whether every match came out.
// Usage: harvest_bench [page MB (default 100)] [pages (default 50)]
//                      [command-line page MiB (default 64)] [kestrova-cli path]
// A size or count of 0 leaves that part out.
#include "../support/machine.h"
#include "child_run.h"
#include "harvest/fetch_page.h"
#include "harvest/harvest_control_names.h"
#include "harvest/harvest_run.h"
#include "harvest/pattern_matching.h"
#include "port/control_names.h"
#include "support/loopback_server.h"
#include "support/memory_window_port.h"

#include <boost/regex.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <string>

namespace {

using namespace kestrova;
using namespace kestrova::port;
using test_support::MemoryWindowPort;
using Clock = std::chrono::steady_clock;
namespace names = harvest::controls;

const std::string default_pattern = R"(\d+\.\d+\.\d+\.\d+\:\d+)";

// Counts CPU time of every thread in this process, so it can go above wall time when the matcher
// or the harvest uses several threads.
double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Builds one random "a.b.c.d:port": the first part is 0 to 222, the others 0 to 255, and the port
// is 1 to 65535.
std::string address(std::mt19937& random) {
    auto part = [&](unsigned limit) { return std::to_string(random() % limit); };
    return part(223) + "." + part(256) + "." + part(256) + "." + part(256) + ":" +
           std::to_string(random() % 65535 + 1);
}

/// Text like the public lists: mostly "address:port" lines, some with
/// country and anonymity after them, and now and then a comment line.
std::string proxy_list_text(std::size_t bytes, unsigned seed) {
    // A fixed seed makes each run build the same text, so results can be compared between runs and
    // machines.
    std::mt19937 random(seed);
    std::string text;
    text.reserve(bytes + 128);
    // About one line in twenty is a comment line and three in twenty carry the extra fields after
    // the address.
    while (text.size() < bytes) {
        const unsigned kind = random() % 20;
        if (kind == 0)
            text += "# free proxy list, checked 2026-05-01 12:00 UTC, anonymous and elite\r\n";
        else if (kind < 4)
            text += address(random) + " US-H-S +\r\n";
        else
            text += address(random) + "\r\n";
    }
    // Cuts the text to exactly `bytes`, so the last line may end part-way through.
    text.resize(bytes);
    return text;
}

struct Timing {
    double wall = 0;
    double cpu = 0;
    std::size_t matches = 0;
};

// Times `work` in both wall and CPU seconds; `work` returns the count shown in the matches column.
template <typename Fn> Timing timed(Fn work) {
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds();
    Timing timing;
    timing.matches = work();
    timing.cpu = cpu_seconds() - cpu_start;
    timing.wall = std::chrono::duration<double>(Clock::now() - start).count();
    return timing;
}

// `megabytes` is divided by seconds; the harvest part passes its page count, since each of its
// pages is 1 MB. For example, 100 MB in 0.5 s prints 200.0 MB/s.
void report(const char* what, const Timing& timing, double megabytes) {
    std::printf("  %-34s %8.1f MB/s wall  %8.1f MB/s cpu  %7.3f s wall  %zu matches\n", what,
                megabytes / timing.wall, megabytes / timing.cpu, timing.wall, timing.matches);
}

// Counts matches of the same pattern with Boost.Regex alone, with no time budget, to compare
// against for_each_match.
std::size_t plain_boost_count(const std::string& page) {
    const boost::regex regex(default_pattern, boost::regex::perl);
    boost::match_results<const char*> match;
    const char* from = page.data();
    const char* end = page.data() + page.size();
    std::size_t count = 0;
    while (boost::regex_search(from, end, match, regex)) {
        ++count;
        // A zero-length match would leave `from` where it is and the search would find it again
        // forever, so counting stops there.
        if (match.length(0) == 0)
            break;
        from = match[0].second;
    }
    return count;
}

void bench_matching(std::size_t megabytes) {
    // The size is in decimal megabytes: 100 gives 100,000,000 bytes.
    const std::string page = proxy_list_text(megabytes * 1'000'000, 1);
    std::printf("matching the default pattern on a %zu MB page (load before: %s)\n", megabytes,
                bench::load_average().c_str());
    // Three rounds show how far the figures move from run to run on a busy or idle machine.
    for (int round = 1; round <= 3; ++round) {
        report("for_each_match (page bound)", timed([&] {
                   // The callback does nothing, so the time is the matcher's own, with no cost per
                   // match added.
                   return harvest::for_each_match(default_pattern, page, [](std::string_view) {})
                       .count;
               }),
               static_cast<double>(megabytes));
        report("plain Boost.Regex (no limit)", timed([&] { return plain_boost_count(page); }),
               static_cast<double>(megabytes));
    }
    std::printf("  load after: %s\n", bench::load_average().c_str());
}

void bench_harvest(int page_count) {
    const std::string page = proxy_list_text(1'000'000, 2);
    // The server answers every path with the same 1 MB page, so each of the numbered URLs returns
    // identical text.
    test_support::LoopbackServer server(
        [&page](const test_support::ReceivedRequest&) { return test_support::Reply::text(page); });
    std::string sources;
    for (int i = 0; i < page_count; ++i)
        sources += (i ? "\r\n" : "") + server.url("/" + std::to_string(i));

    std::printf("harvest run of %d loopback pages of 1 MB (load before: %s)\n", page_count,
                bench::load_average().c_str());
    report("fetch_page alone", timed([&] {
               std::size_t bytes = 0;
               for (int i = 0; i < page_count; ++i)
                   bytes += harvest::fetch_page(server.url("/" + std::to_string(i))).size();
               // The matches column here is a check, not a count: 0 when every page arrived whole,
               // 1 when the total byte count differs.
               return bytes == page.size() * static_cast<std::size_t>(page_count) ? 0u : 1u;
           }),
           page_count * 1.0);
    for (int round = 1; round <= 3; ++round) {
        // New windows each round, so text appended in one round does not add to the next round's
        // line count.
        auto main_window = MemoryWindowPort::main_window();
        MemoryWindowPort harvest_window;
        harvest_window.set_box_text(names::source_list, sources);
        harvest_window.set_box_text(names::pattern, default_pattern);
        Timing timing = timed([&] {
            harvest::harvest_run(*main_window, harvest_window);
            std::size_t lines = 0;
            // Each appended match is taken to end with a newline, so counting '\n' gives the
            // number of matches the run added.
            for (char c : main_window->box_text(port::controls::proxy_input))
                lines += c == '\n';
            return lines;
        });
        report("harvest_run (fetch+match+append)", timing, page_count * 1.0);
    }
    std::printf("  load after: %s\n", bench::load_average().c_str());
}

void bench_cli(std::size_t mebibytes, const std::string& program) {
    // One match per byte of 'a': 64 MiB gives 67,108,864 matches.
    const std::size_t matches = mebibytes << 20;
    const test_support::Reply page = test_support::Reply::text(std::string(matches, 'a'));
    test_support::LoopbackServer server(
        [&page](const test_support::ReceivedRequest&) { return page; });
    std::printf("kestrova-cli harvest --pattern a on a %zu MiB page of one-character matches\n"
                "  (%s; load before: %s)\n",
                mebibytes, program.c_str(), bench::load_average().c_str());
    for (int round = 1; round <= 3; ++round) {
        const bench::ChildRun run =
            bench::run_child({program, "harvest", "--pattern", "a", server.url("/page")});
        // If the child cannot be started, the remaining rounds are skipped as well.
        if (!run.started) {
            std::printf("  cannot start %s\n", program.c_str());
            return;
        }
        std::printf("  %7.2f s wall  %7.2f s cpu  peak resident %7.1f MB  exit %d  "
                    "%zu of %zu matches printed%s\n",
                    run.wall_seconds, run.cpu_seconds,
                    static_cast<double>(run.peak_resident_kb) * 1024 / 1e6, run.exit_status,
                    run.out_lines, matches,
                    run.out_lines == matches && run.out_bytes == 2 * matches ? "" : "  INCOMPLETE");
        std::printf("  standard error: %s", run.err.c_str());
    }
    std::printf("  load after: %s\n", bench::load_average().c_str());
}

} // namespace

int main(int argc, char** argv) {
    // argc > 2 makes sure a program follows the flag; argv + 2 stays null-terminated because
    // argv[argc] is null.
    if (argc > 2 && std::string(argv[1]) == bench::launcher_flag)
        return bench::run_as_launcher(argv + 2);
    // A missing argument takes the default; text that is not a number reads as 0, which leaves
    // that part out.
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const int pages = argc > 2 ? std::atoi(argv[2]) : 50;
    const std::size_t cli_mebibytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 64;
    // Without a fourth argument, the path built into this program is used.
    const std::string cli = argc > 4 ? argv[4] : KESTROVA_CLI_PATH;
    bench::print_machine("harvest_bench");
    if (megabytes > 0)
        bench_matching(megabytes);
    if (pages > 0)
        bench_harvest(pages);
    if (cli_mebibytes > 0)
        bench_cli(cli_mebibytes, cli);
}
