// Protocol detection and anonymity grades over a farm of relaying proxies:
// HTTP forwarders that leak the client (transparent), announce themselves
// (anonymous) or add nothing (elite), HTTP proxies that only tunnel CONNECT,
// SOCKS5 and SOCKS4 servers, refusing and silent addresses, each on its own
// loopback address, in front of `kestrova-cli judge` (a child process that
// is also the probe page). It writes the farm's truth, runs
//   kestrova-cli check --protocol auto --judge ... --format tsv
// on the bare addresses and the same check on the list with every scheme
// given (a checker that knew each protocol in advance), and reports
// precision and recall of usable, protocol and anonymity and the ratio of
// the wall times.
//
//   farm_bench [--count N] [--threads T] [--timeout MS] [--rounds R]
//              [--seed S] [--keep]
#include "process/open_file_limit.h"
#include "support/loopback_server.h"
#include "support/machine.h"
#include "support/relay_proxies.h"
#include "verify/seeded_random.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Declared here so that posix_spawn can hand the bench's own environment to the judge and check
// processes.
extern char** environ;

namespace {

using namespace kestrova;
using bench::SeededRandom;
using test_support::RelayKind;
using Clock = std::chrono::steady_clock;

// --- the farm --------------------------------------------------------------------

enum class Kind { transparent, anonymous, elite, connect_only, socks5, socks4, refused, silent };

// One kind of farm member: its label for the printed table and the truth file, and its relative
// weight in draw_kind.
struct KindInfo {
    Kind kind;
    const char* name;
    int share;
};

// The shares add up to 100, so each is about a percentage of the farm. The order must follow
// Kind's, because write_lists looks up a name by the enum's value.
constexpr std::array<KindInfo, 8> kinds = {{
    {Kind::transparent, "http, transparent (X-Forwarded-For: client, Via)", 10},
    {Kind::anonymous, "http, anonymous (Via)", 10},
    {Kind::elite, "http, elite (adds nothing)", 10},
    {Kind::connect_only, "http, CONNECT only (405 to a plain GET)", 10},
    {Kind::socks5, "socks5", 20},
    {Kind::socks4, "socks4", 15},
    {Kind::refused, "dead: refused", 15},
    {Kind::silent, "dead: silent (accepts, never answers)", 10},
}};

/// What a proxy deserves; empty fields where there is nothing to find.
struct Truth {
    // Left empty by truth_of and filled in by Farm once the listener's port is known.
    std::string address; ///< bare "127.88.x.y:port"
    Kind kind = Kind::refused;
    bool usable = false;
    std::string protocol;
    std::string anonymity;
    // For usable kinds, truth_of sets this to the proxy's own host, since every relay leaves from
    // the loopback address it listens on.
    std::string exit_address;
};

// Picks a kind with a chance of share / total. The ticket falls in [0, total) and is walked down
// through the shares. For example, ticket 35 passes transparent, anonymous and elite (10 each)
// with 5 left, which is below connect_only's 10, so connect_only is chosen.
Kind draw_kind(SeededRandom& random) {
    int total = 0;
    for (const KindInfo& info : kinds)
        total += info.share;
    auto ticket = static_cast<int>(random.next() % static_cast<std::uint64_t>(total));
    for (const KindInfo& info : kinds) {
        if (ticket < info.share)
            return info.kind;
        ticket -= info.share;
    }
    // Not reached while the ticket stays below the total; it only keeps every path returning a
    // value.
    return kinds.back().kind;
}

std::string farm_host(std::size_t index) {
    // 127.88.0.1 onwards, skipping .0 and .255 in the last place.
    const std::size_t low = index % 254 + 1, high = index / 254;
    return "127.88." + std::to_string(high) + "." + std::to_string(low);
}

// Leaves the connect_only, refused and silent kinds at the defaults: unusable, with every label
// empty. A usable kind gets a whole new Truth whose address is still empty.
Truth truth_of(Kind kind, const std::string& host) {
    Truth truth;
    // Only the default branch relies on this line; the aggregate assignments below set kind again.
    truth.kind = kind;
    switch (kind) {
    case Kind::transparent:
    case Kind::anonymous:
    case Kind::elite:
        // The HTTP kinds differ only in anonymity: a transparent proxy leaks the client, an
        // anonymous one announces itself, and an elite one adds nothing.
        truth = {"",
                 kind,
                 true,
                 "http",
                 kind == Kind::transparent ? "transparent"
                 : kind == Kind::anonymous ? "anonymous"
                                           : "elite",
                 host};
        break;
    case Kind::socks5:
    case Kind::socks4:
        // SOCKS relays add no headers, so the truth grades them elite.
        truth = {"", kind, true, kind == Kind::socks5 ? "socks5" : "socks4", "elite", host};
        break;
    default: // the probe page is http://, which a CONNECT-only proxy does not fetch
        break;
    }
    return truth;
}

class Farm {
public:
    // Draws a kind and opens a listener for each index in turn, so a given seed always puts the
    // same kinds on the same hosts; only the ports vary between runs. The first listener that
    // fails throws, and the members already built release what they opened.
    Farm(std::size_t count, std::uint64_t seed) {
        SeededRandom random(seed);
        for (std::size_t i = 0; i < count; ++i) {
            const Kind kind = draw_kind(random);
            const std::string host = farm_host(i);
            Truth truth = truth_of(kind, host);
            const std::uint16_t port = open(kind, host);
            // A port of 0 means the listener could not be opened.
            if (port == 0)
                throw std::runtime_error("cannot listen on " + host + " (open file limit?)");
            truth.address = host + ":" + std::to_string(port);
            truths_.push_back(std::move(truth));
        }
    }

    const std::vector<Truth>& truths() const { return truths_; }

private:
    // Returns the port the member answers on, or 0. A refused address only gets a port from
    // unused_port and no listener is kept here. A silent address gets a BlackholeListener kept in
    // silent_, so it stays open as long as the Farm.
    std::uint16_t open(Kind kind, const std::string& host) {
        switch (kind) {
        case Kind::transparent:
            return relays_.add(host, RelayKind::http_transparent);
        case Kind::anonymous:
            return relays_.add(host, RelayKind::http_anonymous);
        case Kind::elite:
            return relays_.add(host, RelayKind::http_elite);
        case Kind::connect_only:
            return relays_.add(host, RelayKind::connect_only);
        case Kind::socks5:
            return relays_.add(host, RelayKind::socks5);
        case Kind::socks4:
            return relays_.add(host, RelayKind::socks4);
        case Kind::refused:
            return test_support::unused_port(host);
        case Kind::silent:
            silent_.push_back(std::make_unique<test_support::BlackholeListener>(host, 16));
            return silent_.back()->port();
        }
        // Reached by no enumerator; it only keeps every path returning a value.
        return 0;
    }

    // These own every listener. They must live through both measure calls, which is why main keeps
    // the Farm until it returns.
    test_support::RelayProxies relays_;
    std::vector<std::unique_ptr<test_support::BlackholeListener>> silent_;
    std::vector<Truth> truths_;
};

// --- child processes ---------------------------------------------------------------

/// `kestrova-cli judge` on 127.0.0.1, a free port; killed by the destructor.
class Judge {
public:
    // Starts the judge with its stderr redirected into a pipe, then reads the address from its
    // first line. If pipe2 fails, the address stays empty and main gives up.
    Judge() {
        int pipe_fds[2];
        // With O_CLOEXEC on both ends, the child keeps only the stderr copy made by adddup2, and
        // dup2 copies do not carry the close-on-exec flag.
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
        std::vector<std::string> args = {KESTROVA_CLI_PATH,   "judge",    "--listen",
                                         "127.0.0.1:0",       "--marker", "百度一下",
                                         "--max-connections", "4096"};
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        // If the spawn fails, closing the write end below leaves the read end at end of file, so
        // read_address returns at once with an empty address.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        // Kept open while it runs: a line written later must not kill it.
        err_ = pipe_fds[0];
        read_address(err_);
    }
    // SIGTERM and then a wait, so the child is reaped and its port is released before the bench
    // exits.
    ~Judge() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (err_ >= 0)
            ::close(err_);
    }
    Judge(const Judge&) = delete;
    Judge& operator=(const Judge&) = delete;

    /// "127.0.0.1:PORT", "" when it did not come up.
    const std::string& address() const { return address_; }

private:
    void read_address(int fd) {
        const std::string prefix = "listening on ";
        std::string text;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline && text.find('\n') == std::string::npos) {
            pollfd readable{fd, POLLIN, 0};
            if (::poll(&readable, 1, 100) <= 0)
                continue;
            char buffer[256];
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        const std::size_t at = text.find(prefix);
        const std::size_t end = text.find('\n');
        if (at != std::string::npos && end != std::string::npos)
            address_ = text.substr(at + prefix.size(), end - at - prefix.size());
    }

    pid_t pid_ = -1;
    int err_ = -1;
    std::string address_;
};

struct Options {
    std::size_t count = 2000;
    int threads = 100;
    int timeout_ms = 2000;
    int rounds = 2;
    std::uint64_t seed = 1;
    bool keep = false;
};

/// One check run: its wall time, and its tsv rows by bare address.
struct CheckRun {
    // Stays at -1, with exit_code -1 and no rows, when posix_spawn fails.
    double seconds = -1;
    int exit_code = -1;
    // Rows are keyed by the address with any scheme removed, so rows from both lists line up with
    // Truth::address.
    std::map<std::string, std::vector<std::string>> rows;
};

std::string bare(const std::string& address) {
    const std::size_t scheme = address.find("://");
    return scheme == std::string::npos ? address : address.substr(scheme + 3);
}

// Spawns one check, waits for it and times the whole process, including its start-up and the
// writing of its output, then reads the tsv file it wrote.
CheckRun run_check(const std::filesystem::path& list, const std::string& protocol,
                   const std::string& judge, const Options& options,
                   const std::filesystem::path& out) {
    // The judge's root page is the probe URL, and its "json" path is the judge endpoint.
    const std::string page = "http://" + judge + "/";
    std::vector<std::string> args = {KESTROVA_CLI_PATH, "check",
                                     "--protocol",      protocol,
                                     "--probe-url",     page,
                                     "--judge",         page + "json",
                                     "--format",        "tsv",
                                     "--threads",       std::to_string(options.threads),
                                     "--timeout",       std::to_string(options.timeout_ms),
                                     "--quiet",         "--output",
                                     out.string(),      list.string()};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    CheckRun run;
    const auto started = Clock::now();
    pid_t child = -1;
    // The child inherits stdout and stderr; --quiet is what keeps it from adding to the report.
    if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return run;
    int status = 0;
    waitpid(child, &status, 0);
    run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // A child ended by a signal gets exit code -1.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream tsv(out);
    for (std::string line; std::getline(tsv, line);) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');)
            fields.push_back(cell);
        // Short lines are padded with empty fields so that score can index fields 1 to 5 safely,
        // and longer lines are cut to seven fields.
        fields.resize(7);
        // When an address appears twice, the later line wins. A line whose first field matches no
        // farm address is stored but never looked up.
        run.rows[bare(fields[0])] = fields;
    }
    return run;
}

// --- scores ----------------------------------------------------------------------

struct Score {
    // Score counts one label: precision is right / labelled and recall is right / deserved. An
    // empty string means no label, and a denominator of zero counts as 1.0.
    int right = 0;    ///< labelled, and as the truth says
    int labelled = 0; ///< the check gave a label
    int deserved = 0; ///< the truth has a label
    double precision() const { return labelled == 0 ? 1.0 : double(right) / labelled; }
    double recall() const { return deserved == 0 ? 1.0 : double(right) / deserved; }
    void add(const std::string& truth, const std::string& found) {
        deserved += truth.empty() ? 0 : 1;
        labelled += found.empty() ? 0 : 1;
        // A wrong label still counts. For example, truth "elite" and found "anonymous" add 1 to
        // deserved and 1 to labelled but nothing to right, while "" and "" add nothing at all.
        right += !found.empty() && found == truth ? 1 : 0;
    }
};

struct Scores {
    Score usable, protocol, anonymity, exit_address;
    // missing counts truths with no row. untested counts rows whose status field reads "untested".
    int missing = 0, untested = 0;
};

// Field 1 holds the status, 3 the protocol, 4 the anonymity and 5 the exit address.
Scores score(const std::vector<Truth>& truths, const CheckRun& run) {
    Scores scores;
    for (const Truth& truth : truths) {
        const auto row = run.rows.find(truth.address);
        if (row == run.rows.end()) {
            ++scores.missing;
            continue;
        }
        const std::vector<std::string>& f = row->second;
        scores.untested += f[1] == "untested" ? 1 : 0;
        scores.usable.add(truth.usable ? "usable" : "", f[1] == "usable" ? "usable" : "");
        // A protocol counts as a label only on a usable row, so a protocol reported for an
        // unusable proxy is not charged to precision.
        scores.protocol.add(truth.protocol, f[1] == "usable" ? f[3] : "");
        // Anonymity and exit address are scored as reported, whatever the status says.
        scores.anonymity.add(truth.anonymity, f[4]);
        scores.exit_address.add(truth.exit_address, f[5]);
    }
    return scores;
}

void print_scores(const char* what, const Scores& scores) {
    std::printf("  %s: missing rows %d, untested %d\n", what, scores.missing, scores.untested);
    const std::pair<const char*, const Score*> lines[] = {{"usable", &scores.usable},
                                                          {"protocol", &scores.protocol},
                                                          {"anonymity", &scores.anonymity},
                                                          {"exit address", &scores.exit_address}};
    for (const auto& [name, s] : lines)
        std::printf("    %-13s precision %.3f  recall %.3f  (%d right, %d labelled, %d deserved)\n",
                    name, s->precision(), s->recall(), s->right, s->labelled, s->deserved);
}

// Takes its argument by value because it sorts it. read_options keeps rounds at 1 or more, so the
// vector is never empty here. For example, {3.1, 2.0, 2.4, 5.0} sorts to 2.0, 2.4, 3.1, 5.0 and
// gives (2.4 + 3.1) / 2 = 2.75.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Every name except --keep uses up the next word, even an unknown name, which is skipped without a
// message. A value missing at the end reads as "0", so --count 0 builds an empty farm, while
// --rounds is clamped to 1.
Options read_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "0";
        if (name == "--keep") {
            options.keep = true;
            continue;
        }
        if (name == "--count")
            options.count = std::strtoul(value, nullptr, 10);
        else if (name == "--threads")
            options.threads = std::atoi(value);
        else if (name == "--timeout")
            options.timeout_ms = std::atoi(value);
        else if (name == "--rounds")
            options.rounds = std::max(1, std::atoi(value));
        else if (name == "--seed")
            options.seed = std::strtoull(value, nullptr, 10);
        ++i;
    }
    return options;
}

/// Writes `tag`-bare.txt, `tag`-schemed.txt and `tag`-truth.tsv.
void write_lists(const std::vector<Truth>& truths, const std::filesystem::path& folder,
                 const std::string& tag) {
    // The truth file records what the farm deserves; the two lists hold the same addresses in the
    // same order.
    std::ofstream bare_list(folder / (tag + "-bare.txt")),
        schemed_list(folder / (tag + "-schemed.txt")), truth_file(folder / (tag + "-truth.tsv"));
    truth_file << "address\tkind\tusable\tprotocol\tanonymity\texit address\n";
    for (const Truth& truth : truths) {
        bare_list << truth.address << '\n';
        const bool socks = truth.kind == Kind::socks5 || truth.kind == Kind::socks4;
        // Only SOCKS members get a scheme. HTTP and dead members stay bare, so the "known" run
        // checks them as http through its --protocol http.
        schemed_list << (socks ? truth.protocol + "://" : "") << truth.address << '\n';
        // This index relies on kinds being in Kind's order.
        truth_file << truth.address << '\t' << kinds[static_cast<int>(truth.kind)].name << '\t'
                   << (truth.usable ? "usable" : "unusable") << '\t' << truth.protocol << '\t'
                   << truth.anonymity << '\t' << truth.exit_address << '\n';
    }
}

/// A list to check both ways: the whole farm, or a part of it.
struct Scenario {
    std::string tag;
    std::string title;
    std::vector<Truth> truths;
};

/// Checks the scenario's list both ways, `rounds` times, and prints scores
/// and the ratio of the median wall times.
void measure(const Scenario& scenario, const std::string& judge, const Options& options,
             const std::filesystem::path& folder) {
    // Each round writes the same -auto.tsv and -known.tsv files again, so after the run only the
    // last round's outputs remain in the folder.
    write_lists(scenario.truths, folder, scenario.tag);
    std::printf("\n=== %s: %zu addresses\n", scenario.title.c_str(), scenario.truths.size());
    std::vector<double> auto_times, known_times;
    const auto file = [&](const char* name) { return folder / (scenario.tag + name); };
    // Within each round the two runs go one after the other, so they never compete for the farm or
    // the judge.
    for (int round = 0; round < options.rounds; ++round) {
        const CheckRun detected =
            run_check(file("-bare.txt"), "auto", judge, options, file("-auto.tsv"));
        const CheckRun known =
            run_check(file("-schemed.txt"), "http", judge, options, file("-known.tsv"));
        std::printf("round %d (load average %s)\n", round + 1, bench::load_average().c_str());
        std::printf("  --protocol auto, bare addresses:   %7.3f s, exit code %d\n",
                    detected.seconds, detected.exit_code);
        print_scores("auto", score(scenario.truths, detected));
        std::printf("  protocols known (schemes given):  %7.3f s, exit code %d\n", known.seconds,
                    known.exit_code);
        print_scores("known", score(scenario.truths, known));
        auto_times.push_back(detected.seconds);
        known_times.push_back(known.seconds);
    }
    // Medians damp out a round slowed by other load. The ratio compares detection over bare
    // addresses with the run that was given every protocol.
    const double detected = median(auto_times), known = median(known_times);
    std::printf("median wall time: auto %.3f s, known %.3f s; ratio auto / known %.3f "
                "(goal <= 1.3)\n",
                detected, known, detected / known);
}

} // namespace

int main(int argc, char** argv) {
    const Options options = read_options(argc, argv);
    bench::print_machine("farm_bench: check --protocol auto --judge over relaying proxies");
    // Raised before the farm opens a listener per address and the checks open their many
    // connections; the limit reached is printed, since the Farm's error points to it.
    const unsigned long limit = process::raise_open_file_limit();
    std::printf("load average before: %s; open-file limit %lu\n", bench::load_average().c_str(),
                limit);
    // Started first, so a judge that fails to come up ends the bench before any farm is built.
    Judge judge;
    if (judge.address().empty()) {
        std::printf("kestrova-cli judge did not come up\n");
        return 1;
    }
    // Held in an optional so that a failing constructor can be caught here while the farm still
    // lives on through the rest of main.
    std::optional<Farm> farm;
    try {
        farm.emplace(options.count, options.seed);
    } catch (const std::exception& error) {
        std::printf("%s\n", error.what());
        return 1;
    }
    // Kinds that were never drawn read as 0 through operator[].
    std::map<Kind, int> counts;
    for (const Truth& truth : farm->truths())
        ++counts[truth.kind];
    std::printf("farm: %zu addresses on 127.88.0.0/16 (seed %llu); judge and probe page: "
                "kestrova-cli judge at %s\n",
                options.count, static_cast<unsigned long long>(options.seed),
                judge.address().c_str());
    for (const KindInfo& info : kinds)
        std::printf("  %5d  %s\n", counts[info.kind], info.name);
    std::printf("truth: dead and CONNECT-only proxies unusable (the probe page is http://, "
                "which an HTTP proxy is asked for with a plain GET); the others usable with their "
                "protocol, SOCKS elite, each leaving from its own address\n");
    std::printf("check: --threads %d --timeout %d, median of %d rounds each\n", options.threads,
                options.timeout_ms, options.rounds);

    // Named by process id, so two benches running at once use separate folders.
    const auto folder = std::filesystem::temp_directory_path() /
                        ("kestrova-farm-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // Refused addresses stay in this list; only the silent ones, which cost a full time-out, are
    // left out.
    std::vector<Truth> answering;
    for (const Truth& truth : farm->truths())
        if (truth.kind != Kind::silent)
            answering.push_back(truth);
    measure({"all", "the whole farm", farm->truths()}, judge.address(), options, folder);
    // Silent addresses cost a time-out either way and can hide what
    // detection costs; without them it shows.
    measure({"answering", "the farm without its silent addresses", answering}, judge.address(),
            options, folder);
    if (options.keep)
        std::printf("truth, lists and outputs kept in %s\n", folder.c_str());
    else
        std::filesystem::remove_all(folder);
    return 0;
}
