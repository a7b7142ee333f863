#include "cli/check_command.h"

#include "cli/check_options.h"
#include "cli/check_output.h"
#include "cli/check_run.h"
#include "cli/geo_fields.h"
#include "cli/input_list.h"
#include "cli/integrity_check.h"
#include "cli/interrupts.h"
#include "cli/list_reader.h"
#include "cli/output_file.h"
#include "cli/streamed_rows.h"
#include "judge/grading.h"
#include "process/open_file_limit.h"
#include "text/codepage.h"
#include "verify/timing.h"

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

/// With --stream, addresses read ahead of the launches: enough that the
/// engine never waits for the reader, few enough to cost well under a MiB
/// (a few dozen bytes each).
constexpr std::int64_t min_read_ahead = 4096;
constexpr std::int64_t read_ahead_per_thread = 2;

int usage_error(const std::string& message) {
    std::cerr << "kestrova-cli check: " << message << " (kestrova-cli check --help shows usage)\n";
    return exit_usage;
}

int input_output_error(const std::string& message) {
    std::cerr << "kestrova-cli check: " << message << '\n';
    return exit_input_output;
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
    return tally.invalid_lines_text();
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
    ResultStream(OutputFormat format, OutputFile& output, const std::string& min_anonymity,
                 const std::vector<std::string>& countries)
        : formatter_(format, min_anonymity, countries), output_(output) {}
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

/// Hands the input's lines not read yet on to `line`; a signal stops it.
void copy_rest(const std::shared_ptr<StreamedRows>& streamed, const std::string& input_name,
               const std::string& target, const ListReader::LineFn& line) {
    stop_on_next_interrupt([streamed] { streamed->stop_reading(); });
    StreamedRows& rows = *streamed;
    if (!rows.input_ended() && !rows.reader().regular_file())
        std::cerr << "kestrova-cli check: keeping the rest of " << input_name << " in " << target
                  << " until it ends (a signal ends it sooner)\n";
    // A problem (binary data further on) is the input's, said with its verdict.
    if (rows.read_rest(line) == ListReader::Step::cancelled)
        std::cerr << "kestrova-cli check: a signal stopped the copy: " << input_name
                  << " was not kept past line " << rows.reader().lines() << '\n';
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
    return write_rows(
        out.results, *input.list_rows, *outcome.table, *input.list,
        {command.format, command.sort, command.min_anonymity, command.header, command.countries});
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

/// With --integrity, the probe page as it comes directly; false, said on
/// standard error, when it cannot serve (it fails, or changes by itself).
bool learn_integrity_reference(CheckSettings& settings, Outputs& out) {
    if (std::string error = load_integrity_reference(settings); !error.empty()) {
        out.results.abandon();
        input_output_error(error);
        return false;
    }
    return true;
}

/// With --judge, this machine's own address as the judge sees it; false,
/// said on standard error, when the judge cannot tell it.
bool learn_own_address(CheckSettings& settings, Outputs& out) {
    if (settings.judge_url.empty())
        return true;
    judge::OwnAddress own =
        judge::own_address(settings.judge_url, verify::probe_timeout_seconds(settings.timeout_ms));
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
    out.stream = std::make_shared<ResultStream>(command.format, out.results, command.min_anonymity,
                                                command.countries);
    if (command.header && !out.stream->write_text(tsv_header()))
        return false;
    settings.on_result = [stream = out.stream](const CheckResult& result) {
        return stream->write(result);
    };
    settings.keep_results = false;
    return true;
}

/// A streamed input that turned out not to be text after the run began
/// (binary data further on, or reading failed): said on standard error;
/// the exit code, an input error unless a signal's code says more.
int streamed_input_verdict(CheckInput& input, int code) {
    if (!input.streamed)
        return code;
    const std::string problem = input.streamed->problem();
    if (problem.empty())
        return code;
    input_output_error(problem + "; nothing after that line was read");
    return code == exit_ok || code == exit_untested ? exit_input_output : code;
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
    std::_Exit(streamed_input_verdict(input, exit_input_output));
}

/// Runs the check over `input` and writes what it found; the exit code.
int run_and_write(const CheckCommand& command, CheckInput& input, Outputs& out) {
    process::raise_open_file_limit();
    CheckSettings settings = run_settings(command);
    if (!learn_integrity_reference(settings, out) || !learn_own_address(settings, out))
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
    CheckWords words = read_check_words(args);
    if (!words.error.empty())
        return usage_error(words.error);
    if (words.help) {
        std::cout << check_usage_text();
        return exit_ok;
    }
    // A database that cannot be read stops the check before any probe.
    std::string geo_error;
    words.command.settings.geo = open_geoip_files(words.command.geoip_files, geo_error);
    if (!geo_error.empty())
        return input_output_error("--geoip " + geo_error);
    ignore_broken_pipes();
    watch_interrupts();
    return check(words.command);
}

} // namespace kestrova::cli
