// interception_bench: kestrova-cli check against proxies that intercept TLS.
// A farm of CONNECT proxies in this process stands in front of an https://
// probe page: tunnels, proxies that end TLS with an inspection CA's leaf or
// with a self-signed copy of the page's names, and refused addresses. The
// built kestrova-cli checks them all, once as it is and once with
// --allow-intercepted. For each run: precision and recall of tls
// "intercepted" against the farm's truth, whether every outcome is the one
// deserved (tunnels usable and genuine; interceptors unusable, or usable with
// --allow-intercepted; refused unusable), the wrong ones by behaviour, and
// the wall time.
//
//   interception_bench --cli PATH [--count 400] [--threads 50]
//                      [--timeout-ms 5000] [--seed 1]
// bench/verify/run_bench.sh runs it with the defaults.
#include "../support/machine.h"
#include "interception_farm.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Passed to posix_spawn so the CLI inherits this process's environment.
extern char** environ;

using namespace kestrova::bench;

namespace {

// Filled by parse; the defaults are the ones the usage line names.
struct Settings {
    std::string cli;
    std::size_t count = 400;
    int threads = 50;
    long timeout_ms = 5000;
    std::uint64_t seed = 1;
};

// The three fields of a TSV result row that scoring uses: columns 1 (outcome), 6 (reason) and 9
// (tls).
struct Row {
    std::string outcome;
    std::string reason;
    std::string tls;
};

struct Run {
    // Stays -1 when the spawn or the wait fails; a child ended by a signal gives 128 plus the
    // signal number.
    int exit_status = -1;
    double wall_seconds = 0;
    std::map<std::string, Row> rows; ///< by address
};

// Splits at every tab and keeps empty fields: "a\t\tb" gives "a", "", "b"; a line without tabs,
// even an empty one, gives one field.
std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t end; (end = line.find('\t', start)) != std::string::npos; start = end + 1)
        fields.push_back(line.substr(start, end - start));
    fields.push_back(line.substr(start));
    return fields;
}

// Writes the farm's addresses to a list file, runs the CLI once with TSV output to one file and
// stderr to another, times it, and reads the rows keyed by address before echoing stderr and
// removing all three files. The pid in the names keeps simultaneous benches apart.
Run run_check(const Settings& settings, const InterceptionFarm& farm, bool allow) {
    const std::string prefix = "/tmp/kestrova-interception-bench-" + std::to_string(getpid());
    const std::string list = prefix + ".list", out = prefix + ".tsv", err = prefix + ".err";
    {
        std::ofstream file(list, std::ios::trunc);
        for (const TlsFarmProxy& proxy : farm.proxies())
            file << proxy.address << '\n';
    }
    std::vector<std::string> words = {settings.cli,  "check",
                                      "--threads",   std::to_string(settings.threads),
                                      "--timeout",   std::to_string(settings.timeout_ms),
                                      "--probe-url", farm.probe_url(),
                                      "--format",    "tsv",
                                      "--quiet",     "--output",
                                      out,           list};
    // Inserted right after "check", among the subcommand's options and before the list argument.
    if (allow)
        words.insert(words.begin() + 2, "--allow-intercepted");
    // These pointers point into `words`, which stays alive until the spawn has returned.
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only stderr goes to a file; the CLI's stdout is inherited.
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Run run;
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int status = 0;
    // waitpid blocks until the CLI ends, so the wall time covers the whole check, spawn included.
    if (posix_spawn(&pid, settings.cli.c_str(), &actions, nullptr, argv.data(), environ) == 0 &&
        waitpid(pid, &status, 0) == pid)
        run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    posix_spawn_file_actions_destroy(&actions);
    run.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::ifstream results(out);
    for (std::string line; std::getline(results, line);) {
        std::vector<std::string> fields = fields_of(line);
        // Pads a short row with empty strings so indexes 0 to 13 exist. If an address appears
        // twice, its last row wins.
        fields.resize(14);
        run.rows[fields[0]] = {fields[1], fields[6], fields[9]};
    }
    std::ifstream notices(err);
    for (std::string line; std::getline(notices, line);)
        std::printf("  kestrova-cli: %s\n", line.c_str());
    std::remove(list.c_str());
    std::remove(out.c_str());
    std::remove(err.c_str());
    return run;
}

/// The outcome a proxy deserves.
std::string deserved(const TlsFarmProxy& proxy, bool allow) {
    if (proxy.behaviour == TlsBehaviour::refused)
        return "unusable";
    return proxy.intercepts() && !allow ? "unusable" : "usable";
}

// A proxy with no row scores as outcome "missing" with empty tls, so an interceptor without a row
// counts as missed and never as right.
void score(const InterceptionFarm& farm, const Run& run, bool allow) {
    std::size_t true_positive = 0, false_positive = 0, missed = 0, right_outcome = 0;
    std::size_t genuine_tunnels = 0, tunnels = 0, named_issuer = 0;
    std::map<std::string, std::size_t> wrong;
    for (const TlsFarmProxy& proxy : farm.proxies()) {
        const auto found = run.rows.find(proxy.address);
        const Row row = found == run.rows.end() ? Row{"missing", "", ""} : found->second;
        const bool said = row.tls == "intercepted";
        true_positive += said && proxy.intercepts();
        false_positive += said && !proxy.intercepts();
        missed += !said && proxy.intercepts();
        named_issuer += said && row.reason.starts_with("tls-intercepted: issuer ");
        const bool tunnel = proxy.behaviour == TlsBehaviour::tunnel;
        tunnels += tunnel;
        genuine_tunnels += tunnel && row.tls == "genuine";
        // A proxy counts as right only when three things hold: the outcome deserved, intercepted
        // said exactly when the proxy intercepts, and a tunnel reported as genuine.
        const bool right = row.outcome == deserved(proxy, allow) && (said == proxy.intercepts()) &&
                           (!tunnel || row.tls == "genuine");
        right_outcome += right;
        // The key reads like "intercept_mimic -> usable/genuine", with "-" when tls is empty.
        if (!right)
            ++wrong[std::string(tls_behaviour_name(proxy.behaviour)) + " -> " + row.outcome + "/" +
                    (row.tls.empty() ? "-" : row.tls)];
    }
    // NAN when nothing was called intercepted; printf shows it as "nan".
    const double precision = true_positive + false_positive == 0
                                 ? NAN
                                 : static_cast<double>(true_positive) /
                                       static_cast<double>(true_positive + false_positive);
    const double recall =
        true_positive + missed == 0
            ? NAN
            : static_cast<double>(true_positive) / static_cast<double>(true_positive + missed);
    std::printf("%-22s %6.1f s  exit %d  intercepted: precision %.3f recall %.3f "
                "(%zu found, %zu wrongly, %zu missed; %zu with their issuer)\n"
                "%-22s tunnels genuine %zu of %zu; outcome and tls as deserved %zu of %zu\n",
                allow ? "--allow-intercepted" : "default", run.wall_seconds, run.exit_status,
                precision, recall, true_positive, false_positive, missed, named_issuer, "",
                genuine_tunnels, tunnels, right_outcome, farm.proxies().size());
    for (const auto& [what, count] : wrong)
        std::printf("%-22s wrong: %s x%zu\n", "", what.c_str(), count);
}

// Reads name-value pairs; std::stoul and the others throw on a non-number, and main's catch
// reports that and exits with 1.
bool parse(int argc, char** argv, Settings& settings) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--cli")
            settings.cli = value;
        else if (name == "--count")
            settings.count = std::stoul(value);
        else if (name == "--threads")
            settings.threads = std::stoi(value);
        else if (name == "--timeout-ms")
            settings.timeout_ms = std::stol(value);
        else if (name == "--seed")
            settings.seed = std::stoull(value);
        else
            return false;
    }
    // An even argc means a name was left without its value: "--cli x --count" gives argc 4 and is
    // rejected.
    return argc % 2 == 1 && !settings.cli.empty() && settings.count > 0;
}

} // namespace

int main(int argc, char** argv) {
    Settings settings;
    try {
        if (!parse(argc, argv, settings)) {
            std::fprintf(stderr, "usage: interception_bench --cli PATH [--count 400] [--threads 50]"
                                 " [--timeout-ms 5000] [--seed 1]\n");
            return 2;
        }
        print_machine("interception_bench: kestrova-cli check against TLS-intercepting proxies");
        // The farm listens from construction until main leaves the try block, so both runs hit the
        // same addresses and behaviours.
        InterceptionFarm farm({settings.count, settings.seed});
        std::map<std::string, int> mix;
        for (const TlsFarmProxy& proxy : farm.proxies())
            ++mix[tls_behaviour_name(proxy.behaviour)];
        std::printf("load average %s; %zu proxies (", load_average().c_str(),
                    farm.proxies().size());
        for (const auto& [name, count] : mix)
            std::printf(" %s=%d", name.c_str(), count);
        std::printf(" ) before %s, --threads %d, --timeout %ld\n", farm.probe_url().c_str(),
                    settings.threads, settings.timeout_ms);
        // The default run comes first, then --allow-intercepted; connections_accepted afterwards
        // sums both.
        for (bool allow : {false, true})
            score(farm, run_check(settings, farm, allow), allow);
        std::printf("farm connections accepted: %zu; load average %s\n",
                    farm.connections_accepted(), load_average().c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "interception_bench: %s\n", error.what());
        return 1;
    }
}
