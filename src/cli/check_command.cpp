#include "cli/check_command.h"

#include "cli/check_run.h"
#include "cli/command_line.h"
#include "cli/input_list.h"
#include "cli/interrupts.h"
#include "cli/output_file.h"
#include "http/url_check.h"
#include "judge/grading.h"
#include "process/open_file_limit.h"
#include "verify/timing.h"
#include "verify/verifier.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <unistd.h>

namespace kestrova::cli {

namespace {

constexpr int exit_ok = 0;
constexpr int exit_input_output = 1;
constexpr int exit_usage = 2;
constexpr int exit_untested = 3;

/// More probes at once than this would only exhaust threads and sockets.
constexpr std::int64_t max_threads = 10'000;
/// A day; the engine turns milliseconds into whole seconds per phase.
constexpr std::int64_t max_timeout_ms = 86'400'000;

constexpr OptionSpec check_options[] = {
    {"threads", true},  {"timeout", true}, {"probe-url", true}, {"marker", true},
    {"format", true},   {"sort", true},    {"output", true},    {"quiet", false},
    {"help", false},    {"stream", false}, {"judge", true},     {"min-anonymity", true},
    {"protocol", true},
};

std::string usage_text() {
    return std::string(R"(usage: kestrova-cli check [options] [FILE]
Verifies the proxy addresses in FILE (or standard input), one per line;
blank lines are skipped.
  --threads N       probes at once, 1 to 10000 (default 30)
  --timeout MS      time-out in milliseconds, as in the time-out box (default 2000)
  --probe-url URL   page fetched through each proxy (default )") +
           verify::probe_url + ")\n  --marker TEXT     text the page must contain (default " +
           verify::probe_marker_utf8 + R"()
  --protocol P      how to speak to a bare host:port: http, https, socks4,
                    socks4a, socks5, socks5h, or auto (find which of http,
                    socks5 and socks4 works); an address with a scheme
                    (socks5://host:port) keeps it (default http)
  --format F        txt: usable addresses (with their scheme unless http);
                    tsv: address, usable|unusable|untested, ms, protocol,
                    anonymity, exit address, reason; json: an array of objects
                    with those fields; jsonl: one such object a line
                    (default txt)
  --sort S          input, or latency: usable from the fastest, then unusable
                    (default input)
  --output FILE     write the results there (default standard output)
  --stream          write each result as it arrives, a line at a time, in the
                    order they finish (not with --sort latency)
  --judge URL       grade each usable proxy through one more request to a judge
                    page that echoes what it received (kestrova-cli judge serves
                    one): transparent (this machine's address shows), anonymous
                    (a header reveals a proxy) or elite; also the exit address
  --min-anonymity G with --judge, txt keeps only proxies at least G: anonymous
                    or elite
  --quiet           no progress line and no summary line
A proxy that this machine could not test (no descriptor, memory, local port,
thread or network route) is "untested", not unusable, and left out of txt.
Ctrl-C stops launching and waits for the probes out; a second one ends at once.
Both write every result known and exit with 130.
Example: kestrova-cli check --protocol auto --format tsv list.txt
Exit codes: 0 done, 1 input or output error, 2 wrong usage, 3 done but some
proxies untested, 130 interrupted.
)";
}

struct CheckCommand {
    CheckSettings settings;
    OutputFormat format = OutputFormat::txt;
    SortOrder sort = SortOrder::input;
    std::string input = "-";
    std::string output = "-";
    bool quiet = false;
    bool stream = false;
    std::string min_anonymity; ///< "", "anonymous" or "elite"
};

int usage_error(const std::string& message) {
    std::cerr << "kestrova-cli check: " << message << " (kestrova-cli check --help shows usage)\n";
    return exit_usage;
}

int input_output_error(const std::string& message) {
    std::cerr << "kestrova-cli check: " << message << '\n';
    return exit_input_output;
}

// The options as settings; the text of a usage error when they are wrong.
std::string read_options(const ParsedArgs& args, CheckCommand& command) {
    auto threads = parse_number(args.value_or("threads", "30"), 1, max_threads);
    if (!threads)
        return "--threads takes a whole number from 1 to 10000, not \"" +
               args.value_or("threads", "") + "\"";
    auto timeout = parse_number(args.value_or("timeout", "2000"), 1, max_timeout_ms);
    if (!timeout)
        return "--timeout takes a whole number of milliseconds from 1 to 86400000, not \"" +
               args.value_or("timeout", "") + "\"";
    command.settings.threads = *threads;
    command.settings.timeout_ms = *timeout;
    command.settings.probe_url = args.value_or("probe-url", verify::probe_url);
    if (std::string problem = http::url_problem(command.settings.probe_url); !problem.empty())
        return "--probe-url \"" + command.settings.probe_url + "\" does not parse: " + problem;
    command.settings.marker_utf8 = args.value_or("marker", verify::probe_marker_utf8);
    if (command.settings.marker_utf8.empty())
        return "--marker must not be empty";
    auto protocol = verify::proxy_protocol_named(args.value_or("protocol", "http"));
    if (!protocol)
        return "--protocol takes http, https, socks4, socks4a, socks5, socks5h or auto";
    command.settings.protocol = *protocol;
    auto format = output_format_named(args.value_or("format", "txt"));
    if (!format)
        return "--format takes txt, tsv, json or jsonl";
    auto sort = sort_order_named(args.value_or("sort", "input"));
    if (!sort)
        return "--sort takes input or latency";
    command.format = *format;
    command.sort = *sort;
    command.output = args.value_or("output", "-");
    command.quiet = args.has_flag("quiet");
    command.stream = args.has_flag("stream");
    command.settings.judge_url = args.value_or("judge", "");
    if (!command.settings.judge_url.empty())
        if (std::string problem = http::url_problem(command.settings.judge_url); !problem.empty())
            return "--judge \"" + command.settings.judge_url + "\" does not parse: " + problem;
    command.min_anonymity = args.value_or("min-anonymity", "");
    if (!command.min_anonymity.empty() && command.min_anonymity != "anonymous" &&
        command.min_anonymity != "elite")
        return "--min-anonymity takes anonymous or elite";
    if (!command.min_anonymity.empty() && command.settings.judge_url.empty())
        return "--min-anonymity needs --judge";
    if (command.stream && command.sort == SortOrder::latency)
        return "--sort latency needs every result first: it cannot go with --stream";
    return {};
}

std::string read_operands(const ParsedArgs& args, CheckCommand& command) {
    if (args.operands.size() > 1)
        return "one input FILE at most";
    command.input = args.operands.empty() ? "-" : args.operands.front();
    if (args.operands.empty() && isatty(STDIN_FILENO))
        return "no input: give a FILE, or pipe the addresses in (\"-\" reads the terminal)";
    return {};
}

void report_blank_lines(const AddressList& list) {
    if (list.blank_lines == 0)
        return;
    std::cerr << "kestrova-cli check: skipped " << list.blank_lines << " blank line"
              << (list.blank_lines == 1 ? "" : "s") << " (the first is line "
              << list.first_blank_line << ")\n";
}

int exit_code_of(const CheckOutcome& outcome) {
    if (outcome.interrupted)
        return interrupted_exit_code;
    return outcome.figures.untested > 0 ? exit_untested : exit_ok;
}

// Writes what the run found (or, streamed, what is left to write); the exit
// code.
int write_outcome(CheckOutcome& outcome, const CheckCommand& command, OutputTarget& output,
                  const std::string& rest) {
    std::string error;
    if (command.stream) {
        error = write_all(output.fd, rest);
    } else {
        sort_results(outcome.results, command.sort);
        error = write_all(output.fd,
                          format_results(outcome.results, command.format, command.min_anonymity));
    }
    if (error.empty())
        error = close_output(output);
    if (!command.quiet)
        std::cerr << summary_text(outcome.figures, outcome.interrupted) << '\n';
    if (!error.empty())
        return input_output_error("cannot write " + output.name + ": " + error);
    return exit_code_of(outcome);
}

/// Writes each result as it arrives; remembers the first failure.
class ResultStream {
public:
    ResultStream(OutputFormat format, int fd, const std::string& min_anonymity)
        : formatter_(format, min_anonymity), fd_(fd) {}
    bool write(const CheckResult& result) {
        std::lock_guard lock(mutex_);
        if (error_.empty())
            error_ = write_all(fd_, formatter_.item(result));
        return error_.empty();
    }
    std::string closing() {
        std::lock_guard lock(mutex_);
        return formatter_.closing();
    }
    std::string error() {
        std::lock_guard lock(mutex_);
        return error_;
    }

private:
    std::mutex mutex_;
    ResultFormatter formatter_;
    int fd_;
    std::string error_;
};

int check(const CheckCommand& command) {
    InputBytes input = read_input(command.input);
    if (!input.error.empty())
        return input_output_error(input.error);
    AddressList list = addresses_from_bytes(std::move(input.bytes));
    std::string input_name = command.input == "-" ? "standard input" : command.input;
    if (!list.problem.empty())
        return input_output_error(input_name + ": " + list.problem);
    report_blank_lines(list);
    OutputTarget output = open_output(command.output);
    if (!output.error.empty())
        return input_output_error(output.error);

    process::raise_open_file_limit();
    CheckSettings settings = command.settings;
    settings.show_progress = !command.quiet && isatty(STDERR_FILENO);
    // Results reach the stream from the engine's threads: it outlives the
    // run, and an abandoned run ends the process before it goes.
    if (!settings.judge_url.empty()) {
        judge::OwnAddress own = judge::own_address(
            settings.judge_url, verify::probe_timeout_seconds(std::to_string(settings.timeout_ms)));
        if (!own.error.empty())
            return input_output_error("the judge " + settings.judge_url +
                                      " cannot tell this machine's own address: " + own.error);
        settings.own_address = own.address;
    }
    auto stream = std::make_shared<ResultStream>(command.format, output.fd, command.min_anonymity);
    if (command.stream)
        settings.on_result = [stream](const CheckResult& result) { return stream->write(result); };
    CheckOutcome outcome = run_check(list.addresses, settings, std::cerr);
    if (!outcome.error.empty())
        return input_output_error(outcome.error);
    if (outcome.output_failed) {
        // A reader that went away (`| head`) is no error worth a word.
        std::string error = stream->error();
        if (error != std::strerror(EPIPE))
            input_output_error("cannot write " + output.name + ": " + error);
        std::_Exit(exit_input_output);
    }
    int code = write_outcome(outcome, command, output, stream->closing());
    if (outcome.abandoned)
        std::_Exit(code); // probes are still running: no destructors under their feet
    return code;
}

} // namespace

int run_check_command(std::span<const std::string> args) {
    ParsedArgs parsed = parse_args(args, check_options);
    if (!parsed.error.empty())
        return usage_error(parsed.error);
    if (parsed.has_flag("help")) {
        std::cout << usage_text();
        return exit_ok;
    }
    CheckCommand command;
    std::string problem = read_options(parsed, command);
    if (problem.empty())
        problem = read_operands(parsed, command);
    if (!problem.empty())
        return usage_error(problem);
    ignore_broken_pipes();
    watch_interrupts();
    return check(command);
}

} // namespace kestrova::cli
