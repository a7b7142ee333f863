#include "cli/check_command.h"

#include "cli/check_output.h"
#include "cli/check_run.h"
#include "cli/command_line.h"
#include "cli/input_list.h"
#include "cli/interrupts.h"
#include "cli/list_reader.h"
#include "cli/output_file.h"
#include "cli/streamed_rows.h"
#include "http/url_check.h"
#include "judge/grading.h"
#include "process/open_file_limit.h"
#include "text/codepage.h"
#include "verify/timing.h"
#include "verify/verifier.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unistd.h>
#include <vector>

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
/// With --stream, addresses read ahead of the launches: enough that the
/// engine never waits for the reader, few enough to cost well under a MiB
/// (a few dozen bytes each).
constexpr std::int64_t min_read_ahead = 4096;
constexpr std::int64_t read_ahead_per_thread = 2;

constexpr OptionSpec check_options[] = {
    {"threads", true, 't'},  {"timeout", true},     {"probe-url", true},
    {"marker", true},        {"format", true, 'f'}, {"sort", true},
    {"output", true, 'o'},   {"quiet", false, 'q'}, {"verbose", false, 'v'},
    {"help", false, 'h'},    {"stream", false},     {"judge", true},
    {"min-anonymity", true}, {"protocol", true},    {"no-direct-check", false},
    {"remaining", true},     {"header", false},
};

std::string usage_text() {
    return std::string(R"(usage: kestrova-cli check [options] [FILE]
Verifies the proxy addresses in FILE (or standard input), one per line:
host:port or scheme://[user:password@]host:port, blanks around them trimmed.
Blank lines and lines starting with # are skipped; any other line is not
probed but written as "invalid", with what is wrong as the reason.
  -t, --threads N   probes at once, 1 to 10000 (default 30)
  --timeout MS      time-out in milliseconds, as in the time-out box (default 2000)
  --probe-url URL   page fetched through each proxy (default )") +
           verify::probe_url + ")\n  --marker TEXT     text the page must contain (default " +
           verify::probe_marker_utf8 + R"()
  --no-direct-check take every failure as the proxy's: for a probe page that
                    only proxies can reach (by default the page is fetched
                    directly before and during the run, and failures while it
                    does not answer are tried again, or end untested)
  --protocol P      how to speak to a bare host:port: http, https, socks4,
                    socks4a, socks5, socks5h, or auto (find which of http,
                    socks5 and socks4 works); an address with a scheme
                    (socks5://host:port) keeps it (default http)
  -f, --format F    txt: usable addresses (with their scheme unless http);
                    tsv: address, usable|unusable|untested|invalid, ms,
                    protocol, anonymity, exit address, reason, input line;
                    json: an array of objects with those fields; jsonl: one
                    such object a line (default txt)
  --header          tsv: a first line naming the columns (address, outcome,
                    milliseconds, protocol, anonymity, exit_address, reason,
                    line)
  --sort S          input, or latency: usable from the fastest, then unusable,
                    then invalid (default input)
  -o, --output FILE write the results there (default standard output)
  --remaining FILE  write the addresses never checked there, one per line,
                    when the run ends (empty after a whole run)
  --stream          write each result as it arrives, a line at a time, in the
                    order they finish (not with --sort latency)
  --judge URL       grade each usable proxy through one more request to a judge
                    page that echoes what it received (kestrova-cli judge serves
                    one): transparent (this machine's address shows), anonymous
                    (a header reveals a proxy) or elite; also the exit address
  --min-anonymity G with --judge, txt keeps only proxies at least G: anonymous
                    or elite
  -q, --quiet       no progress line and no summary line
  -v, --verbose     a line on standard error for each proxy checked: its
                    address, outcome, milliseconds and reason
  -h, --help        this text
A proxy that this machine could not test (no descriptor, memory, local port,
thread or network route), or that failed while the probe page did not answer
directly either, is "untested", not unusable, and left out of txt. Every
unusable or untested row says why in its reason (see man kestrova-cli).
Ctrl-C, SIGTERM or SIGHUP stops launching and waits for the probes out; a
second one ends at once. Both write every result known (json closed) and exit
with 128 + the first signal's number (130, 143, 129); --remaining FILE then
holds the addresses never checked, for a second run. An output FILE is written
beside its target and replaces it only at the end, and only when there is a
result to write: an error before the first result leaves it as it was. When
nothing reads standard output any more (| head), the run ends at once, exit 1.
Example: kestrova-cli check --protocol auto --format tsv list.txt
Exit codes: 0 done, 1 input or output error, 2 wrong usage, 3 done but some
proxies untested, 130 (143, 129) interrupted.
)";
}

struct CheckCommand {
    CheckSettings settings;
    OutputFormat format = OutputFormat::txt;
    SortOrder sort = SortOrder::input;
    std::string input = "-";
    std::string output = "-";
    std::string remaining; ///< where the addresses never checked go; "" nowhere
    bool quiet = false;
    bool stream = false;
    bool header = false;       ///< tsv's column names first
    bool verbose = false;      ///< a line on standard error for each probe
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
    command.settings.direct_check = !args.has_flag("no-direct-check");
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
    command.remaining = args.value_or("remaining", "");
    if (args.values.contains("remaining") && command.remaining.empty())
        return "--remaining needs a file name";
    command.quiet = args.has_flag("quiet");
    command.stream = args.has_flag("stream");
    command.verbose = args.has_flag("verbose");
    command.header = args.has_flag("header");
    if (command.header && command.format != OutputFormat::tsv)
        return "--header names tsv's columns: it goes with --format tsv";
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

void report_blank_lines(const LineTally& tally) {
    if (tally.blank_lines == 0)
        return;
    std::cerr << "kestrova-cli check: skipped " << tally.blank_lines << " blank line"
              << (tally.blank_lines == 1 ? "" : "s") << " (the first is line "
              << tally.first_blank_line << ")\n";
}

/// How many lines are invalid, with the first few line numbers.
std::string invalid_lines_text(const LineTally& tally) {
    const std::size_t count = tally.invalid_lines;
    std::string text =
        std::to_string(count) + (count == 1 ? " line is not a proxy address (line "
                                            : " lines are not proxy addresses (lines ");
    for (std::size_t i = 0; i < tally.first_invalid.size(); ++i)
        text.append(i == 0 ? "" : ", ").append(std::to_string(tally.first_invalid[i]));
    return text + (count > tally.first_invalid.size() ? ", ...)" : ")");
}

void report_invalid_lines(const LineTally& tally, OutputFormat format) {
    if (tally.invalid_lines == 0)
        return;
    std::cerr << "kestrova-cli check: " << invalid_lines_text(tally)
              << (format == OutputFormat::txt ? "; skipped" : "; written as invalid") << '\n';
}

/// The error of an input without a single address.
int no_addresses_error(const std::string& input_name, const LineTally& tally) {
    if (tally.invalid_lines == 0)
        return input_output_error(input_name + ": " + tally.no_addresses());
    return input_output_error(input_name + ": no addresses; " + invalid_lines_text(tally));
}

int exit_code_of(const CheckOutcome& outcome) {
    if (outcome.interrupted)
        return exit_code_for_signal(outcome.signal != 0 ? outcome.signal : SIGINT);
    return outcome.figures.untested > 0 ? exit_untested : exit_ok;
}

/// Writes each result as it arrives; remembers the first failure. Once
/// closed it writes nothing more: a probe that reports after the run was
/// abandoned cannot write past the json array's end.
class ResultStream {
public:
    ResultStream(OutputFormat format, OutputFile& output, const std::string& min_anonymity)
        : formatter_(format, min_anonymity), output_(output) {}
    bool write(const CheckResult& row) {
        std::lock_guard lock(mutex_);
        if (error_.empty() && !closed_)
            error_ = output_.write(formatter_.item(row));
        return error_.empty();
    }
    /// Text outside any row (tsv's header).
    bool write_text(const std::string& text) {
        std::lock_guard lock(mutex_);
        if (error_.empty() && !closed_)
            error_ = output_.write(text);
        return error_.empty();
    }
    /// The closing text (json's "]"), written now; an error text.
    std::string close() {
        std::lock_guard lock(mutex_);
        if (!closed_ && error_.empty())
            error_ = output_.write(formatter_.closing());
        closed_ = true;
        return error_;
    }
    std::string error() {
        std::lock_guard lock(mutex_);
        return error_;
    }

private:
    std::mutex mutex_;
    ResultFormatter formatter_;
    OutputFile& output_;
    std::string error_;
    bool closed_ = false;
};

// A reader that went away (`| head`) is no error worth a word, nor is an
// output found closed before anything failed to be written to it.
void report_stream_error(ResultStream& stream, const OutputFile& output) {
    std::string error = stream.error();
    if (!error.empty() && error != std::strerror(EPIPE))
        input_output_error("cannot write " + output.name() + ": " + error);
}

/// Where the run's results go: the output, and the addresses never checked.
struct Outputs {
    OutputFile results;
    std::optional<OutputFile> remaining;
    std::shared_ptr<ResultStream> stream; ///< with --stream
};

/// What a check has: its rows, and with --stream the input still to read.
struct CheckInput {
    std::shared_ptr<CheckRows> rows;
    std::shared_ptr<StreamedRows> streamed; ///< the same rows, read while the run goes
    const ProxyList* list = nullptr;        ///< the whole list, read before the run
    const ListRows* list_rows = nullptr;    ///< its rows
    std::string name;                       ///< "standard input" or the path
};

bool keeps_unchecked_in_output(const CheckOutcome& outcome, const CheckCommand& command) {
    return outcome.interrupted && command.format == OutputFormat::txt &&
           same_file(command.input, command.output);
}

/// Hands the input's lines not read yet on to `line`, saying on standard
/// error why it stopped before the end.
void copy_rest(const std::shared_ptr<StreamedRows>& streamed, const std::string& input_name,
               const std::string& target, const ListReader::LineFn& line) {
    stop_on_next_interrupt([streamed] { streamed->stop_reading(); });
    StreamedRows& rows = *streamed;
    if (!rows.input_ended() && !rows.reader().regular_file())
        std::cerr << "kestrova-cli check: keeping the rest of " << input_name << " in " << target
                  << " until it ends (a signal ends it sooner)\n";
    const std::size_t before = rows.reader().lines();
    switch (rows.read_rest(line)) {
    case ListReader::Step::cancelled:
        std::cerr << "kestrova-cli check: a signal stopped the copy: " << input_name
                  << " was not kept past line " << rows.reader().lines() << '\n';
        break;
    case ListReader::Step::problem:
        if (rows.reader().lines() > before || rows.input_ended())
            std::cerr << "kestrova-cli check: " << rows.problem() << "; " << input_name
                      << " was not kept past line " << rows.reader().lines() << '\n';
        break;
    default:
        break;
    }
}

/// Writes the addresses never checked to each of `targets` and, streamed,
/// every line of the input not read yet, as it stands; an error text for
/// each target.
std::vector<std::string> keep_unchecked(const std::vector<OutputFile*>& targets,
                                        CheckInput& input) {
    std::vector<PieceWriter> writers;
    for (OutputFile* target : targets)
        writers.emplace_back(*target);
    if (!targets.empty()) {
        input.rows->for_each_unchecked([&](std::string_view address) {
            const std::string line = text::ansi_to_utf8(address).append("\n");
            for (PieceWriter& writer : writers)
                writer.add(line);
        });
        if (input.streamed)
            copy_rest(input.streamed, input.name, targets.back()->name(),
                      [&](std::size_t, std::string_view text) {
                          const std::string line = text::ansi_to_utf8(text).append("\n");
                          for (PieceWriter& writer : writers)
                              writer.add(line);
                      });
    }
    std::vector<std::string> errors;
    for (PieceWriter& writer : writers)
        errors.push_back(writer.finish());
    return errors;
}

void report_unchecked(const CheckOutcome& outcome, const CheckCommand& command, CheckInput& input) {
    const std::size_t unchecked = input.rows->unchecked_count();
    const bool unread = input.streamed && !input.streamed->input_ended();
    if ((unchecked == 0 && !unread) || !command.remaining.empty() ||
        keeps_unchecked_in_output(outcome, command))
        return;
    std::cerr << "kestrova-cli check: " << unchecked << " address"
              << (unchecked == 1 ? " was" : "es were") << " never checked";
    if (unread)
        std::cerr << ", and " << input.name << " was not read past line "
                  << input.streamed->reader().lines();
    std::cerr << " (--remaining FILE keeps them for another run)\n";
}

/// Writes the addresses never checked where --remaining asked (and into the
/// output, for an interrupted txt check of a list onto itself); the error
/// texts, for --remaining last.
std::vector<std::string> write_unchecked_where_asked(const CheckOutcome& outcome,
                                                     const CheckCommand& command, CheckInput& input,
                                                     Outputs& out, std::string& output_error) {
    std::vector<OutputFile*> targets;
    const bool into_output = output_error.empty() && keeps_unchecked_in_output(outcome, command);
    if (into_output)
        targets.push_back(&out.results);
    if (out.remaining)
        targets.push_back(&*out.remaining);
    std::vector<std::string> errors = keep_unchecked(targets, input);
    if (into_output)
        output_error = errors.front();
    return errors;
}

std::string remaining_error(std::vector<std::string>& errors, Outputs& out) {
    if (!out.remaining)
        return {};
    std::string error = errors.back();
    return error.empty() ? out.remaining->commit() : error;
}

// An interrupted check of a list onto itself keeps the addresses it never
// reached: in txt they follow the usable ones, so the file can be checked
// again and nothing of the list is lost.
std::string write_results(const CheckOutcome& outcome, const CheckCommand& command,
                          const CheckInput& input, Outputs& out) {
    if (out.stream)
        return out.stream->close();
    return write_rows(out.results, *input.list_rows, *outcome.table, *input.list,
                      {command.format, command.sort, command.min_anonymity, command.header});
}

// Writes what the run found (or, streamed, what is left to write) and the
// addresses never checked; each file replaces its target only now, and only
// when there is something to say: a run stopped before its first result
// leaves an old output file as it was. The exit code.
int write_outcome(const CheckOutcome& outcome, const CheckCommand& command, CheckInput& input,
                  Outputs& out) {
    std::string error = write_results(outcome, command, input, out);
    std::vector<std::string> unchecked_errors =
        write_unchecked_where_asked(outcome, command, input, out, error);
    const bool any_result = outcome.figures.done > 0 || !outcome.interrupted;
    if (!any_result)
        out.results.abandon();
    else if (error.empty())
        error = out.results.commit();
    const std::string left_error = remaining_error(unchecked_errors, out);
    if (!command.quiet)
        std::cerr << summary_text(outcome.figures, outcome.interrupted) << '\n';
    if (outcome.interrupted)
        report_unchecked(outcome, command, input);
    if (!error.empty())
        return input_output_error("cannot write " + out.results.name() + ": " + error);
    if (!left_error.empty())
        return input_output_error("cannot write " + out.remaining->name() + ": " + left_error);
    return exit_code_of(outcome);
}

std::string open_outputs(const CheckCommand& command, Outputs& out) {
    std::string error;
    out.results = OutputFile::open(command.output, error);
    if (error.empty() && !command.remaining.empty())
        out.remaining = OutputFile::open(command.remaining, error);
    return error;
}

CheckSettings run_settings(const CheckCommand& command) {
    CheckSettings settings = command.settings;
    settings.show_progress = !command.quiet && isatty(STDERR_FILENO);
    settings.verbose = command.verbose;
    if (command.output == "-")
        settings.watched_output = STDOUT_FILENO;
    return settings;
}

/// With --judge, this machine's own address as the judge sees it; false,
/// said on standard error, when the judge cannot tell it.
bool learn_own_address(CheckSettings& settings, Outputs& out) {
    if (settings.judge_url.empty())
        return true;
    judge::OwnAddress own = judge::own_address(
        settings.judge_url, verify::probe_timeout_seconds(std::to_string(settings.timeout_ms)));
    if (!own.error.empty()) {
        out.results.abandon();
        input_output_error("the judge " + settings.judge_url +
                           " cannot tell this machine's own address: " + own.error);
        return false;
    }
    settings.own_address = own.address;
    return true;
}

// Results are written as they come, and invalid lines as they are met.
bool start_stream(const CheckCommand& command, Outputs& out, CheckSettings& settings) {
    out.stream = std::make_shared<ResultStream>(command.format, out.results, command.min_anonymity);
    if (command.header && !out.stream->write_text(tsv_header()))
        return false;
    settings.on_result = [stream = out.stream](const CheckResult& result) {
        return stream->write(result);
    };
    settings.keep_results = false;
    return true;
}

/// The output closed (or failed) under a run: nothing more is written
/// there, but what was never checked is not lost with it. Ends the process.
[[noreturn]] void end_after_output_failed(CheckInput& input, Outputs& out) {
    if (out.stream) // else standard output closed: nobody to tell
        report_stream_error(*out.stream, out.results);
    out.results.abandon();
    if (out.remaining) {
        std::vector<std::string> errors = keep_unchecked({&*out.remaining}, input);
        if (std::string error = remaining_error(errors, out); !error.empty())
            input_output_error("cannot write " + out.remaining->name() + ": " + error);
    }
    std::_Exit(exit_input_output);
}

/// A streamed input that turned out to be no list (or to end without an
/// address) after the run began: said on standard error; the exit code.
int streamed_input_verdict(CheckInput& input, int code) {
    if (!input.streamed)
        return code;
    const std::string problem = input.streamed->problem();
    if (problem.empty())
        return code;
    input_output_error(problem + "; nothing after that line was read");
    return code == exit_ok || code == exit_untested ? exit_input_output : code;
}

/// Runs the check over `input` and writes what it found; the exit code.
int run_and_write(const CheckCommand& command, CheckInput& input, Outputs& out) {
    process::raise_open_file_limit();
    CheckSettings settings = run_settings(command);
    if (!learn_own_address(settings, out))
        return exit_input_output;
    if (command.stream && !start_stream(command, out, settings)) {
        report_stream_error(*out.stream, out.results);
        return exit_input_output;
    }
    CheckOutcome outcome = run_check(input.rows, settings, std::cerr);
    if (!outcome.error.empty())
        return input_output_error(outcome.error);
    if (outcome.output_failed)
        end_after_output_failed(input, out);
    if (input.streamed) {
        const LineTally& tally = input.streamed->tally();
        if (input.rows->known() == 0 && !outcome.interrupted && input.streamed->problem().empty()) {
            out.results.abandon();
            return no_addresses_error(input.name, tally);
        }
        report_blank_lines(tally);
        report_invalid_lines(tally, command.format);
    }
    int code = streamed_input_verdict(input, write_outcome(outcome, command, input, out));
    if (outcome.abandoned)
        std::_Exit(code); // probes are still running: no destructors under their feet
    return code;
}

/// The whole list read first: at most max_input_bytes.
int check_list(const CheckCommand& command) {
    InputBytes bytes = read_input(command.input);
    if (!bytes.error.empty())
        return input_output_error(bytes.error);
    const ProxyList list = proxy_list_from_bytes(std::move(bytes.bytes));
    const std::string input_name = command.input == "-" ? "standard input" : command.input;
    if (!list.problem.empty())
        return input_output_error(input_name + ": " + list.problem);
    if (list.addresses.empty())
        return no_addresses_error(input_name, list.tally());
    report_blank_lines(list.tally());
    report_invalid_lines(list.tally(), command.format);
    auto outputs = std::make_unique<Outputs>();
    if (std::string error = open_outputs(command, *outputs); !error.empty())
        return input_output_error(error);
    auto rows = std::make_shared<ListRows>(list.addresses, list.lines);
    CheckInput input{rows, nullptr, &list, rows.get(), input_name};
    return run_and_write(command, input, *outputs);
}

/// --stream: the list is read while the run goes, a window ahead of it.
int check_streamed(const CheckCommand& command) {
    std::string error;
    std::unique_ptr<ListReader> reader = ListReader::open(command.input, error);
    if (!reader)
        return input_output_error(error);
    const std::string input_name = reader->name();
    const auto read_ahead = static_cast<std::size_t>(
        std::max<std::int64_t>(min_read_ahead, command.settings.threads * read_ahead_per_thread));
    auto rows = std::make_shared<StreamedRows>(std::move(reader), read_ahead);
    // An input that is no list, or has no address, is refused before any
    // output, as a list read whole is.
    rows->read_first_address();
    if (std::string problem = rows->problem(); !problem.empty())
        return input_output_error(problem);
    if (rows->known() == 0 && rows->input_ended())
        return no_addresses_error(input_name, rows->tally());
    auto outputs = std::make_unique<Outputs>();
    if (std::string error = open_outputs(command, *outputs); !error.empty())
        return input_output_error(error);
    CheckInput input{rows, rows, nullptr, nullptr, input_name};
    return run_and_write(command, input, *outputs);
}

int check(const CheckCommand& command) {
    return command.stream ? check_streamed(command) : check_list(command);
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
