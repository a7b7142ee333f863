// kestrova-cli serve end to end: curl through serve, over upstreams that
// really relay (the relay fixtures, and squid, microsocks and danted when
// installed) and hostile ones, to a page on loopback. The pool is written
// directly through the store, its rows usable with the latencies a test
// wants. Waits are for events (a line on standard error, a reply, an exit),
// each bounded.
#include "cli_process.h"
#include "pool/store.h"
#include "support/child_process.h"
#include "support/loopback_server.h"
#include "support/real_proxies.h"
#include "support/relay_proxies.h"
#include "support/socket_util.h"

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrova::cli_test {
namespace {

namespace fs = std::filesystem;
using test_support::Reply;

// The fixture's SetUp checks that curl is executable at this path. Without it the test is skipped,
// or it fails where the real proxy servers are required.
constexpr const char* curl_binary = "/usr/bin/curl";
constexpr const char* page_text = "the page behind the pool\n";

// Wall-clock seconds since the epoch. make_pool stamps its rows with this value, and due_rows
// compares each row's next_due against it.
pool::Seconds unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

/// A pool row: the proxy as `pool add` takes it, how it last worked, its
/// median time.
struct PoolEntry {
    // Parsed by pool::Key::of. The same text is matched against leased rows in make_pool, and the
    // tests expect it back from row.key.proxy() in due_rows, scheme prefix included.
    std::string proxy;
    std::string protocol = "http";
    // Recorded as the row's median time. The failure and strategy tests give small values to the
    // rows they want chosen first, such as 1, 2 and 3 against 50.
    std::int64_t milliseconds = 100;
};

/// What curl said: its exit code, the HTTP status and the body.
struct Fetch {
    // Copied from the child's result. The 503 test rules out 28, which is curl's timeout exit
    // code.
    int exit_code = -1;
    std::string body;
    // Taken from the last line of curl's output, which the -w "\n%{http_code}" option writes. It
    // is "000" when no HTTP reply came.
    std::string status; ///< "200", "503", ...
};

/// A client socket with bounded blocking reads.
class RawClient {
public:
    // Connecting happens here. The 10 s SO_RCVTIMEO bounds each recv in read_until, so a server
    // that never answers ends a read with an error instead of a hang. A failed connect is only
    // recorded in connected_.
    RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    void send(const std::string& bytes) {
        // MSG_NOSIGNAL makes a peer that has already closed give an error instead of a SIGPIPE
        // that would end the test process. Only one send call is made, so a short write fails the
        // test.
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    /// Reads until `until` is in what was read, the peer closes, or 10 s pass.
    std::string read_until(const std::string& until = {}) {
        std::string got;
        char buffer[4096];
        // With an empty `until`, the loop runs until recv returns zero or fails, that is, until
        // the peer closes or the 10 s receive timeout passes.
        while (until.empty() || got.find(until) == std::string::npos) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                // Set to true only on an orderly close (0). A timeout or error (-1) makes it
                // false, which is how the tests tell a close from silence. It is reassigned on
                // every read that ends this way.
                closed_ = n == 0;
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    bool closed() const { return closed_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

// Each test gets its own folder and pool file, a loopback page server that answers every request
// with page_text, and at most one serve process at a time.
class Serve : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(curl_binary, X_OK) != 0) {
            // scripts/install-deps installs it: where the real servers are
            // required, its absence is a failure, not a pass.
            if (test_support::real_proxies_required())
                FAIL() << "curl is not installed (scripts/install-deps installs it)";
            GTEST_SKIP() << "curl is not installed";
        }
        // The folder name carries the pid and the test name, so concurrent runs and separate tests
        // never share a pool. remove_all clears anything left from an earlier run that had the
        // same pid.
        folder_ = fs::temp_directory_path() /
                  ("kestrova-serve-test-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        db_ = (folder_ / "pool.sqlite3").string();
    }
    void TearDown() override {
        // The serve process is released before the folder that holds its pool file is removed.
        serve_.reset();
        fs::remove_all(folder_);
    }

    /// Writes the entries to the pool as usable rows.
    void make_pool(const std::vector<PoolEntry>& entries) {
        // Opened with true here and with false in due_rows and the recheck test. Even an empty
        // entry list creates the pool file. WrongUsage shows that serve exits 1 when the file is
        // missing.
        auto store = pool::open_store(db_, true);
        std::vector<pool::Key> keys;
        for (const PoolEntry& entry : entries)
            keys.push_back(pool::Key::of(entry.proxy));
        const pool::Seconds now = unix_now();
        store->add(keys, now);
        // Every key is added, then leased at the same `now`, asking for as many rows as there are
        // entries. This gives back rows that can take a recorded outcome.
        std::vector<pool::Row> rows = store->lease("test", entries.size(), now, 60);
        for (pool::Row& row : rows) {
            // Each leased row is matched to its entry by key, so the entry's milliseconds and
            // protocol land on the right row.
            for (const PoolEntry& entry : entries)
                if (pool::Key::of(entry.proxy) == row.key) {
                    pool::Observation seen;
                    seen.outcome = pool::Observation::Outcome::usable;
                    seen.milliseconds = entry.milliseconds;
                    seen.protocol = entry.protocol;
                    // The usable observation is applied to the row in memory. write_results then
                    // writes every row back under the same "test" lease name.
                    pool::record(row, seen, now, {});
                }
        }
        store->write_results("test", rows);
    }

    /// The rows due now, by their proxy text.
    std::set<std::string> due_rows() {
        std::set<std::string> due;
        // The failure test expects exactly the upstreams serve saw fail to be due. The rows
        // make_pool recorded as usable are not due yet.
        auto store = pool::open_store(db_, false);
        pool::ListQuery query;
        query.now = unix_now();
        store->list(query, [&due, &query](const pool::Row& row) {
            if (row.next_due <= query.now)
                due.insert(row.key.proxy());
            // Returning true keeps the listing going over all rows.
            return true;
        });
        return due;
    }

    /// Starts serve on a free port and waits for its start-up line.
    void start_serve(std::vector<std::string> more = {}) {
        // Port 0 lets the system pick a free port. The chosen port is read back from serve's
        // start-up line.
        std::vector<std::string> args = {"serve", "--listen", "127.0.0.1:0", "--db", db_};
        args.insert(args.end(), more.begin(), more.end());
        serve_ = std::make_unique<CliProcess>(args);
        const std::string marker = "listening on 127.0.0.1:";
        // This polls up to 500 times at 20 ms each, about 10 s in all, for the start-up line
        // ending " (HTTP and SOCKS5)". If serve exits first, the ASSERT ends start_serve and shows
        // serve's standard error.
        for (int i = 0;
             i < 500 && serve_->errors_so_far().find(" (HTTP and SOCKS5)") == std::string::npos;
             ++i)
            ASSERT_TRUE(serve_->still_running_after(20ms)) << serve_->errors_so_far();
        const std::string& err = serve_->errors_so_far();
        const std::size_t at = err.find(marker);
        ASSERT_NE(at, std::string::npos) << err;
        port_ = static_cast<std::uint16_t>(std::stoi(err.substr(at + marker.size())));
    }

    Fetch curl(const std::string& proxy, const std::string& url,
               std::vector<std::string> more = {}) {
        // --max-time 20 bounds curl itself, and the 30 s wait below bounds the child beyond that.
        // -s keeps the progress meter out of the output.
        std::vector<std::string> args = {"-s", "--max-time",     "20", "--proxy", proxy,
                                         "-w", "\n%{http_code}", url};
        args.insert(args.end(), more.begin(), more.end());
        test_support::ChildProcess child(curl_binary, args);
        test_support::ChildResult result = child.wait(std::chrono::seconds(30));
        Fetch fetch;
        fetch.exit_code = result.exit_code;
        // The body is everything before the last newline, and the status is what follows it. For
        // example, "the page behind the pool\n\n200" gives page_text and "200". Output with no
        // newline gives an empty body and the whole output as the status.
        const std::size_t last = result.out.rfind('\n');
        fetch.body = last == std::string::npos ? "" : result.out.substr(0, last);
        fetch.status = last == std::string::npos ? result.out : result.out.substr(last + 1);
        return fetch;
    }
    std::string http_front() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // socks5h makes curl hand the host name to serve instead of resolving it itself. `login` must
    // end in '@', as in "user:secret@".
    std::string socks_front(const std::string& login = {}) const {
        return "socks5h://" + login + "127.0.0.1:" + std::to_string(port_);
    }

    /// Ends serve with SIGTERM; its standard error.
    std::string stop_serve() {
        // Serve is expected to exit 0 and print its counters on standard error. Tests search that
        // text for strings such as "relayed 4" and each upstream's "tries ... failures ...
        // connections".
        serve_->send_signal(SIGTERM);
        CliResult result = serve_->finish(30s);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        return result.err;
    }

    // Every request gets page_text. requests() keeps what arrived, and each request's peer address
    // tells which relay carried it.
    test_support::LoopbackServer page_{
        [](const test_support::ReceivedRequest&) { return Reply::text(page_text); }};
    fs::path folder_;
    std::string db_;
    std::unique_ptr<CliProcess> serve_;
    std::uint16_t port_ = 0;
};

// --- through every kind of upstream --------------------------------------------

TEST_F(Serve, CarriesHttpAndSocks5ClientsThroughEveryKindOfUpstream) {
    test_support::RelayProxies relays;
    struct Case {
        std::string name;
        std::string proxy;
        std::string protocol;
    };
    // The three relays are always present. Up to three installed real servers join them, which
    // gives six cases when all are there.
    std::vector<Case> cases = {
        {"http relay",
         "127.0.0.21:" +
             std::to_string(relays.add("127.0.0.21", test_support::RelayKind::http_elite)),
         "http"},
        {"socks4 relay",
         "socks4://127.0.0.22:" +
             std::to_string(relays.add("127.0.0.22", test_support::RelayKind::socks4)),
         "socks4"},
        {"socks5 relay",
         "socks5://127.0.0.23:" +
             std::to_string(relays.add("127.0.0.23", test_support::RelayKind::socks5)),
         "socks5"},
    };
    using test_support::Dante;
    using test_support::Microsocks;
    using test_support::Squid;
    std::optional<Squid> squid = Squid::installed() ? Squid::start() : std::nullopt;
    if (squid)
        cases.push_back({"squid", squid->host_port(), "http"});
    std::optional<Microsocks> microsocks =
        Microsocks::installed() ? Microsocks::start({"kes", "trova", ""}) : std::nullopt;
    if (microsocks)
        cases.push_back(
            {"microsocks with a login", "socks5://kes:trova@" + microsocks->host_port(), "socks5"});
    std::optional<Dante> dante = Dante::installed() ? Dante::start() : std::nullopt;
    if (dante)
        cases.push_back({"danted over socks4", "socks4://" + dante->host_port(), "socks4"});
    if (test_support::real_proxies_required()) {
        ASSERT_EQ(cases.size(), 6u) << "a real proxy server is missing";
    }

    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // Each case starts from a fresh pool file holding only its own upstream and gets its own
        // serve. stop_serve at the end of the loop frees the way for the next start_serve.
        fs::remove(db_);
        make_pool({{each.proxy, each.protocol}});
        start_serve();
        // Two fetches here, plus the post and the tunnel below, make the four relayed requests
        // that "relayed 4" expects.
        for (const std::string& front : {http_front(), socks_front()}) {
            Fetch fetch = curl(front, page_.url("/some/page?x=1"));
            EXPECT_EQ(fetch.exit_code, 0) << front;
            EXPECT_EQ(fetch.status, "200") << front;
            EXPECT_EQ(fetch.body, page_text) << front;
        }
        // A body larger than a request head may be comes along with its head.
        Fetch posted = curl(http_front(), page_.url("/form"),
                            {"-H", "Expect:", "--data-binary", std::string(40'000, 'b')});
        EXPECT_EQ(posted.status, "200");
        // A tunnel through an HTTP front: CONNECT, then the request inside it.
        Fetch tunnelled = curl(http_front(), page_.url("/"), {"--proxytunnel"});
        EXPECT_EQ(tunnelled.body, page_text);
        std::string err = stop_serve();
        EXPECT_NE(err.find("relayed 4"), std::string::npos) << err;
    }
    // The page saw the proxies, never the client's request in proxy form.
    for (const test_support::ReceivedRequest& request : page_.requests())
        EXPECT_FALSE(request.is_absolute_form()) << request.raw;
}

// --- failures -------------------------------------------------------------------

TEST_F(Serve, FailingUpstreamsAreSkippedRestedAndRecordedInThePool) {
    test_support::RelayProxies relays;
    // Accepts connections but never answers, so only --upstream-time ends an attempt on it.
    test_support::BlackholeListener silent("127.0.0.31");
    // Nothing listens on this port, so connecting is refused.
    const std::string refusing =
        "127.0.0.32:" + std::to_string(test_support::unused_port("127.0.0.32"));
    // A SOCKS5 server spoken to as an HTTP proxy closes at once, mid-hand-shake.
    const std::string closing =
        "127.0.0.33:" + std::to_string(relays.add("127.0.0.33", test_support::RelayKind::socks5));
    const std::string good =
        "127.0.0.34:" +
        std::to_string(relays.add("127.0.0.34", test_support::RelayKind::http_elite));
    // The hostile ones look fastest, so each is tried first.
    make_pool({{silent.host_port(), "http", 1},
               {refusing, "http", 2},
               {"socks5://" + closing, "http", 3},
               {good, "http", 50}});
    // One request meets the hostile upstreams. It tries silent, refusing and closing, each failing
    // once, then good, because --tries 4 covers all four. --rest 10m keeps each failed one out, so
    // the next two requests go straight to good, for three tries there. --upstream-time bounds the
    // wait on the silent one.
    start_serve({"--tries", "4", "--upstream-time", "500ms", "--rest", "10m"});
    for (int i = 0; i < 3; ++i) {
        // The fetches alternate fronts: HTTP, SOCKS5, then HTTP.
        Fetch fetch = curl(i % 2 == 0 ? http_front() : socks_front(), page_.url("/"));
        EXPECT_EQ(fetch.status, "200") << i;
        EXPECT_EQ(fetch.body, page_text) << i;
    }
    std::string err = stop_serve();
    // Each hostile one failed once, then rested; the good one carried all three.
    for (const std::string& hostile :
         {"http://" + silent.host_port(), "http://" + refusing, "http://" + closing})
        EXPECT_NE(err.find(hostile + ": tries 1, failures 1, connections 0"), std::string::npos)
            << hostile << "\n"
            << err;
    EXPECT_NE(err.find("http://" + good + ": tries 3, failures 0, connections 3"),
              std::string::npos)
        << err;
    // Only the three upstreams that failed are due for a recheck. The good row stays as make_pool
    // recorded it.
    EXPECT_EQ(due_rows(),
              (std::set<std::string>{silent.host_port(), refusing, "socks5://" + closing}));
}

TEST_F(Serve, WithoutAUsableUpstreamA503OrASocksFailureAtOnce) {
    test_support::BlackholeListener silent("127.0.0.41");
    make_pool({{silent.host_port(), "http", 1}});
    // --tries 1 lets a request try only the silent upstream, and --upstream-time 300ms ends that
    // try quickly.
    start_serve({"--tries", "1", "--upstream-time", "300ms", "--rest", "10m"});
    // The first finds the only one silent (502), then it rests: 503 at once.
    EXPECT_EQ(curl(http_front(), page_.url("/")).status, "502");
    Fetch none = curl(http_front(), page_.url("/"));
    EXPECT_EQ(none.status, "503");
    EXPECT_NE(none.body.find("no usable proxy in the pool"), std::string::npos) << none.body;
    // A SOCKS5 front has no HTTP status, so curl's exit code is checked instead. It must be
    // non-zero, and not 28, which would mean a timeout rather than a failure reply.
    Fetch socks = curl(socks_front(), page_.url("/"));
    EXPECT_NE(socks.exit_code, 0);
    EXPECT_NE(socks.exit_code, 28) << "timed out instead of a failure reply";
    stop_serve();
}

TEST_F(Serve, AnEmptyPoolAnswers503) {
    // An empty pool still creates the pool file that --db needs.
    make_pool({});
    start_serve();
    Fetch fetch = curl(http_front(), page_.url("/"));
    EXPECT_EQ(fetch.status, "503");
    EXPECT_NE(fetch.body.find("0 usable in the pool"), std::string::npos) << fetch.body;
    stop_serve();
}

// --- choosing ---------------------------------------------------------------------

TEST_F(Serve, StrategiesChooseAsTheySay) {
    test_support::RelayProxies relays;
    std::vector<PoolEntry> entries;
    std::map<std::string, std::string> exit_of; // the address the page sees -> proxy
    for (int i = 0; i < 3; ++i) {
        const std::string address = "127.0.0.5" + std::to_string(i + 1);
        const std::uint16_t port = relays.add(address, test_support::RelayKind::http_elite);
        entries.push_back({address + ":" + std::to_string(port), "http", 30 - 10 * i});
    }
    // One pool serves all four strategies. Each strategy gets its own serve, and `before`
    // separates each strategy's requests from the earlier ones.
    make_pool(entries);
    struct Case {
        std::string strategy;
        std::function<void(const std::vector<std::string>&)> expect;
    };
    const std::string fastest = "127.0.0.53"; // 10 ms
    const std::vector<Case> cases = {
        {"fastest",
         [&](const std::vector<std::string>& seen) {
             EXPECT_EQ(seen, std::vector<std::string>(6, fastest));
         }},
        {"round-robin",
         [&](const std::vector<std::string>& seen) {
             // fastest first, then on in turn
             EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.53", "127.0.0.52", "127.0.0.51",
                                                       "127.0.0.53", "127.0.0.52", "127.0.0.51"}));
         }},
        {"sticky",
         [&](const std::vector<std::string>& seen) {
             EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
         }},
        {"random",
         [&](const std::vector<std::string>& seen) {
             // six draws from three all alike: one chance in 243
             EXPECT_GT(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
         }},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.strategy);
        start_serve({"--strategy", each.strategy});
        const std::size_t before = page_.requests().size();
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(curl(http_front(), page_.url("/")).status, "200");
        std::vector<std::string> seen;
        std::vector<test_support::ReceivedRequest> requests = page_.requests();
        for (std::size_t i = before; i < requests.size(); ++i)
            seen.push_back(requests[i].peer_address);
        each.expect(seen);
        stop_serve();
    }
}

// --- authentication -----------------------------------------------------------------

TEST_F(Serve, AuthIsRequiredOfHttpAndSocks5Clients) {
    test_support::RelayProxies relays;
    make_pool({{"127.0.0.61:" +
                std::to_string(relays.add("127.0.0.61", test_support::RelayKind::http_elite))}});
    // Four logins are refused below: none and a wrong one on the HTTP front, then none and a wrong
    // one on the SOCKS5 front. That matches "refused login 4".
    start_serve({"--auth", "user:secret"});
    Fetch none = curl(http_front(), page_.url("/"));
    EXPECT_EQ(none.status, "407");
    EXPECT_EQ(curl(http_front(), page_.url("/"), {"--proxy-user", "user:wrong"}).status, "407");
    Fetch right = curl(http_front(), page_.url("/"), {"--proxy-user", "user:secret"});
    EXPECT_EQ(right.status, "200");
    EXPECT_EQ(right.body, page_text);
    EXPECT_NE(curl(socks_front(), page_.url("/")).exit_code, 0);
    EXPECT_NE(curl(socks_front("user:wrong@"), page_.url("/")).exit_code, 0);
    Fetch socks = curl(socks_front("user:secret@"), page_.url("/"));
    EXPECT_EQ(socks.exit_code, 0);
    EXPECT_EQ(socks.body, page_text);
    std::string err = stop_serve();
    EXPECT_NE(err.find("refused login 4"), std::string::npos) << err;
}

TEST_F(Serve, ListeningBeyondLoopbackWithoutAuthIsWarnedOf) {
    make_pool({});
    serve_ = std::make_unique<CliProcess>(
        std::vector<std::string>{"serve", "--listen", "0.0.0.0:0", "--db", db_});
    for (int i = 0;
         i < 500 && serve_->errors_so_far().find(" (HTTP and SOCKS5)") == std::string::npos; ++i)
        ASSERT_TRUE(serve_->still_running_after(20ms));
    EXPECT_NE(serve_->errors_so_far().find("warning: listening on 0.0.0.0 without --auth"),
              std::string::npos)
        << serve_->errors_so_far();
    stop_serve();
}

// --- bounds and the end ---------------------------------------------------------------

TEST_F(Serve, SlowAndOversizedRequestHeadsAreDropped) {
    // An empty pool is enough, because every request here is dropped before an upstream is needed.
    make_pool({});
    start_serve({"--head-time", "500ms", "--max-head", "1024"});
    RawClient dribbler(port_);
    ASSERT_TRUE(dribbler.connected());
    // The head lacks the blank line that ends it, so it never completes, and serve answers 408
    // once the 500 ms head time has passed. That is well within read_until's 10 s bound.
    dribbler.send("GET http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    std::string answer = dribbler.read_until();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << answer;
    EXPECT_TRUE(dribbler.closed());

    RawClient silent_socks(port_);
    // This is a SOCKS5 greeting: version 5, one method, method 0 (no authentication). The reply
    // "\x05\x00" accepts it. No request follows, so serve closes at the head time. That is the
    // second timeout counted in "timed out 2".
    silent_socks.send(std::string("\x05\x01\x00", 3));
    EXPECT_EQ(silent_socks.read_until(), std::string("\x05\x00", 2));
    EXPECT_TRUE(silent_socks.closed()); // no request followed

    RawClient large(port_);
    // The 2000-byte header passes the 1024-byte --max-head while the head is still open, so serve
    // answers 431 without waiting for the head time.
    large.send("GET http://127.0.0.1/ HTTP/1.1\r\nX-Filler: " + std::string(2000, 'x') + "\r\n");
    answer = large.read_until();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 ")) << answer;
    std::string err = stop_serve();
    EXPECT_NE(err.find("timed out 2"), std::string::npos) << err;
}

TEST_F(Serve, OneClientTooManyIsClosedAndAnIdleTunnelEnds) {
    test_support::RelayProxies relays;
    make_pool({{"127.0.0.73:" +
                std::to_string(relays.add("127.0.0.73", test_support::RelayKind::http_elite))}});
    // With --max-clients 1, the open tunnel fills the only place. --idle 300ms then ends the
    // tunnel once nothing crosses it.
    start_serve({"--max-clients", "1", "--idle", "300ms"});
    RawClient tunnel(port_);
    // The CONNECT reaches the page through the relay. The 200 reply head is read up to its blank
    // line.
    tunnel.send("CONNECT " + page_.host_port() + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(tunnel.read_until("\r\n\r\n").starts_with("HTTP/1.1 200 "));
    // The connection over the limit is closed without a byte being sent, and is counted as "over
    // the limit 1".
    RawClient second(port_);
    EXPECT_EQ(second.read_until(), "");
    EXPECT_TRUE(second.closed());
    // The tunnel says nothing either way: it ends at the idle time.
    EXPECT_EQ(tunnel.read_until(), "");
    EXPECT_TRUE(tunnel.closed());
    std::string err = stop_serve();
    EXPECT_NE(err.find("over the limit 1"), std::string::npos) << err;
    EXPECT_NE(err.find("timed out 1"), std::string::npos) << err;
}

TEST_F(Serve, SigtermLetsOpenConnectionsFinishThenEnds) {
    test_support::RelayProxies relays;
    make_pool({{"127.0.0.71:" +
                std::to_string(relays.add("127.0.0.71", test_support::RelayKind::http_elite))}});
    // A one-minute grace outlasts the test, so only the tunnel's own close lets serve end.
    start_serve({"--grace", "1m"});
    RawClient tunnel(port_);
    tunnel.send("CONNECT " + page_.host_port() + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(tunnel.read_until("\r\n\r\n").starts_with("HTTP/1.1 200 "));
    serve_->send_signal(SIGTERM);
    // It stops accepting...
    bool refused = false;
    // This polls until a new connection to serve's port fails, which shows the listener is closed
    // while the tunnel stays open.
    for (int i = 0; i < 500 && !refused; ++i)
        refused = !test_support::can_connect("127.0.0.1", port_, 1000);
    EXPECT_TRUE(refused);
    // ...while the open tunnel still carries a request, and ends when it closes.
    tunnel.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(tunnel.read_until().find(page_text), std::string::npos);
    CliResult result = serve_->finish(30s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST_F(Serve, SigtermCutsWhatIsStillOpenAfterTheGrace) {
    test_support::RelayProxies relays;
    make_pool({{"127.0.0.72:" +
                std::to_string(relays.add("127.0.0.72", test_support::RelayKind::http_elite))}});
    // The tunnel stays silent, so after the 300 ms grace serve cuts it and still exits 0. The read
    // then sees that close.
    start_serve({"--grace", "300ms"});
    RawClient tunnel(port_);
    tunnel.send("CONNECT " + page_.host_port() + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(tunnel.read_until("\r\n\r\n").starts_with("HTTP/1.1 200 "));
    serve_->send_signal(SIGTERM);
    CliResult result = serve_->finish(30s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    tunnel.read_until();
    EXPECT_TRUE(tunnel.closed());
}

TEST_F(Serve, CheckRunsThePoolsRecheckLoopBesideTheServer) {
    // The checker's pool clock runs 1200 times as fast: its minute's sleep is 50 ms.
    ::setenv("KESTROVA_POOL_CLOCK_SPEED", "1200", 1);
    test_support::RelayProxies relays;
    const std::string refusing =
        "127.0.0.81:" + std::to_string(test_support::unused_port("127.0.0.81"));
    const std::string good =
        "127.0.0.82:" +
        std::to_string(relays.add("127.0.0.82", test_support::RelayKind::http_elite));
    // The refusing row looks fastest, so it is tried before the good one.
    make_pool({{refusing, "http", 1}, {good, "http", 50}});
    // --check runs the recheck loop beside the server, probing the page. "behind the pool" is part
    // of page_text, so a probe through the good relay finds the marker.
    start_serve({"--check", "--probe-url", page_.url("/"), "--marker", "behind the pool",
                 "--timeout", "1000", "--rest", "10m"});
    ::unsetenv("KESTROVA_POOL_CLOCK_SPEED");
    EXPECT_EQ(curl(http_front(), page_.url("/")).status, "200");
    // The checker beside the server checks the rows again as they fall due
    // (within seconds at its clock's speed) and writes them to the pool.
    auto checks_of_refusing = [this, &refusing] {
        std::int64_t checks = 0;
        auto store = pool::open_store(db_, false);
        pool::ListQuery query;
        store->list(query, [&](const pool::Row& row) {
            if (row.key.address == refusing && row.outcome == "unusable")
                checks = row.checks;
            return true;
        });
        return checks;
    };
    // This polls up to 600 times at 50 ms each, 30 s in all, and fails at once if serve exits
    // before the refusing row has been checked twice.
    for (int i = 0; i < 600 && checks_of_refusing() < 2; ++i)
        ASSERT_TRUE(serve_->still_running_after(50ms)) << serve_->errors_so_far();
    EXPECT_EQ(checks_of_refusing(), 2);
    std::string err = stop_serve();
    // The recheck loop must still be running when SIGTERM arrives, not have ended on its own.
    EXPECT_EQ(err.find("the pool's checker ended"), std::string::npos) << err;
}

TEST_F(Serve, WrongUsage) {
    // Each case is a bad value or a stray word. Every one must exit 2 with a message naming
    // "kestrova-cli serve: ".
    const std::vector<std::vector<std::string>> cases = {
        {"--listen", "nowhere"}, {"--strategy", "best"},
        {"--tries", "0"},        {"--auth", "nopassword"},
        {"--idle", "soon"},      {"--protocol", "gopher"},
        {"--min-uptime", "2"},   {"extra"},
    };
    for (const auto& words : cases) {
        std::vector<std::string> args = {"serve", "--db", db_};
        args.insert(args.end(), words.begin(), words.end());
        CliResult result = run_cli(args);
        EXPECT_EQ(result.exit_code, 2) << words[0];
        EXPECT_NE(result.err.find("kestrova-cli serve: "), std::string::npos) << result.err;
    }
    // A pool file that does not exist is not a usage error: it exits 1, not 2.
    CliResult missing = run_cli({"serve", "--db", (folder_ / "none.sqlite3").string()});
    EXPECT_EQ(missing.exit_code, 1);
}

} // namespace
} // namespace kestrova::cli_test
