/*
 * Lists the options that check accepts and turns a parsed command line into a CheckCommand.
 * read_check_words parses the words against check_options and stops at a parse error or --help.
 * Otherwise it runs read_options, which reads and checks each value in turn, and then reads the
 * input operand. Every step reports a usage error as its text, with empty meaning success, and the
 * first error ends the reading. check_usage_text builds the help, whose defaults match those
 * passed to value_or here.
 */
#include "cli/check_options.h"

#include "cli/command_line.h"
#include "cli/geo_fields.h"
#include "http/url_check.h"
#include "verify/engine.h"

#include <cstdint>

namespace kestrova::cli {

namespace {

/// More probes at once than this would only exhaust threads and sockets.
constexpr std::int64_t max_threads = 10'000;
/// A day; the engine turns milliseconds into whole seconds per phase.
constexpr std::int64_t max_timeout_ms = 86'400'000;

// Entries marked true are options read below with value_or or values_of. Entries marked false are
// read with has_flag. Some entries also give a single-letter short form.
constexpr OptionSpec check_options[] = {
    {"threads", true, 't'},
    {"timeout", true},
    {"probe-url", true},
    {"marker", true},
    {"format", true, 'f'},
    {"sort", true},
    {"output", true, 'o'},
    {"quiet", false, 'q'},
    {"verbose", false, 'v'},
    {"help", false, 'h'},
    {"stream", false},
    {"judge", true},
    {"min-anonymity", true},
    {"protocol", true},
    {"no-direct-check", false},
    {"remaining", true},
    {"header", false},
    {"integrity", false},
    {"allow-modified", false},
    {"allow-intercepted", false},
    {"geoip", true},
    {"country", true},
};

// --geoip FILE (repeatable) and --country CC[,CC...]; a usage error's text.
std::string read_geo_options(const ParsedArgs& args, CheckCommand& command) {
    // Every --geoip given is kept, in order; any one of them given as an empty name is an error.
    command.geoip_files = args.values_of("geoip");
    for (const std::string& file : command.geoip_files)
        if (file.empty())
            return "--geoip needs a file name";
    // Without --country the geo reading ends here with success, whether or not --geoip was given.
    if (!args.values.contains("country"))
        return {};
    if (command.geoip_files.empty())
        return "--country needs --geoip";
    // On failure the raw --country text is quoted back in the message, so "DE;FR" is shown as
    // given.
    auto countries = parse_country_codes(args.value_or("country", ""));
    if (!countries)
        return "--country takes ISO country codes of two letters, separated by commas "
               "(DE,FR), not \"" +
               args.value_or("country", "") + "\"";
    command.countries = std::move(*countries);
    return {};
}

// The options as settings; the text of a usage error when they are wrong.
std::string read_options(const ParsedArgs& args, CheckCommand& command) {
    // The default "30" goes through the same range check as a value given by the user. "0",
    // "10001" and text that is not a number all yield the --threads error.
    auto threads = parse_number(args.value_or("threads", "30"), 1, max_threads);
    if (!threads)
        return "--threads takes a whole number from 1 to 10000, not \"" +
               args.value_or("threads", "") + "\"";
    // The default is 2000 milliseconds. The upper bound of 86,400,000 is one day, and "0" is
    // refused.
    auto timeout = parse_number(args.value_or("timeout", "2000"), 1, max_timeout_ms);
    if (!timeout)
        return "--timeout takes a whole number of milliseconds from 1 to 86400000, not \"" +
               args.value_or("timeout", "") + "\"";
    command.settings.threads = *threads;
    command.settings.timeout_ms = *timeout;
    // The probe page, default or given, is checked with url_problem. A URL that does not parse
    // stops the check before any probe, with the parser's reason appended.
    command.settings.probe_url = args.value_or("probe-url", verify::probe_url);
    if (std::string problem = http::url_problem(command.settings.probe_url); !problem.empty())
        return "--probe-url \"" + command.settings.probe_url + "\" does not parse: " + problem;
    // The direct fetch of the probe page is on by default; only --no-direct-check turns it off.
    command.settings.direct_check = !args.has_flag("no-direct-check");
    command.settings.allow_intercepted = args.has_flag("allow-intercepted");
    // The default marker comes from verify. Only an explicit empty --marker can reach the empty
    // test, and it is refused because any page would contain it.
    command.settings.marker_utf8 = args.value_or("marker", verify::probe_marker_utf8);
    if (command.settings.marker_utf8.empty())
        return "--marker must not be empty";
    // Bare host:port lines default to http. Here "auto" is allowed, though is_known_scheme in
    // address_form.cpp refuses it as an address scheme.
    auto protocol = verify::proxy_protocol_named(args.value_or("protocol", "http"));
    if (!protocol)
        return "--protocol takes http, https, socks4, socks4a, socks5, socks5h or auto";
    command.settings.protocol = *protocol;
    // Format and sort are both checked before either is stored, so a wrong --sort leaves the
    // command's format unset as well.
    auto format = output_format_named(args.value_or("format", "txt"));
    if (!format)
        return "--format takes txt, tsv, json or jsonl";
    auto sort = sort_order_named(args.value_or("sort", "input"));
    if (!sort)
        return "--sort takes input or latency";
    command.format = *format;
    command.sort = *sort;
    // "-" stands for standard output; run_settings in check_command.cpp watches STDOUT_FILENO when
    // output is "-".
    command.output = args.value_or("output", "-");
    command.remaining = args.value_or("remaining", "");
    // contains tells an explicit empty "--remaining ''" from no --remaining at all. The first is
    // an error; the second leaves remaining empty, meaning no such file.
    if (args.values.contains("remaining") && command.remaining.empty())
        return "--remaining needs a file name";
    command.quiet = args.has_flag("quiet");
    command.stream = args.has_flag("stream");
    command.verbose = args.has_flag("verbose");
    command.header = args.has_flag("header");
    // --header is only valid with tsv, because the header text is tsv's column line.
    if (command.header && command.format != OutputFormat::tsv)
        return "--header names tsv's columns: it goes with --format tsv";
    command.settings.judge_url = args.value_or("judge", "");
    // An empty judge URL means no grading, and learn_own_address in check_command.cpp then returns
    // at once. Only a non-empty URL is parsed.
    if (!command.settings.judge_url.empty())
        if (std::string problem = http::url_problem(command.settings.judge_url); !problem.empty())
            return "--judge \"" + command.settings.judge_url + "\" does not parse: " + problem;
    command.min_anonymity = args.value_or("min-anonymity", "");
    // Only the two grades above transparent are accepted, and either one needs --judge to produce
    // grades.
    if (!command.min_anonymity.empty() && command.min_anonymity != "anonymous" &&
        command.min_anonymity != "elite")
        return "--min-anonymity takes anonymous or elite";
    if (!command.min_anonymity.empty() && command.settings.judge_url.empty())
        return "--min-anonymity needs --judge";
    command.settings.integrity = args.has_flag("integrity");
    command.settings.allow_modified = args.has_flag("allow-modified");
    // --allow-modified changes how --integrity verdicts count, so it is refused alone.
    if (command.settings.allow_modified && !command.settings.integrity)
        return "--allow-modified keeps modified pages usable: it goes with --integrity";
    // A latency sort needs every result before writing, while --stream writes each result as it
    // arrives, so the pair is refused.
    if (command.stream && command.sort == SortOrder::latency)
        return "--sort latency needs every result first: it cannot go with --stream";
    // The geo options are read last; their error text, or empty, is the result.
    return read_geo_options(args, command);
}

} // namespace

// A view over the static table, valid for the whole run.
std::span<const OptionSpec> check_option_specs() {
    return check_options;
}

std::string read_check_options(const ParsedArgs& args, CheckCommand& command) {
    return read_options(args, command);
}

// A parse error from parse_args is kept, and help is then not honoured. With help set, the options
// are not checked, so "--help --threads 0" still prints the help. The input operand is read only
// after every option has passed.
CheckWords read_check_words(std::span<const std::string> args) {
    CheckWords words;
    ParsedArgs parsed = parse_args(args, check_options);
    words.error = parsed.error;
    words.help = words.error.empty() && parsed.has_flag("help");
    if (words.error.empty() && !words.help)
        words.error = read_options(parsed, words.command);
    if (words.error.empty() && !words.help)
        words.error = parsed.read_input_operand(words.command.input);
    return words;
}

std::string check_usage_text() {
    // The help is three raw strings joined around probe_url and the default marker, so those two
    // defaults are shown as the code has them. The other defaults written here (30, 2000, http,
    // txt, input) must be kept in step with the value_or calls in read_options.
    return std::string(R"(usage: kestrova-cli check [options] [FILE]
Verifies the proxy addresses in FILE (or standard input), one per line:
host:port or scheme://[user:password@]host:port, blanks around them trimmed.
Blank lines and lines starting with # are skipped; any other line is not
probed but written as "invalid", with what is wrong as the reason. Every
address is checked where it stands, an address given twice twice. The input
is read whole first (1 GiB at most), or with --stream while the run goes.
  -t, --threads N   probes at once, 1 to 10000 (default 30)
  --timeout MS      time-out in milliseconds, as in the time-out box (default 2000)
  --probe-url URL   page fetched through each proxy (default )") +
           verify::probe_url + ")\n  --marker TEXT     text the page must contain (default " +
           verify::probe_marker_utf8 + R"()
  --no-direct-check take every failure as the proxy's: for a probe page that
                    only proxies can reach (by default the page is fetched
                    directly before and during the run, and failures while it
                    does not answer are tried again, or end untested)
  --allow-intercepted
                    an https:// probe page is fetched directly first to learn
                    its certificate; a proxy whose tunnel shows another one
                    decrypts the traffic itself: tls "intercepted", unusable
                    with reason tls-intercepted and the issuer it showed. This
                    keeps such proxies usable, still flagged (tls "genuine"
                    when the certificate is the page's own)
  --protocol P      how to speak to a bare host:port: http, https, socks4,
                    socks4a, socks5, socks5h, or auto (find which of http,
                    socks5 and socks4 works); an address with a scheme
                    (socks5://host:port) keeps it (default http)
  -f, --format F    txt: usable addresses (with their scheme unless http);
                    tsv: address, usable|unusable|untested|invalid, ms,
                    protocol, anonymity, exit address, reason, input line,
                    integrity, tls, country, asn, as_org, exit_differs (empty
                    when not asked for or not known); json: an array of
                    objects with those fields; jsonl: one such object a line
                    (default txt)
  --header          tsv: a first line naming the columns (address, outcome,
                    milliseconds, protocol, anonymity, exit_address, reason,
                    line, integrity, tls, country, asn, as_org, exit_differs)
  --sort S          input, or latency: usable from the fastest, then unusable,
                    then invalid (default input)
  -o, --output FILE write the results there (default standard output)
  --remaining FILE  write the addresses never checked there, one per line,
                    when the run ends (empty after a whole run); with --stream
                    then every line not read yet follows, as it stands
  --stream          write each result as it arrives, a line at a time, in the
                    order they finish (not with --sort latency); the input is
                    read a little ahead of the probes, so a list of any length
                    costs the same memory, and invalid lines are written as
                    they are met
  --judge URL       grade each usable proxy through one more request to a judge
                    page that echoes what it received (kestrova-cli judge serves
                    one): transparent (this machine's address shows), anonymous
                    (a header reveals a proxy) or elite; also the exit address
  --min-anonymity G with --judge, txt keeps only proxies at least G: anonymous
                    or elite
  --integrity       compare the whole page each proxy returns with the page
                    fetched directly (twice before the run: a page that
                    changes by itself stops the check): integrity is intact
                    or modified; a modified page is unusable, its reason says
                    what changed (kestrova-cli judge serves a static page at
                    /static)
  --allow-modified  with --integrity, a modified page stays usable (flagged in
                    integrity and reason)
  --geoip FILE      a MaxMind DB file (.mmdb: GeoLite2 or DB-IP Lite country,
                    city or ASN database), read before the run; give one for
                    the country and one for the network. Fills country, asn
                    and as_org for the exit address the judge saw, else for
                    the proxy's own address when it is an IP address (host
                    names are not resolved). exit_differs (with --judge) says
                    whether the judge saw another address than the proxy's
  --country CC[,CC...] with --geoip, txt keeps only proxies whose exit is in
                    one of these countries (ISO codes: DE,FR)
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
holds the addresses never checked, for a second run (streamed from a pipe,
the rest of the input is kept until it ends or one more signal comes). An
output FILE is written
beside its target and replaces it only at the end, and only when there is a
result to write: an error before the first result leaves it as it was. When
nothing reads standard output any more (| head), the run ends at once, exit 1.
Example: kestrova-cli check --protocol auto --format tsv list.txt
Exit codes: 0 done, 1 input or output error, 2 wrong usage, 3 done but some
proxies untested, 130 (143, 129) interrupted.
)";
}

} // namespace kestrova::cli
