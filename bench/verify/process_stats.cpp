/*
 * Reads CPU and memory figures for the benchmark from the kernel: getrusage for this process and
 * for its waited-for children, and the /proc task stat files for the per-thread ticks of another
 * process. thread_ticks lists the threads under /proc/<pid>/task and parses each one's stat line.
 * process_use subtracts two such snapshots taken wall_seconds apart to get total CPU seconds and
 * the busiest thread's share. reset_peak_resident writes to /proc/self/clear_refs, so a later
 * peak-memory reading covers only what follows it.
 */
#include "process_stats.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace kestrova::bench {

namespace {

double seconds_of(const rusage& usage) {
    // timeval keeps whole seconds and microseconds apart, so 2 s and 500000 µs give 2.5.
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

/// utime + stime of one /proc/.../stat line (fields 14 and 15; the command
/// name in parentheses may hold spaces, so count from the last ')').
long ticks_of_stat(const std::string& line) {
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Skipping ") " makes the first token field 3, so fields 14 and 15 land at indexes 11 and 12.
    std::istringstream fields(line.substr(close + 2));
    std::vector<std::string> values;
    for (std::string value; fields >> value && values.size() < 13;)
        values.push_back(value);
    // A short line gives -1, which thread_ticks treats as no reading for that thread.
    if (values.size() < 13)
        return -1;
    return std::stol(values[11]) + std::stol(values[12]);
}

std::vector<long> thread_ids(long pid) {
    std::vector<long> ids;
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(folder.c_str());
    // A process that has exited or cannot be read yields no ids, and so an empty ThreadTicks.
    if (dir == nullptr)
        return ids;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9')
            ids.push_back(std::stol(entry->d_name));
    closedir(dir);
    return ids;
}

} // namespace

bool reset_peak_resident() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    // The stream turns false if the file could not be opened or the write failed.
    return static_cast<bool>(out.flush());
}

double own_cpu_seconds() {
    // Zero-initialised, so a failed getrusage reads as 0 seconds.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return seconds_of(usage);
}

double children_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return seconds_of(usage);
}

ThreadTicks thread_ticks(long pid) {
    ThreadTicks ticks;
    for (long id : thread_ids(pid)) {
        // A thread that exits between the listing and this read fails getline and is left out.
        std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(id) + "/stat");
        std::string line;
        if (std::getline(in, line))
            if (const long value = ticks_of_stat(line); value >= 0)
                ticks[id] = value;
    }
    return ticks;
}

ProcessUse process_use(const ThreadTicks& before, const ThreadTicks& after, double wall_seconds) {
    ProcessUse use;
    // Without an after snapshot or a positive wall time, the result stays known = false with
    // zeros.
    if (after.empty() || wall_seconds <= 0)
        return use;
    // At 100 ticks per second each tick is 0.01 s.
    const double per_tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    long busiest = 0;
    long total = 0;
    for (const auto& [id, ticks] : after) {
        const auto earlier = before.find(id);
        // A thread missing from before started between the readings and counts from zero; threads
        // only in before are ignored.
        const long used = ticks - (earlier == before.end() ? 0 : earlier->second);
        total += used;
        busiest = std::max(busiest, used);
    }
    use.known = true;
    use.cpu_seconds = static_cast<double>(total) * per_tick;
    // Example: 150 ticks at 100 Hz is 1.5 s, and over 3 s of wall time that gives 0.5.
    use.busiest_thread_share = static_cast<double>(busiest) * per_tick / wall_seconds;
    return use;
}

} // namespace kestrova::bench
