// Measures the time bound of a harvest page on this machine:
//  1. for_each_match with the default bound on honest 64 MiB pages (one
//     search per byte with a one-character pattern; the default pattern on
//     the shortest addresses and on proxy-list text): the time each takes
//     beside the page's bound, and the margin between them;
//  2. kestrova-cli harvest --pattern '(a+)+b' on the hostile page
//     ('a' * 22 + '!aab') * N, padded to 23 KB, for each N given: wall and
//     processor time, exit status and the page's line on standard error;
//  3. kestrova-cli harvest --pattern a on a loopback page of 64 MiB of
//     one-character matches: wall time, exit status, whether every match
//     came out.
// Usage: bound_bench [--cli=PATH] [page MiB (default 64)] [runs (default 3)]
//                    [N ... (default 10 100 1000)]
// A page size of 0 leaves parts 1 and 3 out; --cli runs another build of
// kestrova-cli (an older one, say) in parts 2 and 3.
#include "../support/machine.h"
#include "child_run.h"
#include "harvest/pattern_matching.h"
#include "support/loopback_server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace kestrova;
using Clock = std::chrono::steady_clock;

const std::string default_pattern = R"(\d+\.\d+\.\d+\.\d+\:\d+)";

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string repeated(const std::string& piece, std::size_t bytes) {
    std::string text;
    text.reserve(bytes + piece.size());
    while (text.size() < bytes)
        text += piece;
    text.resize(bytes);
    return text;
}

/// Lines like the public lists: addresses of every length, now and then with
/// country and anonymity after them.
std::string proxy_list_text(std::size_t bytes) {
    std::string text;
    text.reserve(bytes + 64);
    for (unsigned i = 0; text.size() < bytes; ++i) {
        text += std::to_string(i % 223 + 1) + "." + std::to_string(i * 7 % 256) + "." +
                std::to_string(i * 13 % 256) + "." + std::to_string(i * 31 % 256) + ":" +
                std::to_string(i * 97 % 65535 + 1);
        text += i % 5 == 0 ? " US-H-S +\r\n" : "\r\n";
    }
    text.resize(bytes);
    return text;
}

void bench_honest_pages(std::size_t mebibytes, int runs) {
    const std::size_t bytes = mebibytes << 20;
    const struct {
        const char* what;
        std::string pattern;
        std::string page;
    } pages[] = {
        {"one-character matches, pattern a", "a", std::string(bytes, 'a')},
        {"shortest addresses, default pattern", default_pattern, repeated("1.1.1.1:1\n", bytes)},
        {"proxy-list text, default pattern", default_pattern, proxy_list_text(bytes)},
    };
    const harvest::SearchLimit limit;
    std::printf("for_each_match on honest %zu MiB pages, default bound %lld ms "
                "(load before: %s)\n",
                mebibytes, static_cast<long long>(limit.for_page(bytes).count()),
                bench::load_average().c_str());
    for (const auto& page : pages) {
        for (int run = 1; run <= runs; ++run) {
            const auto start = Clock::now();
            const double cpu_start = thread_cpu_seconds();
            const harvest::MatchSummary summary =
                harvest::for_each_match(page.pattern, page.page, [](std::string_view) {});
            const double cpu = thread_cpu_seconds() - cpu_start;
            const double wall = std::chrono::duration<double>(Clock::now() - start).count();
            const double bound = std::chrono::duration<double>(summary.time_allowed).count();
            std::printf("  %-38s %6.2f s cpu %6.2f s wall %9zu matches  %s  bound %.0f s cpu, "
                        "%.0fx the time\n",
                        page.what, cpu, wall, summary.count,
                        summary.end == harvest::MatchEnd::searched_all ? "whole" : "CUT", bound,
                        bound / cpu);
        }
    }
    std::printf("  load after: %s\n", bench::load_average().c_str());
}

/// N blocks, padded with blanks to 23 KB: Boost.Regex's own complexity
/// limit grows with the text left, so the padding keeps it from giving up
/// before the time bound is reached.
std::string hostile_page(std::size_t blocks) {
    std::string page = repeated(std::string(22, 'a') + "!aab", 26 * blocks);
    if (page.size() < 23 * 1024)
        page.resize(23 * 1024, ' ');
    return page;
}

void print_run(const bench::ChildRun& run) {
    std::printf("    %8.2f s wall  %8.2f s cpu  exit %d  %zu lines out\n", run.wall_seconds,
                run.cpu_seconds, run.exit_status, run.out_lines);
    std::printf("    standard error: %s", run.err.c_str());
}

std::string cli_program = KESTROVA_CLI_PATH;

void bench_hostile_pages(const std::vector<std::size_t>& counts, int runs) {
    for (std::size_t n : counts) {
        const test_support::Reply page = test_support::Reply::text(hostile_page(n));
        test_support::LoopbackServer server(
            [&page](const test_support::ReceivedRequest&) { return page; });
        std::printf(
            "kestrova-cli harvest --pattern '(a+)+b' on ('a'*22+'!aab')*%zu padded, %zu bytes "
            "(load before: %s)\n",
            n, page.body.size(), bench::load_average().c_str());
        for (int run = 1; run <= runs; ++run)
            print_run(bench::run_child(
                {cli_program, "harvest", "--pattern", "(a+)+b", server.url("/page")}));
        std::printf("  load after: %s\n", bench::load_average().c_str());
    }
}

void bench_one_character_page(std::size_t mebibytes, int runs) {
    const std::size_t matches = mebibytes << 20;
    const test_support::Reply page = test_support::Reply::text(std::string(matches, 'a'));
    test_support::LoopbackServer server(
        [&page](const test_support::ReceivedRequest&) { return page; });
    std::printf("kestrova-cli harvest --pattern a on a %zu MiB page of one-character matches "
                "(load before: %s)\n",
                mebibytes, bench::load_average().c_str());
    for (int run = 1; run <= runs; ++run) {
        const bench::ChildRun result =
            bench::run_child({cli_program, "harvest", "--pattern", "a", server.url("/")});
        print_run(result);
        if (result.out_lines != matches)
            std::printf("    INCOMPLETE: %zu of %zu matches\n", result.out_lines, matches);
    }
    std::printf("  load after: %s\n", bench::load_average().c_str());
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == bench::launcher_flag)
        return bench::run_as_launcher(argv + 2);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args.front().starts_with("--cli=")) {
        cli_program = args.front().substr(6);
        args.erase(args.begin());
    }
    const std::size_t mebibytes = args.size() > 0 ? std::stoul(args[0]) : 64;
    const int runs = args.size() > 1 ? std::stoi(args[1]) : 3;
    std::vector<std::size_t> counts = {10, 100, 1000};
    if (args.size() > 2) {
        counts.clear();
        for (std::size_t i = 2; i < args.size(); ++i)
            counts.push_back(std::stoul(args[i]));
    }
    bench::print_machine("bound_bench");
    std::printf("kestrova-cli: %s\n", cli_program.c_str());
    if (mebibytes > 0)
        bench_honest_pages(mebibytes, runs);
    bench_hostile_pages(counts, runs);
    if (mebibytes > 0)
        bench_one_character_page(mebibytes, runs);
}
