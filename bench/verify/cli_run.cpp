/*
 * Runs the command-line checker as a child process over the farm's addresses and gathers what it
 * left behind. run_cli writes the addresses to PREFIX.list and spawns the program, optionally
 * through a wrapper, with its standard error going to PREFIX.err. It then polls every 5 ms,
 * sampling the child's VmHWM and reaping it with wait4, and kills it once the time cap passes.
 * Afterwards the tab-separated output is parsed into counts and per-address maps, standard error
 * is kept as notices, and all three work files are removed.
 */
#include "cli_run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace kestrova::bench {

namespace {

using Clock = std::chrono::steady_clock;

void write_address_list(const std::vector<FarmProxy>& proxies, const std::string& path) {
    std::ofstream list(path, std::ios::trunc);
    for (const FarmProxy& proxy : proxies)
        list << proxy.address << '\n';
}

// With a wrapper, the wrapper's first word is the executable and settings.program becomes one more
// argument after the wrapper's words, followed by the check options, more_words and, last, the
// list path. argv points into words, so words must stay alive until posix_spawn returns. Without
// PATH search, program must be a path. The result is -1 when the spawn fails.
pid_t spawn_cli(const CliSettings& settings, const std::string& list, const std::string& out,
                const std::string& errors) {
    std::vector<std::string> words = settings.wrapper;
    const std::string program = words.empty() ? settings.program : words.front();
    words.insert(words.end(),
                 {settings.program, "check", "--threads", std::to_string(settings.threads),
                  "--timeout", std::to_string(settings.timeout_ms), "--probe-url",
                  settings.probe_url, "--format", "tsv", "--quiet", "--output", out});
    words.insert(words.end(), settings.more_words.begin(), settings.more_words.end());
    words.push_back(list);
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 2 of the child is opened on the errors file, truncated, so its standard error
    // lands there while standard output is inherited.
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed != 0 ? -1 : pid;
}

constexpr std::size_t integrity_column = 8;

/// The `index`th tab-separated field of `line` (from 0); "" past the last.
std::string field_of(const std::string& line, std::size_t index) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        start = line.find('\t', start);
        if (start == std::string::npos)
            return {};
        ++start;
    }
    return line.substr(start, line.find('\t', start) - start);
}

// "address<TAB>usable|unusable|untested<TAB>ms..." per line.
void read_verdicts(const std::string& path, CliRunResult& result) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        const std::size_t next = line.find('\t', tab + 1);
        // With only one tab, next is npos and the verdict runs to the end of the line.
        const std::string verdict = line.substr(tab + 1, next - tab - 1);
        ++result.results;
        // Untested lines count in results but enter neither map. For a repeated address the maps
        // keep the last line's values while the counters add every line.
        if (verdict == "untested") {
            ++result.untested;
            continue;
        }
        (verdict == "usable" ? result.usable : result.unusable) += 1;
        result.usable_by_address[line.substr(0, tab)] = verdict == "usable";
        result.integrity_by_address[line.substr(0, tab)] = field_of(line, integrity_column);
    }
}

std::string text_of(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The child's own peak resident size, while it runs; -1 once it is gone.
/// (ru_maxrss of a spawned child also counts this process's peak: the
/// child's memory before exec was this process's.)
long peak_resident_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

double seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

} // namespace

CliRunResult run_cli(const std::vector<FarmProxy>& proxies, const CliSettings& settings) {
    CliRunResult result;
    const std::string list = settings.work_prefix + ".list";
    const std::string out = settings.work_prefix + ".tsv";
    const std::string errors = settings.work_prefix + ".err";
    write_address_list(proxies, list);
    const auto started = Clock::now();
    const pid_t pid = spawn_cli(settings, list, out, errors);
    if (pid < 0)
        return result;
    const auto cap = started + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(settings.time_cap_seconds));
    int status = 0;
    rusage usage{};
    for (;;) {
        // Sampled before wait4 because the /proc entry vanishes once reaped; -1 from a vanished
        // child is ignored by std::max, and growth in the child's last 5 ms can be missed.
        result.peak_resident_kb = std::max(result.peak_resident_kb, peak_resident_of(pid));
        const pid_t ended = wait4(pid, &status, WNOHANG, &usage);
        if (ended == pid)
            break;
        // On a wait4 error other than EINTR, or past the cap, the child is killed and then reaped
        // with a blocking wait4 so status and usage are still filled.
        if ((ended < 0 && errno != EINTR) || Clock::now() > cap) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.wall_seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // A death by signal is reported as 128 plus the signal, so a kill at the cap gives 137.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.finished = WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3);
    result.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    // Output is read even after a kill, so a capped run still reports its partial verdicts.
    read_verdicts(out, result);
    result.notices = text_of(errors);
    std::remove(list.c_str());
    std::remove(out.c_str());
    std::remove(errors.c_str());
    return result;
}

} // namespace kestrova::bench
