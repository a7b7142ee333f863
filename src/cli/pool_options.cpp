/*
 * Turns the words after "pool" into a PoolCommand. read_pool_words picks the action from the first
 * word, options_of builds the option table that action accepts, parse_args splits the rest, and
 * read_action fills the command's fields. Each reader checks values in a fixed order and returns
 * the first problem as a one-line message; an empty message means success. Fields are written as
 * they are read, so a command that came back with an error may be partly filled.
 */
#include "cli/pool_options.h"

#include "cli/command_line.h"

#include <algorithm>
#include <charconv>

namespace kestrova::cli {

namespace {

// Accepted by every pool action. In each entry the second field marks an option that takes a value
// (as --db FILE does), and the third is its one-letter alias.
constexpr OptionSpec common_options[] = {
    {"db", true},
    {"help", false, 'h'},
    {"quiet", false, 'q'},
};

// Options of pool list only: the filter values are checked in read_pool_filters and the rest in
// read_list_options.
constexpr OptionSpec list_options[] = {
    {"usable", false},     {"protocol", true},    {"min-anonymity", true}, {"country", true},
    {"min-uptime", true},  {"max-latency", true}, {"seen-within", true},   {"sort", true},
    {"format", true, 'f'}, {"output", true, 'o'}, {"header", false},       {"limit", true},
    {"retired", false},
};

constexpr OptionSpec remove_options[] = {
    {"file", true},
    {"retired", false},
};

constexpr OptionSpec pool_check_options[] = {
    {"loop", false},
    {"retire-after", true},
};

/// check's options that say how results are written: `pool list` does that.
constexpr std::string_view output_only[] = {"format",    "sort",   "output",        "stream",
                                            "remaining", "header", "min-anonymity", "country",
                                            "quiet",     "help"};

// Builds one action's option table: the common options first, then the action's own. For check it
// reuses check's specs but drops the names in output_only, which also keeps --quiet and --help,
// already in common_options, from being listed twice. add and stats accept only the common
// options.
std::vector<OptionSpec> options_of(PoolAction action) {
    std::vector<OptionSpec> options(std::begin(common_options), std::end(common_options));
    auto add = [&options](std::span<const OptionSpec> more) {
        options.insert(options.end(), more.begin(), more.end());
    };
    switch (action) {
    case PoolAction::add:
    case PoolAction::stats:
        break;
    case PoolAction::check:
        for (const OptionSpec& option : check_option_specs())
            if (std::find(std::begin(output_only), std::end(output_only), option.name) ==
                std::end(output_only))
                options.push_back(option);
        add(pool_check_options);
        break;
    case PoolAction::list:
        add(list_options);
        break;
    case PoolAction::remove:
        add(remove_options);
        break;
    }
    return options;
}

// Comparisons are exact, so a word such as "List" gives nothing, and read_pool_words then offers a
// suggestion.
std::optional<PoolAction> action_named(std::string_view name) {
    if (name == "add")
        return PoolAction::add;
    if (name == "check")
        return PoolAction::check;
    if (name == "list")
        return PoolAction::list;
    if (name == "stats")
        return PoolAction::stats;
    if (name == "remove")
        return PoolAction::remove;
    return std::nullopt;
}

// The number must fill the whole text: "0.9" gives 0.9, while "0.9x", "1.5", "-0.1" and an empty
// text give nothing. Because the range test is negated, a NaN is also rejected, since it compares
// false both ways.
std::optional<double> parse_fraction(std::string_view text) {
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || !(value >= 0 && value <= 1))
        return std::nullopt;
    return value;
}

} // namespace

// Stops at the first bad value and returns its message. protocol, min_anonymity and country become
// empty when not given, and country is stored unchecked. min_uptime and max_latency keep their
// earlier values when absent. --max-latency is capped at 86,400,000 ms, one day.
std::string read_pool_filters(const ParsedArgs& args, pool::ListQuery& query) {
    query.protocol = args.value_or("protocol", "");
    if (!query.protocol.empty() && query.protocol != "http" && query.protocol != "https" &&
        query.protocol != "socks4" && query.protocol != "socks4a" && query.protocol != "socks5" &&
        query.protocol != "socks5h")
        return "--protocol takes http, https, socks4, socks4a, socks5 or socks5h";
    query.min_anonymity = args.value_or("min-anonymity", "");
    if (!query.min_anonymity.empty() && query.min_anonymity != "anonymous" &&
        query.min_anonymity != "elite")
        return "--min-anonymity takes anonymous or elite";
    query.country = args.value_or("country", "");
    // contains is tested first because the empty fallback would fail parse_fraction, turning an
    // absent option into an error.
    if (args.values.contains("min-uptime")) {
        auto uptime = parse_fraction(args.value_or("min-uptime", ""));
        if (!uptime)
            return "--min-uptime takes a fraction from 0 to 1 (0.9: usable in 9 checks of 10), "
                   "not \"" +
                   args.value_or("min-uptime", "") + "\"";
        query.min_uptime = *uptime;
    }
    if (args.values.contains("max-latency")) {
        auto latency = parse_number(args.value_or("max-latency", ""), 0, 86'400'000);
        if (!latency)
            return "--max-latency takes a whole number of milliseconds, not \"" +
                   args.value_or("max-latency", "") + "\"";
        query.max_latency = *latency;
    }
    return {};
}

namespace {

// Checks run in this order, so with several mistakes only the first is reported. --sort defaults
// to address, --format to txt and --output to "-". --header is refused unless the format is tsv.
std::string read_list_options(const ParsedArgs& args, PoolCommand& command) {
    pool::ListQuery& query = command.query;
    query.usable = args.has_flag("usable");
    query.retired = args.has_flag("retired");
    if (std::string error = read_pool_filters(args, query); !error.empty())
        return error;
    if (args.values.contains("seen-within")) {
        auto within = parse_duration(args.value_or("seen-within", ""));
        if (!within)
            return "--seen-within takes a time such as 90s, 30m, 1h, 7d or 2w, not \"" +
                   args.value_or("seen-within", "") + "\"";
        query.seen_within = *within;
    }
    if (args.values.contains("limit")) {
        auto limit = parse_number(args.value_or("limit", ""), 0, INT64_MAX);
        if (!limit)
            return "--limit takes a whole number, not \"" + args.value_or("limit", "") + "\"";
        query.limit = *limit;
    }
    const std::string sort = args.value_or("sort", "address");
    if (sort == "address")
        query.sort = pool::ListSort::address;
    else if (sort == "latency")
        query.sort = pool::ListSort::latency;
    else if (sort == "uptime")
        query.sort = pool::ListSort::uptime;
    else if (sort == "last-seen")
        query.sort = pool::ListSort::last_seen;
    else
        return "--sort takes latency, uptime, last-seen or address";
    auto format = output_format_named(args.value_or("format", "txt"));
    if (!format)
        return "--format takes txt, tsv, json or jsonl";
    command.format = *format;
    command.output = args.value_or("output", "-");
    command.header = args.has_flag("header");
    if (command.header && command.format != OutputFormat::tsv)
        return "--header names tsv's columns: it goes with --format tsv";
    if (!args.operands.empty())
        return "pool list takes no operands";
    return {};
}

// quiet is copied in after check's options are read, because output_only keeps --quiet out of
// check's table: it comes from common_options, and read_action sets it before this runs.
// parse_duration accepts "0s", so the test for a value above zero is what refuses it here; without
// --retire-after the policy's default stays.
std::string read_check_part(const ParsedArgs& args, PoolCommand& command) {
    if (std::string error = read_check_options(args, command.check); !error.empty())
        return error;
    command.check.quiet = command.quiet;
    command.loop = args.has_flag("loop");
    if (args.values.contains("retire-after")) {
        auto after = parse_duration(args.value_or("retire-after", ""));
        if (!after || *after <= 0)
            return "--retire-after takes a time such as 12h, 7d or 2w, not \"" +
                   args.value_or("retire-after", "") + "\"";
        command.policy.retire_after = *after;
    }
    if (!args.operands.empty())
        return "pool check takes no operands: it checks the rows of the pool that are due";
    return {};
}

// An empty --db, whether given or returned by the default, is refused. remove needs at least one
// source: operands, --file or --retired, and any mix of them is kept.
std::string read_action(const ParsedArgs& args, PoolCommand& command) {
    command.db = args.value_or("db", pool::default_store_path());
    if (command.db.empty())
        return "--db needs a file name or a postgresql:// URL";
    command.quiet = args.has_flag("quiet");
    switch (command.action) {
    case PoolAction::add:
        return args.read_input_operand(command.input);
    case PoolAction::check:
        return read_check_part(args, command);
    case PoolAction::list:
        return read_list_options(args, command);
    case PoolAction::stats:
        return args.operands.empty() ? "" : "pool stats takes no operands";
    case PoolAction::remove:
        command.addresses = args.operands;
        command.from_file = args.value_or("file", "");
        command.remove_retired = args.has_flag("retired");
        if (command.addresses.empty() && command.from_file.empty() && !command.remove_retired)
            return "name the addresses to remove, --file FILE, or --retired";
        return {};
    }
    return {};
}

} // namespace

// The last character picks the unit (w is 7 days). With any other last character, the whole text
// is read as seconds: "2w" gives 2 × 7 × pool::day, and "90" gives 90. The 100-year bound applies
// to the number before it is multiplied by the unit.
std::optional<pool::Seconds> parse_duration(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    pool::Seconds unit = 1;
    switch (text.back()) {
    case 's':
        unit = 1;
        break;
    case 'm':
        unit = pool::minute;
        break;
    case 'h':
        unit = pool::hour;
        break;
    case 'd':
        unit = pool::day;
        break;
    case 'w':
        unit = 7 * pool::day;
        break;
    default:
        unit = 0;
    }
    // A unit of 0 marks a missing suffix: the text stays whole and is read as seconds.
    if (unit != 0)
        text.remove_suffix(1);
    else
        unit = 1;
    auto number = parse_number(text, 0, 100LL * 365 * pool::day);
    if (!number)
        return std::nullopt;
    return *number * unit;
}

// A first word of --help or -h asks for help without naming a command. After a command, --help
// counts only if parsing succeeded. read_action runs only when there is neither an error nor help,
// so --help never reports bad option values.
PoolWords read_pool_words(std::span<const std::string> args) {
    PoolWords words;
    if (args.empty()) {
        words.error = "name a pool command: add, check, list, stats or remove";
        return words;
    }
    if (args.front() == "--help" || args.front() == "-h") {
        words.help = true;
        return words;
    }
    auto action = action_named(args.front());
    if (!action) {
        constexpr std::string_view names[] = {"add", "check", "list", "stats", "remove"};
        words.error = "unknown pool command \"" + args.front() + "\"";
        // An empty view means nearest_name found no candidate, and then no hint is added.
        if (std::string_view near = nearest_name(args.front(), names); !near.empty())
            words.error += "; did you mean \"" + std::string(near) + "\"?";
        return words;
    }
    words.command.action = *action;
    const std::vector<OptionSpec> options = options_of(*action);
    ParsedArgs parsed = parse_args(args.subspan(1), options);
    words.error = parsed.error;
    words.help = words.error.empty() && parsed.has_flag("help");
    if (words.error.empty() && !words.help)
        words.error = read_action(parsed, words.command);
    return words;
}

// The option tables above alone decide what is accepted, so this text must be kept in step with
// them.
std::string pool_usage_text() {
    return R"(usage: kestrova-cli pool add [--db FILE] [FILE]
       kestrova-cli pool check [--db FILE] [--loop] [--retire-after TIME]
                               [check's probe options]
       kestrova-cli pool list [--db FILE] [filters] [--sort S] [-f F] [-o FILE]
       kestrova-cli pool stats [--db FILE]
       kestrova-cli pool remove [--db FILE] [--file FILE] [--retired] [ADDRESS ...]
Keeps a pool of proxies with every one's history, and checks each again when
it is due: steady proxies less often, flapping ones more often, dead ones
backing off, and rows failing for longer than --retire-after retired.
  --db FILE         the pool, an SQLite file (default
                    $XDG_DATA_HOME/kestrova/pool.sqlite3, else
                    ~/.local/share/kestrova/pool.sqlite3)
  -q, --quiet       no progress line and no summary line
  -h, --help        this text
pool add [FILE]: adds the addresses of FILE (or standard input) under check's
line rules (blanks trimmed, blank and # lines skipped, other lines that are no
address reported); an address already there (the same address and scheme) is
merged, and a retired one comes back, due at once.
pool check: checks the rows that are due, with check's options (-t, --threads,
--timeout, --probe-url, --marker, --no-direct-check, --protocol for bare
addresses, --judge, -v, --verbose); results are written as they arrive, a
batch at a time, each batch in one transaction.
  --loop            keep going: sleep until the next row is due (a minute at
                    most, so rows added meanwhile are seen), until SIGTERM or
                    Ctrl-C, which lets the probes out finish, gives the rows
                    not checked back and exits 0
  --retire-after T  retire a row failing for longer than T (default 7d); T is
                    a number with s, m, h, d or w
pool list: the rows, one per line, in check's formats with the pool's fields.
  --usable          only rows whose last check found them usable
  --protocol P      only rows that last worked with P (http, socks5, ...)
  --min-anonymity G only rows graded at least G: anonymous or elite
  --country CC      only rows whose exit is in country CC
  --min-uptime U    only rows usable in at least U of their last 20 checks (0.9)
  --max-latency MS  only rows whose median time is at most MS
  --seen-within T   only rows usable within the last T (1h, 2d)
  --retired         with the retired rows too
  --sort S          latency (median, fastest first), uptime (highest first),
                    last-seen (most recent first) or address (as added; default)
  --limit N         at most N rows
  -f, --format F    txt: usable addresses (with their scheme unless http);
                    tsv: check's columns, then checks, successes, uptime,
                    latency_median, latency_p95, first_seen, last_checked,
                    last_usable, next_due, retired; json: an array of objects
                    with those fields; jsonl: one such object a line
                    (default txt)
  --header          tsv: a first line naming the columns
  -o, --output FILE write there (default standard output)
pool stats: counts by last outcome and protocol, rows due now, retired.
pool remove: removes the ADDRESSes (as added: host:port, or with the scheme),
  --file FILE       the addresses of FILE (or - for standard input)
  --retired         every retired row
The pool's rows are leased while they are checked: one pool check at a time
works on an SQLite pool (a second one waits 3 s, then says so and exits 1),
and a killed checker's rows are checked by the next.
Example: kestrova-cli pool add list.txt && kestrova-cli pool check --protocol auto
         kestrova-cli pool list --usable --min-uptime 0.9 --sort latency
Exit codes: 0 done, 1 input, output or pool error, 2 wrong usage, 3 done but
some proxies untested, 130 (143, 129) pool check interrupted (not with --loop).
)";
}

} // namespace kestrova::cli
