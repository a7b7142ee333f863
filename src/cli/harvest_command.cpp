/*
 * Runs the harvest command: it parses the options, builds the list of pages, then fetches and
 * searches the pages one after another. Pages come from a --sources file first and then from URL
 * operands. The built-in default sources are used only when neither gives a page. Every page's
 * matches go through one MatchWriter to standard output and are flushed before that page's summary
 * line goes to standard error. While pages are processed, InterruptsToWriter routes Ctrl-C to the
 * writer, and the exit code records whether every page was fetched and searched whole.
 */
#include "cli/harvest_command.h"

#include "cli/command_line.h"
#include "cli/harvest_defaults.h"
#include "cli/input_list.h"
#include "cli/interrupts.h"
#include "cli/output_file.h"
#include "harvest/fetch_page.h"
#include "harvest/pattern_matching.h"
#include "text/codepage.h"
#include "text/text.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace kestrova::cli {

namespace {

// Code 1 covers input and output errors and also any page that was not fetched or searched whole.
constexpr int exit_ok = 0;
constexpr int exit_input_output = 1;
constexpr int exit_usage = 2;

// Only insecure has a letter of its own.
constexpr OptionSpec harvest_options[] = {{"pattern", true},
                                          {"sources", true},
                                          {"unique", false},
                                          {"insecure", false, 'k'},
                                          {"help", false}};

std::string duration_text(std::chrono::milliseconds time) {
    // Whole seconds are shown in seconds and anything else in milliseconds: 2000 ms gives "2 s",
    // 1500 ms gives "1500 ms".
    if (time.count() % 1000 == 0)
        return std::to_string(time.count() / 1000) + " s";
    return std::to_string(time.count()) + " ms";
}

/// The bounds of a page, in the words of --help.
std::string page_bounds_text() {
    // The size limit comes from a default FetchSettings, shifted down to whole MiB, so the help
    // text follows the fetch code's own limit; a limit of 16777216 bytes would read "16 MiB".
    const std::string size = std::to_string(harvest::FetchSettings{}.max_body >> 20) + " MiB";
    return "A page is read up to " + size +
           ", NUL bytes and all. Its matching, all its\n"
           "searches together, may take " +
           duration_text(harvest::default_page_time_base) + " plus " +
           duration_text(harvest::default_page_time_per_mib) +
           " for each MiB begun of processor time.\n"
           "When a page could not be fetched whole (it failed, the answer was an HTTP\n"
           "error of status 400 or above, or it was cut at " +
           size +
           ") or was not searched\nto its end (over its time, or a search too complex), its "
           "line says why and\nthe exit code is 1; the matches found are printed all the same "
           "(none from an\nerror answer).\n";
}

std::string usage_text() {
    // The default pattern is spliced between two raw strings so that it appears as written in the
    // help.
    return std::string(
               R"(usage: kestrova-cli harvest [--pattern RE] [--sources FILE] [--unique] [-k]
                            [URL ...]
Fetches each page and prints every match of the pattern on its own line;
"address: n matches" per page goes to standard error.
)") + page_bounds_text() +
           R"(  --pattern RE      Perl regular expression (default )" +
           std::string(default_harvest_pattern) + R"()
  --sources FILE    page addresses, one per line, fetched before any URL given
  --unique          print each match once, where it is first found
  -k, --insecure    accept any server certificate (self-signed, expired, another
                    host's); by default certificates are checked
Without URL and --sources the harvest window's own sources are fetched.
)";
}

struct Page {
    std::string address; ///< code page 936, as the harvest window holds it
    std::string shown;   ///< UTF-8, for messages
};

struct HarvestCommand {
    std::string pattern; ///< code page 936
    std::vector<Page> pages;
    bool unique = false;
    // Fetches start with error_status_fails set, so an answer of status 400 or above is a fetch
    // problem and makes the page not whole; read_command later changes only check_certificates.
    harvest::FetchSettings fetch = error_pages_fail();

    static harvest::FetchSettings error_pages_fail() {
        harvest::FetchSettings settings;
        settings.error_status_fails = true;
        return settings;
    }
};

int usage_error(const std::string& message) {
    std::cerr << "kestrova-cli harvest: " << message
              << " (kestrova-cli harvest --help shows usage)\n";
    return exit_usage;
}

int input_output_error(const std::string& message) {
    std::cerr << "kestrova-cli harvest: " << message << '\n';
    return exit_input_output;
}

bool pattern_compiles(std::string_view pattern) {
    // The pattern is checked by searching an empty text: any end other than invalid_pattern means
    // it compiles, so a bad --pattern is reported as a usage error before anything is fetched.
    return harvest::for_each_match(pattern, "", [](std::string_view) {}).end !=
           harvest::MatchEnd::invalid_pattern;
}

void add_utf8_page(std::vector<Page>& pages, std::string_view utf8) {
    // A page given in UTF-8 is stored twice: once converted for fetching, and once unchanged for
    // messages.
    pages.push_back({text::utf8_to_ansi(utf8), std::string(utf8)});
}

// The pages of a sources file; an error text when it cannot be used.
std::string read_sources(const std::string& path, std::vector<Page>& pages) {
    // Going through read_input means "-" reads standard input under the same size cap; a file
    // without any address is refused by addresses_from_bytes rather than giving no pages.
    InputBytes input = read_input(path);
    if (!input.error.empty())
        return input.error;
    AddressList list = addresses_from_bytes(std::move(input.bytes));
    if (!list.problem.empty())
        return (path == "-" ? "standard input" : path) + ": " + list.problem;
    // Lines of a sources file are already in code page 936, so only the copy used for messages is
    // converted.
    for (std::string& address : list.addresses)
        pages.push_back({address, text::ansi_to_utf8(address)});
    return {};
}

void add_default_pages(std::vector<Page>& pages) {
    // Blank lines of the built-in source list are skipped, and every other line becomes a page.
    text::for_each_piece(default_harvest_sources, "\n", [&](std::string_view line) {
        if (!text::trim_view(line).empty())
            add_utf8_page(pages, line);
        return true;
    });
}

/// Standard output could not be written; ends the command.
struct OutputFailed {
    std::string error;
};

bool is_ascii(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

/// Writes matches as they are found, through a buffer of whole lines, so
/// Ctrl-C never cuts a line and memory stays bounded whatever the page.
class MatchWriter {
public:
    explicit MatchWriter(bool unique) : unique_(unique) { buffer_.reserve(buffer_size); }

    /// Takes one match; returns whether it was new. Throws OutputFailed.
    bool write(std::string_view match) {
        // With --unique, a repeated match is dropped before any conversion or buffering and does
        // not count as fresh.
        if (unique_ && !remember(match))
            return false;
        // Bytes below 0x80 are passed through without the code page conversion.
        if (is_ascii(match))
            buffer_.append(match);
        else
            append_as_utf8(match);
        buffer_.push_back('\n');
        // The buffer is written once it reaches 64 KiB; one long match can push it past that size
        // before the flush.
        if (buffer_.size() >= buffer_size)
            flush();
        return true;
    }

    /// Writes what the buffer holds. Throws OutputFailed.
    void flush() {
        std::string error;
        {
            // The mutex is held only around the write, so end_process, which takes the same mutex,
            // waits until a line being written has been written.
            std::lock_guard lock(mutex_);
            error = write_all(STDOUT_FILENO, buffer_);
        }
        // The buffer is cleared even when the write did not succeed, and the error is thrown after
        // that.
        buffer_.clear();
        if (!error.empty())
            throw OutputFailed{error};
    }

    /// Ctrl-C: ends the process once no line is being written.
    void end_process() {
        // The mutex is taken and never released: _Exit ends the process at once without unwinding,
        // so no further write can begin.
        mutex_.lock();
        std::_Exit(interrupted_exit_code);
    }

private:
    static constexpr std::size_t buffer_size = std::size_t{64} << 10;

    /// The conversion ends a text at its first NUL; a match goes on past
    /// it, so each stretch between NUL bytes is converted on its own (a NUL
    /// byte is never part of a double-byte character).
    void append_as_utf8(std::string_view match) {
        for (;;) {
            // For "ab\0cd", "ab" is converted, a NUL byte is appended, and the loop then converts
            // "cd", finds no NUL and returns.
            const std::size_t nul = match.find('\0');
            buffer_.append(text::ansi_to_utf8(match.substr(0, nul)));
            if (nul == std::string_view::npos)
                return;
            buffer_.push_back('\0');
            match.remove_prefix(nul + 1);
        }
    }

    bool remember(std::string_view match) {
        // The transparent hash together with equal_to<> looks a string_view up directly, so a
        // std::string is built only for a match not seen before.
        if (seen_.find(match) != seen_.end())
            return false;
        seen_.emplace(match);
        return true;
    }

    struct ViewHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };

    bool unique_;
    std::string buffer_;
    std::unordered_set<std::string, ViewHash, std::equal_to<>> seen_;
    std::mutex mutex_;
};

struct PageResult {
    harvest::MatchSummary summary;
    // Number of matches this page wrote: all of them without --unique, and only first sightings
    // with it.
    std::size_t fresh = 0;
    harvest::FetchReport fetched;

    /// The whole page was fetched and searched to its end.
    bool whole() const { return fetched.problem.empty() && !summary.stopped(); }
};

PageResult harvest_page(const HarvestCommand& command, const Page& page, MatchWriter& writer) {
    PageResult result;
    // fetch_page reports into result.fetched, whose problem text decides whether the fetch was
    // whole; the body it returns is searched either way.
    const std::string body = harvest::fetch_page(page.address, command.fetch, &result.fetched);
    result.summary = harvest::for_each_match(command.pattern, body, [&](std::string_view match) {
        if (writer.write(match))
            ++result.fresh;
    });
    // Flushed once per page so the page's matches are on standard output before its summary line
    // reaches standard error; an OutputFailed from write or from this flush leaves the function.
    writer.flush();
    return result;
}

/// "address: n matches", the new ones with --unique, a fetch that failed and
/// a stopped search.
std::string page_line(const Page& page, const PageResult& result, bool unique) {
    std::string line = page.shown + ": " + std::to_string(result.summary.count) + " matches";
    if (!result.fetched.problem.empty())
        line += "; the page could not be fetched whole: " + result.fetched.problem;
    if (unique)
        line += " (" + std::to_string(result.fresh) + " new)";
    if (result.summary.stopped()) {
        line += "; the search from byte offset " + std::to_string(result.summary.stopped_at) +
                " was stopped (" +
                (result.summary.end == harvest::MatchEnd::out_of_time
                     ? "over the page's limit of " + duration_text(result.summary.time_allowed) +
                           " of processor time"
                     : std::string("too complex")) +
                "), the rest of the page was not searched";
    }
    return line;
}

/// Hands Ctrl-C to the writer while it exists.
class InterruptsToWriter {
public:
    explicit InterruptsToWriter(MatchWriter& writer) {
        // A second Ctrl-C ends it even while a line is stuck in a full pipe.
        set_interrupt_handler([&writer](int, int) { writer.end_process(); }, 2);
    }
    // Clears the handler before the writer goes away; harvest_pages declares the writer first, so
    // this destructor runs while the writer still exists.
    ~InterruptsToWriter() { set_interrupt_handler({}, 0); }
    InterruptsToWriter(const InterruptsToWriter&) = delete;
    InterruptsToWriter& operator=(const InterruptsToWriter&) = delete;
};

int harvest_pages(const HarvestCommand& command) {
    MatchWriter writer(command.unique);
    InterruptsToWriter interrupts(writer);
    bool every_page_whole = true;
    for (const Page& page : command.pages) {
        PageResult result;
        try {
            result = harvest_page(command, page, writer);
        } catch (const OutputFailed& failed) {
            // An output error stops the run at once: later pages are not fetched, and the exit
            // code is 1.
            return input_output_error("cannot write standard output: " + failed.error);
        }
        std::cerr << page_line(page, result, command.unique) << '\n';
        // A page that is not whole does not stop the loop; it only makes the final exit code 1.
        every_page_whole = every_page_whole && result.whole();
    }
    // The matches of the pages that came are written all the same.
    return every_page_whole ? exit_ok : exit_input_output;
}

std::string read_command(const ParsedArgs& args, HarvestCommand& command) {
    std::string pattern_utf8 = args.value_or("pattern", default_harvest_pattern);
    // The pattern is converted before the compile check, and the error message quotes the UTF-8
    // text as it was typed.
    command.pattern = text::utf8_to_ansi(pattern_utf8);
    if (!pattern_compiles(command.pattern))
        return "invalid regular expression \"" + pattern_utf8 + "\"";
    command.unique = args.has_flag("unique");
    command.fetch.check_certificates = !args.has_flag("insecure");
    return {};
}

} // namespace

int run_harvest_command(std::span<const std::string> args) {
    ParsedArgs parsed = parse_args(args, harvest_options);
    if (!parsed.error.empty())
        return usage_error(parsed.error);
    // --help is answered before the pattern is read, so it works even with an invalid --pattern.
    if (parsed.has_flag("help")) {
        std::cout << usage_text();
        return exit_ok;
    }
    HarvestCommand command;
    if (std::string problem = read_command(parsed, command); !problem.empty())
        return usage_error(problem);
    // Broken pipes and interrupts are set up before --sources is read or any page is fetched.
    ignore_broken_pipes();
    watch_interrupts();
    if (auto sources = parsed.values.find("sources"); sources != parsed.values.end())
        if (std::string error = read_sources(sources->second, command.pages); !error.empty())
            return input_output_error(error);
    for (const std::string& url : parsed.operands)
        add_utf8_page(command.pages, url);
    // Defaults are used only when neither --sources nor the URLs gave a page; a --sources file
    // without addresses has already ended the command with an error.
    if (command.pages.empty())
        add_default_pages(command.pages);
    return harvest_pages(command);
}

} // namespace kestrova::cli
