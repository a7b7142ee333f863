/*
 * Implements the serve command: parses its options into a ServeCommand, opens the pool store, and
 * runs a ProxyServer that picks upstream proxies through an UpstreamChoice filled from the pool's
 * usable rows. While the server runs, timers on it reread the pool, write the failed proxies back
 * as due, watch an optional child checker process and print counters. Options are fully parsed
 * before any signal handling is installed. serve_pool sets the interrupt handler only once the
 * server exists and clears it again after run() returns. Option errors give exit 2, and store or
 * server errors give exit 1.
 */
#include "cli/serve_command.h"

#include "cli/command_line.h"
#include "cli/interrupts.h"
#include "cli/output_file.h"
#include "cli/pool_options.h"
#include "pool/store.h"
#include "process/open_file_limit.h"
#include "serve/proxy_server.h"
#include "serve/upstreams.h"

#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrova::cli {

namespace {

using std::chrono::milliseconds;

// The exit codes run_serve_command returns: success, a failure at run time, and wrong usage.
constexpr int exit_ok = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

// Used when --listen is absent, and parsed by read_listen like a given value.
constexpr std::string_view default_listen = "127.0.0.1:8090";
/// Failures seen by the server reach the pool at least this often.
constexpr milliseconds failure_flush{1000};

// Every option serve accepts. The second field is true for options that take a value (read with
// value_or) and false for flags (read with has_flag). The last five are only accepted together
// with --check.
constexpr OptionSpec serve_options[] = {
    {"listen", true},        {"db", true},      {"auth", true},        {"protocol", true},
    {"min-anonymity", true}, {"country", true}, {"min-uptime", true},  {"max-latency", true},
    {"strategy", true},      {"tries", true},   {"rest", true},        {"refresh", true},
    {"max-clients", true},   {"idle", true},    {"head-time", true},   {"max-head", true},
    {"upstream-time", true}, {"grace", true},   {"stats-every", true}, {"quiet", false, 'q'},
    {"help", false, 'h'},    {"check", false},  {"threads", true},     {"timeout", true},
    {"probe-url", true},     {"marker", true},  {"judge", true},
};

/// The options of `pool check` that serve --check passes on.
constexpr std::string_view check_passed_on[] = {"threads", "timeout", "probe-url", "marker",
                                                "judge"};

// Everything the options decide, filled by read_serve_words. Defaults apply where an option is
// absent: a failed proxy rests 30 s, the pool is reread every 10 s, and open connections get 10 s
// of grace. A stats_every of zero means no periodic counters.
struct ServeCommand {
    serve::ServerSettings server;
    std::string db;
    pool::ListQuery query;
    serve::Strategy strategy = serve::Strategy::fastest;
    milliseconds rest{30'000};
    milliseconds refresh{10'000};
    milliseconds grace{10'000};
    milliseconds stats_every{0};
    bool quiet = false;
    /// With --check: the words of the `pool check --loop` run beside the server.
    std::vector<std::string> check_words;
};

/// "250ms", or a time as pool options take it ("90", "30s", "5m").
std::optional<milliseconds> parse_time(std::string_view text) {
    // Milliseconds are bounded to one day (86,400,000), so "250ms" gives 250 ms.
    if (text.ends_with("ms")) {
        auto number = parse_number(text.substr(0, text.size() - 2), 0, 86'400'000);
        if (number)
            return milliseconds(*number);
        return std::nullopt;
    }
    // Any other form goes to the pool's duration parser, and its seconds are scaled: "5m" becomes
    // 300 s, then 300000 ms.
    auto seconds = parse_duration(text);
    if (!seconds)
        return std::nullopt;
    return milliseconds(*seconds * 1000);
}

/// Reads a time option into `out` when given; the error, if any.
std::string read_time(const ParsedArgs& args, std::string_view name, milliseconds& out,
                      bool zero_allowed = false) {
    // An absent option leaves `out` at its default and is not an error.
    if (!args.values.contains(name))
        return {};
    const std::string given = args.value_or(name, "");
    auto time = parse_time(given);
    // Zero is refused unless the caller allows it. --rest 0 and --grace 0 are accepted, but
    // --refresh 0 and --stats-every 0 are not.
    if (!time || (!zero_allowed && time->count() == 0))
        return "--" + std::string(name) + " takes a time such as 500ms, 10s or 5m, not \"" + given +
               "\"";
    out = *time;
    return {};
}

// Works the same way as read_time, for whole numbers within [min, max]. `out` changes only on
// success.
std::string read_count(const ParsedArgs& args, std::string_view name, std::int64_t min,
                       std::int64_t max, std::int64_t& out) {
    if (!args.values.contains(name))
        return {};
    const std::string given = args.value_or(name, "");
    auto number = parse_number(given, min, max);
    if (!number)
        return "--" + std::string(name) + " takes a whole number from " + std::to_string(min) +
               " to " + std::to_string(max) + ", not \"" + given + "\"";
    out = *number;
    return {};
}

std::string read_listen(std::string text, serve::ServerSettings& server) {
    if (text.starts_with(':'))
        text.insert(0, "127.0.0.1");
    // Port 0 (any free one) is no proxy's port, so it is read as 1 and put back.
    const bool any_port = text.ends_with(":0");
    std::optional<serve::HostPort> place =
        serve::parse_host_port(any_port ? text.substr(0, text.size() - 1) + "1" : text);
    if (place && any_port)
        place->port = 0;
    // A value that carries a user part is refused, because the listen address takes no login.
    if (!place || !place->user.empty())
        return "--listen takes HOST:PORT (127.0.0.1:8090, [::1]:8090), not \"" + text + "\"";
    server.listen_host = place->host;
    server.listen_port = place->port;
    return {};
}

// The counts are read into 64-bit locals seeded with the current values, so read_count can bound
// them, and are then narrowed back. Every reader in the list runs before any error is looked at,
// and the first error in list order is the one returned.
std::string read_limits(const ParsedArgs& args, ServeCommand& command) {
    serve::ServerLimits& limits = command.server.limits;
    std::int64_t clients = static_cast<std::int64_t>(limits.max_clients);
    std::int64_t head = static_cast<std::int64_t>(limits.max_head);
    std::int64_t tries = command.server.tries;
    for (std::string error :
         {read_count(args, "max-clients", 1, 1'000'000, clients),
          read_count(args, "max-head", 256, 1024 * 1024, head),
          read_count(args, "tries", 1, 100, tries), read_time(args, "idle", limits.idle),
          read_time(args, "head-time", limits.head_time),
          read_time(args, "upstream-time", limits.upstream_time),
          read_time(args, "rest", command.rest, true), read_time(args, "refresh", command.refresh),
          read_time(args, "grace", command.grace, true),
          read_time(args, "stats-every", command.stats_every)})
        if (!error.empty())
            return error;
    // Reached only when every value was valid. The time options were already written in place by
    // read_time.
    limits.max_clients = static_cast<std::size_t>(clients);
    limits.max_head = static_cast<std::size_t>(head);
    command.server.tries = static_cast<int>(tries);
    return {};
}

std::string read_serve_words(const ParsedArgs& args, ServeCommand& command) {
    if (!args.operands.empty())
        return "serve takes no operands";
    if (std::string error = read_listen(args.value_or("listen", default_listen), command.server);
        !error.empty())
        return error;
    // The pool file defaults to the store's own default path.
    command.db = args.value_or("db", pool::default_store_path());
    if (args.values.contains("auth")) {
        const std::string auth = args.value_or("auth", "");
        const std::size_t colon = auth.find(':');
        // Only the first colon splits, and the user must not be empty, so "a:b:c" gives user a and
        // password b:c. An empty password is allowed.
        if (colon == std::string::npos || colon == 0)
            return "--auth takes USER:PASSWORD";
        command.server.auth = true;
        command.server.user = auth.substr(0, colon);
        command.server.password = auth.substr(colon + 1);
    }
    // The server only ever serves rows the pool marks usable, sorted by latency. The filter
    // options narrow this further.
    command.query.usable = true;
    command.query.sort = pool::ListSort::latency;
    if (std::string error = read_pool_filters(args, command.query); !error.empty())
        return error;
    auto strategy = serve::strategy_named(args.value_or("strategy", "fastest"));
    if (!strategy)
        return "--strategy takes fastest, round-robin, random or sticky";
    command.strategy = *strategy;
    command.quiet = args.has_flag("quiet");
    // --check builds the child's argument list: it always loops quietly over the same pool file.
    // Each pass-on option that was given is appended as --NAME VALUE, so --threads 50 adds
    // "--threads" and "50".
    if (args.has_flag("check")) {
        command.check_words = {"pool", "check", "--loop", "--quiet", "--db", command.db};
        for (std::string_view name : check_passed_on)
            if (args.values.contains(name))
                command.check_words.insert(command.check_words.end(),
                                           {"--" + std::string(name), args.value_or(name, "")});
    } else {
        // Without --check these options would have no effect, so each of them is a usage error
        // rather than being silently ignored.
        for (std::string_view name : check_passed_on)
            if (args.values.contains(name))
                return "--" + std::string(name) +
                       " is for the pool's checker: it goes with --check";
    }
    return read_limits(args, command);
}

/// `kestrova-cli pool check --loop` beside the server: the pool's own
/// re-check loop, in a process of its own so that its probe threads and its
/// signal handling stay its own. Ended with SIGTERM (it finishes the probes
/// out and gives the rest back) and waited for.
class CheckerProcess {
public:
    // argv[0] is fixed and the command words follow it. argv points into argv_words, which stays
    // alive through the posix_spawn call.
    explicit CheckerProcess(const std::vector<std::string>& words) {
        std::vector<std::string> argv_words = {"kestrova-cli"};
        argv_words.insert(argv_words.end(), words.begin(), words.end());
        std::vector<char*> argv;
        for (std::string& word : argv_words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none); // this process blocks its signals
        // The flag is what makes the empty mask apply, so the child starts with nothing blocked.
        // Without it, the child would inherit this process's blocked mask.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        // /proc/self/exe runs this same executable again. A failed spawn sets pid_ to -1, so
        // started() reports false.
        if (posix_spawn(&pid_, "/proc/self/exe", nullptr, &attributes, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawnattr_destroy(&attributes);
    }
    ~CheckerProcess() { stop(); }
    CheckerProcess(const CheckerProcess&) = delete;
    CheckerProcess& operator=(const CheckerProcess&) = delete;

    bool started() const { return pid_ > 0; }
    /// Says so once when the checker has ended by itself.
    void look() {
        int status = 0;
        // WNOHANG returns at once while the child still runs. Once the child is reaped, pid_
        // becomes -1, so stop() will not signal that pid later.
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            std::cerr << "kestrova-cli serve: the pool's checker ended ("
                      << (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                            : "signal " + std::to_string(WTERMSIG(status)))
                      << "); serving goes on\n";
        }
    }
    // Sends SIGTERM and blocks until the child exits. It does nothing if the child never started
    // or was already reaped by look() or an earlier stop().
    void stop() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Usage errors point to --help and give exit 2.
int usage_error(const std::string& message) {
    std::cerr << "kestrova-cli serve: " << message << " (kestrova-cli serve --help shows usage)\n";
    return exit_usage;
}

// Run-time failures are reported on standard error and give exit 1.
int failure(const std::string& message) {
    std::cerr << "kestrova-cli serve: " << message << '\n';
    return exit_failure;
}

// Whole seconds since the Unix epoch on the wall clock. Used as the query time for listing and as
// the seed of the choice.
pool::Seconds unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

/// The pool's usable rows that pass the filters, as upstreams.
std::vector<serve::Upstream> read_upstreams(pool::Store& store, pool::ListQuery query) {
    std::vector<serve::Upstream> upstreams;
    query.now = unix_now();
    store.list(query, [&upstreams](const pool::Row& row) {
        if (std::optional<serve::Upstream> upstream = serve::upstream_of(row))
            upstreams.push_back(std::move(*upstream));
        return true;
    });
    return upstreams;
}

/// Failures the server saw, written to the pool: those rows are due now.
void flush_failures(pool::Store& store, serve::UpstreamChoice& choice) {
    // Nothing is written when no failures were taken. A store error is only reported, and serving
    // goes on.
    std::vector<std::int64_t> rows = choice.take_failed_rows();
    if (rows.empty())
        return;
    try {
        store.make_due(rows, unix_now());
    } catch (const pool::StoreError& error) {
        std::cerr << "kestrova-cli serve: cannot write failures to the pool: " << error.what()
                  << '\n';
    }
}

// One line of server counters, then one line for each upstream with at least one try; proxies
// never tried are left out.
std::string stats_text(const serve::ServerCounters& counters, serve::UpstreamChoice& choice) {
    std::ostringstream out;
    out << "kestrova-cli serve: connections " << counters.accepted << " (open " << counters.open
        << ", over the limit " << counters.over_limit << "), relayed " << counters.relayed
        << ", no proxy " << counters.no_upstream << ", refused login " << counters.refused_auth
        << ", timed out " << counters.timed_out << ", bytes from clients "
        << counters.bytes_from_clients << ", to clients " << counters.bytes_to_clients << '\n';
    for (const auto& [name, each] : choice.totals())
        if (each.tries > 0)
            out << "  " << name << ": tries " << each.tries << ", failures " << each.failures
                << ", connections " << each.connections << ", bytes " << each.bytes << '\n';
    return out.str();
}

bool loopback(const std::string& host) {
    return host.starts_with("127.") || host == "::1" || host == "localhost";
}

int serve_pool(const ServeCommand& command) {
    // The pool is read and the choice filled before the server is created, so the first
    // connections already have proxies to pick from.
    std::unique_ptr<pool::Store> store = pool::open_store(command.db, false);
    serve::UpstreamChoice choice(command.strategy, command.rest,
                                 static_cast<std::uint32_t>(unix_now()));
    choice.replace(read_upstreams(*store, command.query));
    process::raise_open_file_limit();
    std::optional<serve::ProxyServer> server;
    try {
        // A server that cannot be created, such as one on an address that cannot be listened on,
        // throws runtime_error, which gives exit 1.
        server.emplace(command.server, choice);
    } catch (const std::runtime_error& error) {
        return failure(error.what());
    }
    // A signal from here on lets the open connections finish.
    set_interrupt_handler([&server, grace = command.grace](int, int) { server->shut_down(grace); },
                          2);
    std::optional<CheckerProcess> checker;
    if (!command.check_words.empty()) {
        // The checker starts only once the server exists and the handler is set. If it cannot be
        // spawned, the run ends before serving.
        checker.emplace(command.check_words);
        if (!checker->started())
            return failure("cannot start the pool's checker");
    }
    if (!loopback(command.server.listen_host) && !command.server.auth)
        std::cerr << "kestrova-cli serve: warning: listening on " << command.server.listen_host
                  << " without --auth: anyone who can reach it may use the pool's proxies\n";
    if (!command.quiet)
        std::cerr << "kestrova-cli serve: listening on " << command.server.listen_host << ':'
                  << server->port() << " (HTTP and SOCKS5), " << choice.size()
                  << " usable proxies in " << store->where() << std::endl;
    // These timer callbacks capture serve_pool's locals by reference; those locals outlive run().
    server->every(command.refresh, [&] {
        try {
            choice.replace(read_upstreams(*store, command.query));
        } catch (const pool::StoreError& error) {
            std::cerr << "kestrova-cli serve: cannot read the pool (keeping its last rows): "
                      << error.what() << '\n';
        }
    });
    // Every second, failures go back to the pool and the checker is polled, so the checker's own
    // exit is reported within about a second.
    server->every(failure_flush, [&] {
        flush_failures(*store, choice);
        if (checker)
            checker->look();
    });
    if (command.stats_every.count() > 0)
        server->every(command.stats_every,
                      [&] { std::cerr << stats_text(server->counters(), choice) << std::flush; });
    // Returns once the server has ended, which the interrupt handler starts through shut_down.
    server->run();
    set_interrupt_handler({}, 1); // the server is about to go
    // A last flush writes the failures seen since the last tick, before the checker is stopped.
    flush_failures(*store, choice);
    if (checker)
        checker->stop();
    // The closing counters print unless --quiet is given. --stats-every prints them even with
    // --quiet.
    if (!command.quiet || command.stats_every.count() > 0)
        std::cerr << stats_text(server->counters(), choice);
    return exit_ok;
}

} // namespace

// Parse errors and --help return before any signal setup, so those paths install no handlers.
int run_serve_command(std::span<const std::string> args) {
    ParsedArgs parsed = parse_args(args, serve_options);
    if (!parsed.error.empty())
        return usage_error(parsed.error);
    if (parsed.has_flag("help")) {
        std::cout << serve_usage_text();
        return exit_ok;
    }
    ServeCommand command;
    if (std::string error = read_serve_words(parsed, command); !error.empty())
        return usage_error(error);
    // Signal setup happens only once the options are known to be valid.
    ignore_broken_pipes();
    watch_interrupts();
    try {
        return serve_pool(command);
    } catch (const pool::StoreError& error) {
        return failure(error.what());
    }
}

// The text --help prints. The defaults it names for --rest, --refresh and --grace match
// ServeCommand's initial values.
std::string serve_usage_text() {
    return R"(usage: kestrova-cli serve [--listen HOST:PORT] [--db FILE] [--auth USER:PASSWORD]
                          [filters] [--strategy S] [bounds]
Serves one local proxy address that sends each connection out through a usable
proxy of the pool, spoken to in its own protocol (HTTP, SOCKS4, SOCKS4a,
SOCKS5). Clients use the address as an HTTP proxy (requests for absolute
http:// URIs, and CONNECT) or as a SOCKS5 proxy, on the same port. A proxy that
refuses, times out or fails its hand-shake is tried on another while nothing of
the client's has been sent; it rests for a while, and its row in the pool is due
for a check at once. With no usable proxy an HTTP client gets 503 and a SOCKS5
client a failure reply. SIGTERM or Ctrl-C stops accepting and lets open
connections finish for the grace time.
  --listen HOST:PORT  where to listen (default 127.0.0.1:8090; port 0: any free
                      one); anywhere but loopback without --auth is warned of
  --db FILE           the pool (default $XDG_DATA_HOME/kestrova/pool.sqlite3,
                      else ~/.local/share/kestrova/pool.sqlite3)
  --auth USER:PASS    clients must log in: HTTP with Proxy-Authorization: Basic
                      (else 407), SOCKS5 with user and password (RFC 1929)
  --protocol P        only proxies that last worked with P (http, socks5, ...)
  --min-anonymity G   only proxies graded at least G: anonymous or elite
  --country CC        only proxies whose exit is in country CC
  --min-uptime U      only proxies usable in at least U of their last checks
  --max-latency MS    only proxies whose median time is at most MS
  --strategy S        fastest (default: the lowest median time first),
                      round-robin, random, or sticky (a client address keeps
                      its proxy while it works)
  --tries N           proxies tried for one connection (default 3)
  --rest T            how long a failed proxy rests (default 30s)
  --refresh T         how often the pool's usable rows are read again (10s)
  --max-clients N     open client connections (default 1024; more are closed)
  --head-time T       to send a request head or SOCKS5 request (default 10s)
  --max-head BYTES    the largest request head (default 16384; else 431)
  --idle T            a connection without a byte either way ends (120s)
  --upstream-time T   a proxy's connect and hand-shake (default 8s)
  --grace T           after SIGTERM, how long open connections may finish (10s)
  --stats-every T     counters on standard error every T: connections, bytes,
                      and tries, failures, connections, bytes per proxy
  --check             run the pool's re-check loop beside the server (pool
                      check looping over the same pool, as a child), with
                      --threads, --timeout, --probe-url, --marker and --judge
                      as pool check takes them; SIGTERM ends both
  -q, --quiet         no start-up line and no closing counters
  -h, --help          this text
A time T is a number with ms, s, m or h (500ms, 10s, 5m).
)";
}

} // namespace kestrova::cli
