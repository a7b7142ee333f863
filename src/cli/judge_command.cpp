/*
 * Runs the judge subcommand. It parses the words against judge_options, checks each value into
 * JudgeServerOptions with its range and default, starts the server, and then waits for a stop
 * signal. SIGINT and SIGTERM are blocked before the server starts and are taken by sigwait on the
 * calling thread. After that the server is released and the command returns. Exit codes are 2 for
 * any usage problem, 1 when the server cannot start, and 0 after a signal.
 */
#include "cli/judge_command.h"

#include "cli/command_line.h"
#include "judge/judge_server.h"

#include <csignal>
#include <cstdint>
#include <iostream>
#include <pthread.h>

namespace kestrova::cli {

namespace {

constexpr int exit_ok = 0;
constexpr int exit_cannot_listen = 1;
constexpr int exit_usage = 2;

// Each option name is paired with whether it takes a value; only --help is a bare flag.
constexpr OptionSpec judge_options[] = {
    {"listen", true},         {"marker", true},       {"max-connections", true},
    {"max-per-client", true}, {"idle-timeout", true}, {"head-timeout", true},
    {"help", false}};

constexpr const char* usage_text =
    R"(usage: kestrova-cli judge --listen HOST:PORT [--marker TEXT] [options]
Answers every request with what it saw of it: the client's address and port,
the method, the target and each request header, as "NAME = value" lines
(REMOTE_ADDR, REMOTE_PORT, REQUEST_METHOD, REQUEST_URI, HTTP_*), or as JSON
on the path /json. The path /static is a page of a few KB of HTML with a
script element and the marker, the same bytes every time: a probe page for
checking whether proxies change pages (kestrova-cli check --help). Runs until
Ctrl-C or SIGTERM.
  --listen HOST:PORT       address to serve on ([::1]:PORT for IPv6; port 0:
                           any free port, shown once it listens)
  --marker TEXT            add TEXT to every answer (and to /static), so the
                           judge is also a probe page for kestrova-cli check
  --max-connections N      connections at once (default 256); when all are
                           taken, the one waiting longest for its request
                           head is closed (408) to make room
  --max-per-client N       connections at once from one client address (an
                           IPv6 /64); more are closed (default 32)
  --idle-timeout SECONDS   close a connection idle this long (default 15)
  --head-timeout SECONDS   a request head must arrive whole within this time
                           of the connection (or of its first byte, for a
                           later request on it); else 408 (default 5)
)";

// Each usage problem is written to standard error with a pointer to --help and maps to exit code
// 2.
int usage_error(const std::string& message) {
    std::cerr << "kestrova-cli judge: " << message << " (kestrova-cli judge --help shows usage)\n";
    return exit_usage;
}

// "host:port" or "[v6]:port" into the options.
std::string read_listen(const std::string& text, judge::JudgeServerOptions& options) {
    // Splitting at the last colon lets an IPv6 address keep its own colons: "[::1]:8080" gives
    // host "[::1]", then "::1", and port 8080. A text starting with ':' has no host and is
    // refused.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return "--listen needs HOST:PORT";
    std::string host = text.substr(0, colon);
    if (host.front() == '[') {
        // The brackets must enclose at least one character, so "[]:80" (host size 2) fails.
        // Without brackets, "::1:80" is split into "::1" and port 80.
        if (host.size() < 3 || host.back() != ']')
            return "--listen needs [ADDRESS]:PORT for IPv6";
        host = host.substr(1, host.size() - 2);
    }
    // Port 0 passes the range check and asks for any free port.
    const auto port = parse_number(text.substr(colon + 1), 0, 65535);
    if (!port)
        return "--listen needs a port from 0 to 65535";
    options.host = host;
    options.port = static_cast<std::uint16_t>(*port);
    return {};
}

std::string read_options(const ParsedArgs& args, judge::JudgeServerOptions& options) {
    // The judge takes no operands; only the first stray one is named in the message.
    if (!args.operands.empty())
        return "unexpected argument \"" + args.operands.front() + "\"";
    auto listen = args.values.find("listen");
    if (listen == args.values.end())
        return "--listen HOST:PORT is required";
    if (std::string problem = read_listen(listen->second, options); !problem.empty())
        return problem;
    options.marker = args.value_or("marker", "");
    // The marker goes into answers, so CR, LF and NUL are refused. The three-argument string is
    // needed because a plain literal would stop at the NUL.
    if (options.marker.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        return "--marker must be one line";
    // Each number falls back to its default text, so given and default values pass the same range
    // check; an absent --max-connections parses "256".
    const auto connections = parse_number(args.value_or("max-connections", "256"), 1, 100000);
    if (!connections)
        return "--max-connections needs a number from 1 to 100000";
    options.max_connections = static_cast<unsigned>(*connections);
    const auto per_client = parse_number(args.value_or("max-per-client", "32"), 1, 100000);
    if (!per_client)
        return "--max-per-client needs a number from 1 to 100000";
    options.max_per_client = static_cast<unsigned>(*per_client);
    const auto idle = parse_number(args.value_or("idle-timeout", "15"), 1, 3600);
    if (!idle)
        return "--idle-timeout needs a number of seconds from 1 to 3600";
    options.idle_timeout_seconds = static_cast<unsigned>(*idle);
    const auto head = parse_number(args.value_or("head-timeout", "5"), 1, 3600);
    if (!head)
        return "--head-timeout needs a number of seconds from 1 to 3600";
    options.head_timeout_seconds = static_cast<unsigned>(*head);
    return {};
}

} // namespace

int run_judge_command(std::span<const std::string> args) {
    ParsedArgs parsed = parse_args(args, judge_options);
    if (!parsed.error.empty())
        return usage_error(parsed.error);
    if (parsed.has_flag("help")) {
        std::cout << usage_text;
        return exit_ok;
    }
    judge::JudgeServerOptions options;
    if (std::string problem = read_options(parsed, options); !problem.empty())
        return usage_error(problem);

    // Blocked before the server's threads start, so they inherit the mask
    // and only sigwait below takes these signals.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // With SIGPIPE ignored, writing to a peer that has closed fails with an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    std::string error;
    // When start returns null, error holds the reason that is printed.
    std::unique_ptr<judge::JudgeServer> server = judge::JudgeServer::start(options, &error);
    if (!server) {
        std::cerr << "kestrova-cli judge: " << error << '\n';
        return exit_cannot_listen;
    }
    // std::endl flushes, so the line appears at once and shows the real port even when port 0 was
    // asked for.
    std::cerr << "kestrova-cli judge: listening on " << server->address() << std::endl;
    int signal = 0;
    // Blocks until SIGINT or SIGTERM; which of the two arrived is not used.
    sigwait(&stop_signals, &signal);
    // The server is released before "stopped" is printed.
    server.reset();
    std::cerr << "kestrova-cli judge: stopped\n";
    return exit_ok;
}

} // namespace kestrova::cli
