// list_memory_bench: what a long list costs kestrova-cli check in memory
// while its rows wait. Lists of 1, 5 and 10 million addresses (one
// "127.0.0.1:PORT" line each, the port a listener that takes connections and
// never answers) are checked one probe at a time; once the first probe has
// connected (the list is read and the run under way) the bench reads the
// child's resident memory, with and without --stream, and stops it.
//
//   list_memory_bench [--rows N[,N...]] [--folder DIR]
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

void write_list(const std::string& path, std::size_t rows, std::uint16_t port) {
    std::ofstream file(path, std::ios::binary);
    const std::string line = "127.0.0.1:" + std::to_string(port) + "\n";
    for (std::size_t i = 0; i < rows; ++i)
        file << line;
}

struct Reading {
    long resident_kb = -1;
    double seconds_to_first_probe = 0;
};

Reading measure(const std::string& list, bool stream, SilentListener& listener) {
    std::vector<std::string> words = {
        KESTROVA_CLI_PATH,   "check",   "--threads", "1",   "--timeout", "600000",
        "--no-direct-check", "--quiet", "--format",  "tsv", "--output",  "/dev/null"};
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
    if (listener.connected_within(120s)) {
        reading.seconds_to_first_probe =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        reading.resident_kb = status_value(pid, "VmRSS");
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return reading;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> counts = {1'000'000, 5'000'000, 10'000'000};
    std::string folder = "/tmp";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--rows") {
            counts.clear();
            std::stringstream list(argv[i + 1]);
            for (std::string item; std::getline(list, item, ',');)
                counts.push_back(std::stoul(item));
        } else if (option == "--folder") {
            folder = argv[i + 1];
        }
    }
    kestrova::bench::print_machine("list_memory_bench: kestrova-cli check, resident memory "
                                   "with the whole list waiting");
    SilentListener listener;
    const std::string base_list = folder + "/kestrova-list-memory-1.txt";
    write_list(base_list, 1, listener.port);
    const long base_kb = measure(base_list, false, listener).resident_kb;
    std::printf("one row: %ld kB resident (the program itself)\n", base_kb);
    std::printf("%12s %8s %14s %16s %14s\n", "rows", "stream", "resident MB", "bytes per row",
                "first probe s");
    for (std::size_t rows : counts) {
        const std::string list = folder + "/kestrova-list-memory.txt";
        write_list(list, rows, listener.port);
        for (bool stream : {false, true}) {
            Reading reading = measure(list, stream, listener);
            std::printf("%12zu %8s %14.1f %16.1f %14.2f\n", rows, stream ? "yes" : "no",
                        static_cast<double>(reading.resident_kb) / 1024,
                        static_cast<double>(reading.resident_kb - base_kb) * 1024 /
                            static_cast<double>(rows),
                        reading.seconds_to_first_probe);
            std::fflush(stdout);
        }
        std::remove(list.c_str());
    }
    std::remove(base_list.c_str());
}
