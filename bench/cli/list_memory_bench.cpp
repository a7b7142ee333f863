// list_memory_bench: what a long list costs kestrova-cli check in memory.
// Lists of 1, 5 and 10 million addresses (one "127.0.0.1:PORT" line each, the
// port a listener that takes connections and never answers) are checked one
// probe at a time; once the first probe has connected (the run is under way)
// the bench reads the child's resident memory, with and without --stream.
// Then, with --stream only, each list is checked through: every address but
// the last refuses at once (30 probes at a time) and the last goes to the
// listener, so when it connects every row before it has been read, checked
// and written; the bench reads the resident memory and its peak then.
//
//   list_memory_bench [--rows N[,N...]] [--through N[,N...]|none] [--folder DIR]
#include "support/machine.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

/// Takes connections into its queue and never answers them.
struct SilentListener {
    int fd = -1;
    std::uint16_t port = 0;
    SilentListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd, 64) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::perror("listener");
            std::exit(1);
        }
        port = ntohs(address.sin_port);
    }
    /// Waits up to `limit` for a connection; takes it so the next one waits.
    bool connected_within(std::chrono::milliseconds limit) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1)
            return false;
        int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0)
            held.push_back(client);
        return true;
    }
    std::vector<int> held;
};

long status_value(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key + ":", 0) == 0)
            return std::stol(line.substr(key.size() + 1));
    return -1;
}

/// A port nothing listens on: a connection to it is refused at once. The
/// socket stays bound, so no one else takes the port.
struct RefusingPort {
    int fd = -1;
    std::uint16_t port = 0;
    RefusingPort() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::perror("refusing port");
            std::exit(1);
        }
        port = ntohs(address.sin_port);
    }
};

/// `rows` lines: the first `rows - last` for `port`, the others for `last_port`.
void write_list(const std::string& path, std::size_t rows, std::uint16_t port,
                std::uint16_t last_port = 0, std::size_t last = 0) {
    std::ofstream file(path, std::ios::binary);
    const std::string line = "127.0.0.1:" + std::to_string(port) + "\n";
    const std::string last_line = "127.0.0.1:" + std::to_string(last_port) + "\n";
    for (std::size_t i = 0; i < rows; ++i)
        file << (i + last < rows ? line : last_line);
}

struct Reading {
    long resident_kb = -1;
    long peak_kb = -1;
    double seconds_to_contact = 0;
};

/// Checks `list` until the listener's first connection (at most `limit`),
/// reads the child's memory then and kills it.
Reading measure(const std::string& list, bool stream, SilentListener& listener,
                const char* threads = "1", std::chrono::seconds limit = 120s) {
    std::vector<std::string> words = {
        KESTROVA_CLI_PATH,   "check",   "--threads", threads, "--timeout", "600000",
        "--no-direct-check", "--quiet", "--format",  "tsv",   "--output",  "/dev/null"};
    if (stream)
        words.push_back("--stream");
    words.push_back(list);
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    Reading reading;
    if (listener.connected_within(limit)) {
        reading.seconds_to_contact =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        reading.resident_kb = status_value(pid, "VmRSS");
        reading.peak_kb = status_value(pid, "VmHWM");
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return reading;
}

std::vector<std::size_t> counts_from(const std::string& text) {
    std::vector<std::size_t> counts;
    if (text == "none")
        return counts;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');)
        counts.push_back(std::stoul(item));
    return counts;
}

double megabytes(long kb) {
    return static_cast<double>(kb) / 1024;
}

double bytes_per_row(long kb, long base_kb, std::size_t rows) {
    return static_cast<double>(kb - base_kb) * 1024 / static_cast<double>(rows);
}

// Every row waiting behind the first probe, which never answers.
void measure_waiting(const std::vector<std::size_t>& counts, const std::string& folder,
                     SilentListener& listener, long base_kb, long base_stream_kb) {
    std::printf("\nrows waiting behind the first probe (load %s):\n",
                kestrova::bench::load_average().c_str());
    std::printf("%12s %8s %14s %16s %14s\n", "rows", "stream", "resident MB", "bytes per row",
                "first probe s");
    for (std::size_t rows : counts) {
        const std::string list = folder + "/kestrova-list-memory.txt";
        write_list(list, rows, listener.port);
        for (bool stream : {false, true}) {
            Reading reading = measure(list, stream, listener);
            std::printf("%12zu %8s %14.1f %16.1f %14.2f\n", rows, stream ? "yes" : "no",
                        megabytes(reading.resident_kb),
                        bytes_per_row(reading.resident_kb, stream ? base_stream_kb : base_kb, rows),
                        reading.seconds_to_contact);
            std::fflush(stdout);
        }
        std::remove(list.c_str());
    }
}

// --stream through every row: all but the last refuse at once.
void measure_through(const std::vector<std::size_t>& counts, const std::string& folder,
                     SilentListener& listener) {
    if (counts.empty())
        return;
    RefusingPort refusing;
    std::printf("\n--stream, every row checked before the last (30 probes at once):\n");
    std::printf("%12s %14s %14s %12s %10s %16s\n", "rows", "resident MB", "peak MB", "seconds",
                "rows/s", "load before");
    for (std::size_t rows : counts) {
        const std::string list = folder + "/kestrova-list-memory-through.txt";
        write_list(list, rows, refusing.port, listener.port, 1);
        const std::string load = kestrova::bench::load_average();
        Reading reading = measure(list, true, listener, "30", 3600s);
        std::printf("%12zu %14.1f %14.1f %12.1f %10.0f %16s\n", rows,
                    megabytes(reading.resident_kb), megabytes(reading.peak_kb),
                    reading.seconds_to_contact,
                    static_cast<double>(rows) / reading.seconds_to_contact, load.c_str());
        std::fflush(stdout);
        std::remove(list.c_str());
    }
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> counts = {1'000'000, 5'000'000, 10'000'000};
    std::vector<std::size_t> through = counts;
    std::string folder = "/tmp";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--rows")
            counts = counts_from(argv[i + 1]);
        else if (option == "--through")
            through = counts_from(argv[i + 1]);
        else if (option == "--folder")
            folder = argv[i + 1];
    }
    kestrova::bench::print_machine("list_memory_bench: kestrova-cli check, resident memory "
                                   "with a long list, waiting and checked through");
    SilentListener listener;
    const std::string base_list = folder + "/kestrova-list-memory-1.txt";
    write_list(base_list, 1, listener.port);
    const long base_kb = measure(base_list, false, listener).resident_kb;
    const long base_stream_kb = measure(base_list, true, listener).resident_kb;
    std::remove(base_list.c_str());
    std::printf("one row: %ld kB resident, %ld kB with --stream (the program itself)\n", base_kb,
                base_stream_kb);
    measure_waiting(counts, folder, listener, base_kb, base_stream_kb);
    measure_through(through, folder, listener);
}
