// kestrova-cli serve under load: C clients at once, each fetching a page over
// and over for a few seconds through serve (over a farm of relaying HTTP
// proxies on loopback addresses), then the same clients going straight to
// the farm's proxies in turn. Requests and bytes per second for a 2 KB and
// a 1 MB page; then serve's resident memory with C open tunnels, per tunnel.
//
// serve_bench [CLIENTS [PROXIES [SECONDS]]]   (default 1000 100 5)
#include "pool/store.h"
#include "support/loopback_server.h"
#include "support/machine.h"
#include "support/relay_proxies.h"

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace kestrova;

// Tallies shared by every client of one run. Only the thread inside run_clients calls io.run(), so
// plain counters do. A request counts as done when it ends in EOF after at least one byte,
// whatever the reply says; connect, write and read errors, and an EOF with nothing read, count as
// failed. bytes sums only the done requests' bytes.
struct Load {
    std::uint64_t done = 0;
    std::uint64_t failed = 0;
    std::uint64_t bytes = 0;
};

/// One client: fetches `request` from the proxies in `ports` (in turn from
/// `next`) until `until`, one connection a request.
class Client : public std::enable_shared_from_this<Client> {
public:
    // proxies_, request_ and load_ are references, so the vector, string and Load passed in must
    // outlive io.run(). The 64 KB buffer means a 1 MB page takes at least 16 reads.
    Client(asio::io_context& io, std::vector<tcp::endpoint>& proxies, std::size_t next,
           const std::string& request, Clock::time_point until, Load& load)
        : socket_(io), proxies_(proxies), next_(next), request_(request), until_(until),
          load_(load), buffer_(64 * 1024) {}

    // Each call starts one request on a new socket. Once until_ has passed it queues nothing, and
    // io.run() returns when no client has work left. A request already under way at the deadline
    // still finishes and is counted.
    void start() {
        if (Clock::now() >= until_)
            return;
        socket_ = tcp::socket(socket_.get_executor());
        // next_ starts at the client's index, so clients start spread over the endpoints. With 100
        // proxies, client 250 first uses proxy 50, then 51. Through serve there is one endpoint,
        // so every request goes there.
        const tcp::endpoint& to = proxies_[next_++ % proxies_.size()];
        got_ = 0;
        // Each handler holds a shared_ptr to the Client, which keeps it alive while an operation
        // is pending. When a client stops starting requests, the last copy drops and the Client is
        // freed.
        socket_.async_connect(to, [self = shared_from_this()](const boost::system::error_code& e) {
            if (e)
                return self->finish(false);
            asio::async_write(self->socket_, asio::buffer(self->request_),
                              [self](const boost::system::error_code& w, std::size_t) {
                                  if (w)
                                      return self->finish(false);
                                  self->read();
                              });
        });
    }

private:
    void read() {
        socket_.async_read_some(
            asio::buffer(buffer_),
            [self = shared_from_this()](const boost::system::error_code& e, std::size_t n) {
                // The request asks for Connection: close, so the page's end shows up as EOF. That
                // EOF is the only way a success is recognised.
                self->got_ += n;
                if (e == asio::error::eof)
                    return self->finish(self->got_ > 0);
                if (e)
                    return self->finish(false);
                self->read();
            });
    }
    // Chaining straight into start() keeps one request in flight per client for the whole run.
    void finish(bool ok) {
        (ok ? load_.done : load_.failed) += 1;
        if (ok)
            load_.bytes += got_;
        start();
    }

    tcp::socket socket_;
    std::vector<tcp::endpoint>& proxies_;
    std::size_t next_;
    const std::string& request_;
    Clock::time_point until_;
    Load& load_;
    std::vector<char> buffer_;
    std::size_t got_ = 0;
};

// The proxies copy lives in this frame and is what each Client references. All clients share one
// deadline and one Load.
Load run_clients(std::vector<tcp::endpoint> proxies, const std::string& request, int clients,
                 int seconds) {
    asio::io_context io;
    Load load;
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    for (int i = 0; i < clients; ++i)
        std::make_shared<Client>(io, proxies, static_cast<std::size_t>(i), request, until, load)
            ->start();
    io.run();
    return load;
}

// A status line looks like "VmRSS:   1234 kB". stol skips the leading spaces and stops at " kB".
// Returns -1 when no such line is read, for example when the process has gone.
long rss_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

/// kestrova-cli serve as a child, on `port`.
pid_t start_serve(const std::string& db, std::uint16_t port, int clients) {
    std::vector<std::string> words = {KESTROVA_CLI_PATH,
                                      "serve",
                                      "--quiet",
                                      "--db",
                                      db,
                                      "--listen",
                                      "127.0.0.1:" + std::to_string(port),
                                      "--strategy",
                                      "round-robin",
                                      "--max-clients",
                                      std::to_string(clients * 2)};
    // The argv pointers point into words, so words must stay alive until posix_spawn has returned.
    // environ hands this process's environment to the child.
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    return pid;
}

// Up to 500 attempts 20 ms apart, about ten seconds plus the connect time, before reporting that
// serve never listened.
bool wait_listening(std::uint16_t port) {
    for (int i = 0; i < 500; ++i) {
        asio::io_context io;
        tcp::socket socket(io);
        boost::system::error_code error;
        socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
        if (!error)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Rates divide by the requested seconds, not the measured time, so requests that finish after the
// deadline still add to the figure. MB here means 1e6 bytes.
void print_row(const char* what, const Load& load, int seconds) {
    std::printf("  %-28s %9.0f req/s %9.1f MB/s   failed %llu\n", what,
                static_cast<double>(load.done) / seconds,
                static_cast<double>(load.bytes) / seconds / 1e6,
                static_cast<unsigned long long>(load.failed));
}

} // namespace

int main(int argc, char** argv) {
    const int clients = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int proxies = argc > 2 ? std::atoi(argv[2]) : 100;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 5;
    // Soft and hard limits are both set to 65536, because every concurrent client and every held
    // tunnel uses a descriptor.
    rlimit files{65536, 65536};
    setrlimit(RLIMIT_NOFILE, &files);
    bench::print_machine("serve_bench: kestrova-cli serve over a farm of relaying proxies");
    std::printf("load average before: %s\n", bench::load_average().c_str());
    std::printf("%d clients at once, %d proxies, %d s a run\n", clients, proxies, seconds);

    const std::string small(2048, 's');
    const std::string large(1024 * 1024, 'l');
    // Any target containing "/large" gets the 1 MB body; every other target gets the 2 KB one.
    test_support::LoopbackServer page([&](const test_support::ReceivedRequest& request) {
        return test_support::Reply::text(
            request.target.find("/large") != std::string::npos ? large : small);
    });
    test_support::RelayProxies farm;
    std::vector<tcp::endpoint> direct;
    std::vector<pool::Key> keys;
    for (int i = 0; i < proxies; ++i) {
        const std::string address = "127.0.3." + std::to_string(1 + i % 250);
        const std::uint16_t port = farm.add(address, test_support::RelayKind::http_elite);
        direct.emplace_back(asio::ip::make_address(address), port);
        keys.push_back(pool::Key::of(address + ":" + std::to_string(port)));
    }
    const auto folder = std::filesystem::temp_directory_path() /
                        ("kestrova-serve-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string db = (folder / "pool.sqlite3").string();
    {
        // The pool is seeded so serve has rows to pick: every key is added, leased for "bench",
        // given a usable http observation of 5 ms and written back. The store goes out of scope
        // before serve is spawned.
        auto store = pool::open_store(db, true);
        const pool::Seconds now = std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
        store->add(keys, now);
        std::vector<pool::Row> rows = store->lease("bench", keys.size(), now, 60);
        pool::Observation seen;
        seen.outcome = pool::Observation::Outcome::usable;
        seen.milliseconds = 5;
        seen.protocol = "http";
        for (pool::Row& row : rows)
            pool::record(row, seen, now, {});
        store->write_results("bench", rows);
    }
    const std::uint16_t serve_port = test_support::unused_port();
    const pid_t serve = start_serve(db, serve_port, clients);
    if (!wait_listening(serve_port)) {
        std::fprintf(stderr, "serve did not start\n");
        return 1;
    }
    const std::vector<tcp::endpoint> through_serve = {
        {asio::ip::make_address("127.0.0.1"), serve_port}};
    for (const char* path : {"/small", "/large"}) {
        // The absolute URL is the form a forward HTTP proxy expects, so the same request works
        // through serve and straight to a farm proxy.
        const std::string request = "GET " + page.url(path) +
                                    " HTTP/1.1\r\nHost: " + page.host_port() +
                                    "\r\nConnection: close\r\n\r\n";
        // path + 1 drops the slash, printing "small" or "large", and path[1] picks the size label.
        std::printf("%s page (%s):\n", path + 1, path[1] == 's' ? "2 KB" : "1 MB");
        const Load via = run_clients(through_serve, request, clients, seconds);
        print_row("through serve", via, seconds);
        const Load straight = run_clients(direct, request, clients, seconds);
        print_row("straight to the proxies", straight, seconds);
        // The ratio prints 0 when the straight run completed no request.
        std::printf("  serve / straight: %.2f\n",
                    straight.done ? static_cast<double>(via.done) / straight.done : 0.0);
    }

    // Memory: open tunnels through serve, held while its size is read.
    const long before = rss_kb(serve);
    // Only blocking calls are used here, so this io_context never needs run().
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> tunnels;
    const std::string connect = "CONNECT " + page.host_port() + " HTTP/1.1\r\n\r\n";
    int open = 0;
    for (int i = 0; i < clients; ++i) {
        auto socket = std::make_unique<tcp::socket>(io);
        boost::system::error_code error;
        socket->connect(through_serve[0], error);
        if (!error)
            asio::write(*socket, asio::buffer(connect), error);
        // asio::read waits until all 39 bytes have arrived. Only the first 12 are compared with
        // the status line.
        char reply[39];
        if (!error)
            asio::read(*socket, asio::buffer(reply), error);
        if (!error && std::string(reply, 12) == "HTTP/1.1 200")
            ++open;
        // Every socket is kept, failed or not, so the open tunnels are still held when the second
        // reading is taken.
        tunnels.push_back(std::move(socket));
    }
    // The per-connection figure is (after - before) / open. For example, 1000 open tunnels and
    // 20,000 kB of growth give 20.0 kB.
    const long after = rss_kb(serve);
    std::printf("memory: serve's RSS %ld kB before, %ld kB with %d open tunnels: %.1f kB a "
                "client connection (RSS growth on a heap the runs above grew; a relay "
                "buffer's pages count once written)\n",
                before, after, open, open ? static_cast<double>(after - before) / open : 0.0);
    // The tunnels close before SIGTERM, and waitpid reaps the child before the database folder is
    // removed.
    tunnels.clear();
    kill(serve, SIGTERM);
    int status = 0;
    waitpid(serve, &status, 0);
    std::filesystem::remove_all(folder);
    std::printf("load average after: %s\n", bench::load_average().c_str());
    return 0;
}
