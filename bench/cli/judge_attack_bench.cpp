// kestrova-cli judge under a slow-client attack: answers per second to
// normal clients with no attack, while 300 slow clients on one address send
// one header line each every second, and while 300 slow clients do so from
// 300 addresses (so the share of one address bounds nothing). Normal clients
// (from 127.0.0.3) each open a connection, ask for "/" and read the answer to
// the judge's close, one request after another. Everything is on loopback.
//
//   judge_attack_bench [--seconds S] [--clients N] [--slow N] [--line-every MS]
//                      [--cli PATH] [-- JUDGE_OPTION...]
//
// --cli runs another build of kestrova-cli (an older one, to compare); the
// words after -- go to `kestrova-cli judge`.
#include "support/machine.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Declared here so that posix_spawn can pass the bench's environment to the judge.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// clients is the number of normal client threads, and slow is the number of slot connections in
// each attack. judge_options are appended to the judge's command line.
struct Options {
    int seconds = 10;
    int clients = 4;
    int slow = 300;
    int line_every_ms = 1000;
    std::string cli = KESTROVA_CLI_PATH;
    std::vector<std::string> judge_options;
};

// --- sockets -----------------------------------------------------------------------

// A blocking connection to 127.0.0.1:`port` from `from`; -1 on failure.
// Each step is bounded by 5 s.
int connect_from(const std::string& from, std::uint16_t port) {
    // Any 127.x.y.z works as a source address on Linux loopback, which lets each slow client have
    // an address of its own.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    const timeval step{5, 0};
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    // IP_BIND_ADDRESS_NO_PORT makes bind fix only the source address and leaves the port to
    // connect. The send and receive time-outs bound connect, send and recv, so a stuck judge costs
    // at most 5 s per step.
    if (setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &step, sizeof step) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &step, sizeof step) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE. Any n <= 0,
// including a time-out, reports failure.
bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// True when the peer has sent something or closed: the slot is lost.
bool peer_spoke(int fd) {
    pollfd readable{fd, POLLIN, 0};
    return ::poll(&readable, 1, 0) != 0;
}

// --- the judge ---------------------------------------------------------------------

class Judge {
public:
    // Starts the judge with its stderr redirected into a pipe and reads the port from its first
    // line. When pipe2 or the spawn fails, the port stays 0 and measure skips the run.
    explicit Judge(const Options& options) {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> args = {options.cli, "judge", "--listen", "127.0.0.1:0"};
        args.insert(args.end(), options.judge_options.begin(), options.judge_options.end());
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        err_ = pipe_fds[0]; // kept open: a later line must not kill it
        read_port();
    }
    // SIGTERM and then a wait, so each measure run's judge is gone before the next one starts.
    ~Judge() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (err_ >= 0)
            ::close(err_);
    }
    Judge(const Judge&) = delete;
    Judge& operator=(const Judge&) = delete;

    std::uint16_t port() const { return port_; }

private:
    void read_port() {
        std::string text;
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline && text.find('\n') == std::string::npos) {
            pollfd readable{err_, POLLIN, 0};
            if (::poll(&readable, 1, 100) <= 0)
                continue;
            char buffer[256];
            const ssize_t got = ::read(err_, buffer, sizeof buffer);
            if (got <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        const std::size_t at = text.find("listening on 127.0.0.1:");
        if (at != std::string::npos)
            port_ = static_cast<std::uint16_t>(std::atoi(text.c_str() + at + 23));
    }

    pid_t pid_ = -1;
    int err_ = -1;
    std::uint16_t port_ = 0;
};

// --- the attack --------------------------------------------------------------------

// Slow clients: each holds one connection and sends one more header line
// every tick; a connection the judge answers or closes is opened again at
// the next tick, as a real attack does.
class SlowAttack {
public:
    // thread_ is declared last, so every other member, including the atomics, is set up before
    // run() starts on the new thread.
    SlowAttack(std::uint16_t port, int count, bool many_addresses, int line_every_ms)
        : port_(port), count_(count), many_(many_addresses), tick_(line_every_ms),
          thread_([this] { run(); }) {}
    // Stop and join before closing, because only the attack thread touches fds_ while it runs.
    ~SlowAttack() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            if (fd >= 0)
                ::close(fd);
    }

    /// Connections the attack had open at the start of a tick, on average.
    double held_on_average() const {
        // Computed from atomics, so the main thread can read it while the attack is still running.
        return ticks_ == 0 ? 0 : static_cast<double>(held_total_) / static_cast<double>(ticks_);
    }
    long opened() const { return opened_; }

private:
    // One address for all, or one of its own for each slot.
    std::string address(int slot) const {
        if (!many_)
            return "127.0.1.1";
        return "127.0." + std::to_string(2 + slot / 250) + "." + std::to_string(slot % 250 + 1);
    }

    // In each tick every slot either keeps its connection and sends one more header line, or
    // connects again and sends a request line and Host header with no blank line, so the request
    // never ends. The next tick starts at once when a pass runs past the tick.
    void run() {
        fds_.assign(static_cast<std::size_t>(count_), -1);
        for (long round = 0; !stop_; ++round) {
            const auto next = Clock::now() + tick_;
            long held = 0;
            // Checking stop_ here lets the destructor cut a long pass short.
            for (int slot = 0; slot < count_ && !stop_; ++slot) {
                int& fd = fds_[static_cast<std::size_t>(slot)];
                if (fd >= 0 && (peer_spoke(fd) || !send_all(fd, "X-Slow: a\r\n"))) {
                    ::close(fd);
                    fd = -1;
                }
                if (fd >= 0) {
                    ++held;
                    continue;
                }
                fd = connect_from(address(slot), port_);
                // Failed connects are counted too, so opened() counts attempts.
                ++opened_;
                if (fd >= 0 && !send_all(fd, "GET / HTTP/1.1\r\nHost: judge\r\n")) {
                    ::close(fd);
                    fd = -1;
                }
            }
            held_total_ += held;
            ++ticks_;
            while (!stop_ && Clock::now() < next)
                std::this_thread::sleep_for(10ms); // the attack's own pace
        }
    }

    std::uint16_t port_;
    int count_;
    bool many_;
    std::chrono::milliseconds tick_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    // These atomics are written by the attack thread and read by measure on the main thread.
    std::atomic<long> held_total_{0};
    std::atomic<long> ticks_{0};
    std::atomic<long> opened_{0};
    std::thread thread_;
};

// --- normal clients ----------------------------------------------------------------

struct Tally {
    long answered = 0;
    long failed = 0;
    std::vector<double> latencies_ms;
};

// Each thread fills its own Tally, and the tallies are merged only after the join, so the threads
// share nothing. A request that starts just before the end may finish after it.
Tally normal_clients(std::uint16_t port, const Options& options) {
    std::vector<Tally> tallies(static_cast<std::size_t>(options.clients));
    std::vector<std::thread> threads;
    const auto end = Clock::now() + std::chrono::seconds(options.seconds);
    const std::string request = "GET / HTTP/1.1\r\nHost: judge\r\nConnection: close\r\n\r\n";
    for (Tally& tally : tallies)
        threads.emplace_back([&tally, &request, port, end] {
            while (Clock::now() < end) {
                const auto start = Clock::now();
                std::string answer;
                const int fd = connect_from("127.0.0.3", port);
                if (fd >= 0 && send_all(fd, request)) {
                    char buffer[4096];
                    // Reads until the judge closes, an error occurs or the 5 s receive time-out
                    // fires; with Connection: close, the close ends the answer.
                    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                        answer.append(buffer, static_cast<std::size_t>(n));
                }
                if (fd >= 0)
                    ::close(fd);
                // Only a 200 counts. A failed connect, a time-out or any other status counts as
                // failed, and latency is kept only for answers.
                if (answer.starts_with("HTTP/1.1 200")) {
                    ++tally.answered;
                    tally.latencies_ms.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                } else {
                    ++tally.failed;
                }
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    Tally total;
    for (Tally& tally : tallies) {
        total.answered += tally.answered;
        total.failed += tally.failed;
        total.latencies_ms.insert(total.latencies_ms.end(), tally.latencies_ms.begin(),
                                  tally.latencies_ms.end());
    }
    // Sorted once here so that percentile can index straight into the result.
    std::sort(total.latencies_ms.begin(), total.latencies_ms.end());
    return total;
}

// Takes the element at floor(share * n), capped at n - 1, without interpolation. With 200
// latencies, 0.99 gives index 198 and 0.5 gives index 100; with one latency, both give index 0.
double percentile(const std::vector<double>& sorted, double share) {
    if (sorted.empty())
        return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(share * sorted.size()))];
}

// Each run gets a fresh judge, so no connection or state carries over from an earlier attack.
void measure(const char* name, const Options& options, int slow, bool many_addresses) {
    Judge judge(options);
    if (judge.port() == 0) {
        std::printf("%-34s kestrova-cli judge did not come up\n", name);
        return;
    }
    std::unique_ptr<SlowAttack> attack;
    if (slow > 0) {
        attack =
            std::make_unique<SlowAttack>(judge.port(), slow, many_addresses, options.line_every_ms);
        // Two seconds let the attack fill its slots before the normal clients are measured.
        std::this_thread::sleep_for(2s); // let the attack take what it can first
    }
    const Tally tally = normal_clients(judge.port(), options);
    // Answers per second divides by the configured seconds, not by the measured time.
    std::printf("%-34s %9.1f answers/s  %6ld failed  p50 %7.2f ms  p99 %7.2f ms", name,
                static_cast<double>(tally.answered) / options.seconds, tally.failed,
                percentile(tally.latencies_ms, 0.5), percentile(tally.latencies_ms, 0.99));
    if (attack)
        std::printf("  (attack held %.0f open, opened %ld)", attack->held_on_average(),
                    attack->opened());
    std::printf("\n");
}

// Everything after "--" goes to the judge unchanged. Every other name uses up the next word, and a
// missing value reads as "", which atoi makes 0 and the clamps raise to their minimums. An unknown
// name exits with status 2.
Options read_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--") {
            options.judge_options.assign(argv + i + 1, argv + argc);
            break;
        }
        const char* value = i + 1 < argc ? argv[++i] : "";
        if (name == "--seconds")
            options.seconds = std::max(1, std::atoi(value));
        else if (name == "--clients")
            options.clients = std::max(1, std::atoi(value));
        else if (name == "--slow")
            options.slow = std::max(1, std::atoi(value));
        else if (name == "--line-every")
            options.line_every_ms = std::max(10, std::atoi(value));
        else if (name == "--cli")
            options.cli = value;
        else {
            std::fprintf(stderr, "judge_attack_bench: unknown option %s\n", name.c_str());
            std::exit(2);
        }
    }
    return options;
}

} // namespace

int main(int argc, char** argv) {
    const Options options = read_options(argc, argv);
    // With SIGPIPE ignored, a write to a connection the judge has closed returns an error instead
    // of ending the bench.
    std::signal(SIGPIPE, SIG_IGN);
    kestrova::bench::print_machine("judge_attack_bench: kestrova-cli judge against slow clients");
    std::printf("judge: %s judge --listen 127.0.0.1:0", options.cli.c_str());
    for (const std::string& option : options.judge_options)
        std::printf(" %s", option.c_str());
    std::printf("\nnormal clients: %d, one request per connection, %d s per run; slow clients "
                "send a header line every %d ms\nload average at start: %s\n",
                options.clients, options.seconds, options.line_every_ms,
                kestrova::bench::load_average().c_str());
    const std::string slow = std::to_string(options.slow);
    // The runs go in order: no attack as the baseline, then one shared address, then one address
    // per slot, each against its own judge.
    measure("no attack", options, 0, false);
    measure((slow + " slow clients, one address").c_str(), options, options.slow, false);
    measure((slow + " slow clients, many addresses").c_str(), options, options.slow, true);
    std::printf("load average at end: %s\n", kestrova::bench::load_average().c_str());
    return 0;
}
