// kestrova-cli check, end to end: the built program against simulated
// proxies on loopback addresses.
#include "cli_fixture.h"

#include <thread>

namespace kestrova::cli_test {
namespace {

class CheckCommand : public CliFixture {};

/// The json fields of the checks not asked for here.
const std::string no_newer_fields = ", \"integrity\": null, \"tls\": null, \"country\": null, "
                                    "\"asn\": null, \"as_org\": null, \"exit_differs\": null";

std::string json_line(const std::string& address, const std::string& outcome,
                      const std::string& protocol, int line, const std::string& reason = "null") {
    return "  {\"address\": \"" + address + "\", \"outcome\": \"" + outcome +
           "\", \"usable\": " + (outcome == "usable" ? "true" : "false") +
           ", \"milliseconds\": MS, \"protocol\": " + protocol +
           ", \"anonymity\": null, \"exit_address\": null, \"reason\": " + reason +
           ", \"line\": " + std::to_string(line) + no_newer_fields + "}";
}

// A good, a bad, a refused and another good proxy in every format.
TEST_F(CheckCommand, WritesEachFormatExactly) {
    const std::string good = add_good_proxy(), bad = add_bad_proxy(), refused = refused_address(),
                      fast = add_good_proxy();
    const std::string list =
        write_file("list.txt", good + "\n" + bad + "\n" + refused + "\n" + fast + "\n");
    struct Case {
        std::string format;
        std::string expected; ///< milliseconds masked as MS
    };
    const Case cases[] = {
        {"txt", good + "\n" + fast + "\n"},
        {"tsv", good + "\tusable\tMS\thttp\t\t\t\tMS\t\t\t\t\t\t\n" + bad +
                    "\tunusable\tMS\t\t\t\tno-marker\tMS\t\t\t\t\t\t\n" + refused +
                    "\tunusable\tMS\t\t\t\trefused\tMS\t\t\t\t\t\t\n" + fast +
                    "\tusable\tMS\thttp\t\t\t\tMS\t\t\t\t\t\t\n"},
        {"json", "[\n" + json_line(good, "usable", "\"http\"", 1) + ",\n" +
                     json_line(bad, "unusable", "null", 2, "\"no-marker\"") + ",\n" +
                     json_line(refused, "unusable", "null", 3, "\"refused\"") + ",\n" +
                     json_line(fast, "usable", "\"http\"", 4) + "\n]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        CliResult run = run_cli(check_args({"--format", c.format, list}));
        EXPECT_EQ(run.exit_code, 0) << run.err;
        const std::string figure_prefix = c.format == "json" ? "\"milliseconds\": " : "\t";
        EXPECT_EQ(mask_milliseconds(run.out, figure_prefix, 5000), c.expected);
        EXPECT_TRUE(std::regex_match(
            run.err, std::regex("4 of 4 checked: 2 usable, 2 unusable, [0-9]+\\.[0-9] s\n")))
            << run.err;
    }
}

TEST_F(CheckCommand, SortsByLatencyUsableFromTheFastestThenUnusable) {
    const std::string refused = refused_address(), slow = add_good_proxy(900ms),
                      quick = add_good_proxy(), middle = add_good_proxy(450ms),
                      bad = add_bad_proxy();
    const std::string list =
        write_file("list.txt", refused + "\n" + slow + "\n" + quick + "\n" + middle + "\n" + bad);
    CliResult run = run_cli(check_args({"--sort", "latency", "--format", "tsv", list}));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 5u) << run.out;
    std::vector<std::string> order;
    std::vector<long> times;
    for (const std::string& line : lines) {
        order.push_back(line.substr(0, line.find('\t')));
        std::size_t ms = line.find('\t', line.find('\t') + 1) + 1;
        times.push_back(std::stol(line.substr(ms, line.find('\t', ms) - ms)));
    }
    EXPECT_EQ(order, (std::vector<std::string>{quick, middle, slow, refused, bad}));
    EXPECT_LT(times[0], 400);
    EXPECT_GE(times[1], 450);
    EXPECT_GE(times[2], 900);
}

// Standard input under the list import rules: LF and CR LF, a UTF-8
// byte-order mark, UTF-16 with a byte-order mark, NUL padding at the end.
TEST_F(CheckCommand, ReadsStandardInputUnderTheImportRules) {
    const std::string first = add_good_proxy(), second = add_good_proxy();
    auto utf16le = [](const std::string& ascii) {
        std::string bytes = "\xFF\xFE";
        for (char c : ascii)
            bytes += std::string{c, '\0'};
        return bytes;
    };
    const std::string inputs[] = {
        first + "\r\n" + second + "\n",
        "\xEF\xBB\xBF" + first + "\n" + second,
        utf16le(first + "\r\n" + second + "\r\n"),
        first + "\n" + second + "\n" + std::string(3, '\0'),
    };
    for (const std::string& input : inputs) {
        CliResult run = run_cli(check_args({"--format", "tsv"}), input);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(mask_milliseconds(run.out, "\t", 5000),
                  first + "\tusable\tMS\thttp\t\t\t\tMS\t\t\t\t\t\t\n" + second +
                      "\tusable\tMS\thttp\t\t\t\tMS\t\t\t\t\t\t\n");
    }
    CliResult dash = run_cli(check_args({"-"}), first + "\n");
    EXPECT_EQ(dash.out, first + "\n");
}

// Blank lines are left out, with one line saying so; the rest is checked.
TEST_F(CheckCommand, SkipsBlankLinesAndSaysSo) {
    const std::string good = add_good_proxy();
    CliResult run = run_cli(check_args({"--quiet"}), "\n" + good + "\n  \n\t\n");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, good + "\n");
    EXPECT_EQ(run.err, "kestrova-cli check: skipped 3 blank lines (the first is line 1)\n");
}

/// tsv lines with the milliseconds of probed rows masked as MS.
std::string mask_tsv_milliseconds(const std::string& tsv) {
    std::string masked;
    for (const std::string& line : lines_of(tsv)) {
        std::vector<std::string> fields = tsv_fields(line);
        if (fields.size() > 2 && fields[1] != "invalid")
            fields[2] = "MS";
        for (std::size_t i = 0; i < fields.size(); ++i)
            masked.append(i == 0 ? "" : "\t").append(fields[i]);
        masked += "\n";
    }
    return masked;
}

// Every line is an address or is rejected: comments and blank lines are
// skipped, blanks around an address trimmed, and any other line is written
// as invalid with its reason and line, never probed and never in txt.
TEST_F(CheckCommand, WritesLinesThatAreNoAddressesAsInvalid) {
    const std::string good = add_good_proxy(), commented = add_good_proxy();
    const std::string list = write_file("list.txt", "# checked daily\n"
                                                    "127.0.0.9\n"
                                                    "\n"
                                                    " \t" +
                                                        good +
                                                        " \t\r\n"
                                                        "  # " +
                                                        commented + "\n" + "ftp://" + good +
                                                        "\n"
                                                        "127.0.0.1:99999\n");
    const std::string skipped = "kestrova-cli check: skipped 1 blank line (the first is line 3)\n";
    const std::string invalid_rows = "127.0.0.9\tinvalid\t0\t\t\t\tmissing-port\t2\t\t\t\t\t\t\n"
                                     "ftp://" +
                                     good +
                                     "\tinvalid\t0\t\t\t\tunknown-scheme\t6\t\t\t\t\t\t\n"
                                     "127.0.0.1:99999\tinvalid\t0\t\t\t\tbad-port\t7\t\t\t\t\t\t\n";
    const std::string usable_row = good + "\tusable\tMS\thttp\t\t\t\t4\t\t\t\t\t\t\n";

    CliResult tsv = run_cli(check_args({"--format", "tsv", "--quiet", list}));
    EXPECT_EQ(tsv.exit_code, 0) << tsv.err;
    EXPECT_EQ(mask_tsv_milliseconds(tsv.out), invalid_rows.substr(0, invalid_rows.find('\n') + 1) +
                                                  usable_row +
                                                  invalid_rows.substr(invalid_rows.find('\n') + 1));
    EXPECT_EQ(tsv.err, skipped + "kestrova-cli check: 3 lines are not proxy addresses (lines 2, "
                                 "6, 7); written as invalid\n");
    EXPECT_EQ(contacted(), std::set<std::string>{good});

    CliResult latency = run_cli(check_args({"--format", "tsv", "--sort", "latency", list}));
    EXPECT_EQ(latency.exit_code, 0) << latency.err;
    EXPECT_EQ(mask_tsv_milliseconds(latency.out), usable_row + invalid_rows);
    EXPECT_NE(latency.err.find("1 of 1 checked: 1 usable, 0 unusable"), std::string::npos)
        << latency.err;

    CliResult json = run_cli(check_args({"--format", "json", "--quiet", list}));
    EXPECT_EQ(json.exit_code, 0) << json.err;
    auto invalid_json = [](const std::string& address, const std::string& reason, int line) {
        return "  {\"address\": \"" + address +
               "\", \"outcome\": \"invalid\", \"usable\": false, \"milliseconds\": MS, "
               "\"protocol\": null, \"anonymity\": null, \"exit_address\": null, \"reason\": \"" +
               reason + "\", \"line\": " + std::to_string(line) + no_newer_fields + "}";
    };
    EXPECT_EQ(mask_milliseconds(json.out, "\"milliseconds\": ", 5000),
              "[\n" + invalid_json("127.0.0.9", "missing-port", 2) + ",\n" +
                  json_line(good, "usable", "\"http\"", 4) + ",\n" +
                  invalid_json("ftp://" + good, "unknown-scheme", 6) + ",\n" +
                  invalid_json("127.0.0.1:99999", "bad-port", 7) + "\n]\n");

    CliResult txt = run_cli(check_args({"--quiet", list}));
    EXPECT_EQ(txt.exit_code, 0) << txt.err;
    EXPECT_EQ(txt.out, good + "\n");
    EXPECT_EQ(txt.err, skipped + "kestrova-cli check: 3 lines are not proxy addresses (lines 2, "
                                 "6, 7); skipped\n");

    // Streamed, the invalid rows are known at once and come first.
    CliResult streamed = run_cli(check_args({"--format", "tsv", "--stream", "--quiet", list}));
    EXPECT_EQ(streamed.exit_code, 0) << streamed.err;
    EXPECT_EQ(mask_tsv_milliseconds(streamed.out), invalid_rows + usable_row);
    EXPECT_EQ(contacted(), std::set<std::string>{good});
}

// A list of nothing but lines that are no addresses has nothing to check.
TEST_F(CheckCommand, AListWithoutAnAddressIsAnInputError) {
    CliResult run = run_cli(check_args({"--format", "tsv"}), "# list\n1.2.3.4\nx y\n");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "kestrova-cli check: standard input: no addresses; 2 lines are not proxy "
                       "addresses (lines 2, 3)\n");
}

TEST_F(CheckCommand, WritesTheOutputFileAndHonoursThreadsAndMarker) {
    const std::string other_marker = add_proxy(Reply::text("<p>Kestrova probe 探针</p>"));
    const std::string standard = add_good_proxy();
    const std::string output = write_file("out.json", "old content that must go");
    // The probe page itself lacks this marker: only the proxies can say.
    CliResult run =
        run_cli(check_args({"--marker", "探针", "--threads", "1", "--timeout", "900", "--output",
                            output, "--format", "json", "--quiet", "--no-direct-check", "-"}),
                other_marker + "\n" + standard + "\n");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(mask_milliseconds(read_file(output), "\"milliseconds\": ", 5000),
              "[\n" + json_line(other_marker, "usable", "\"http\"", 1) + ",\n" +
                  json_line(standard, "unusable", "null", 2, "\"no-marker\"") + "\n]\n");
}

// The first Ctrl-C stops launching, waits for the probes out and writes
// every result; the proxies never contacted are left out.
TEST_F(CheckCommand, FirstInterruptKeepsEveryResultCheckedSoFar) {
    std::vector<std::string> fast, slow;
    for (int i = 0; i < 3; ++i)
        fast.push_back(add_good_proxy());
    for (int i = 0; i < 12; ++i)
        slow.push_back(add_good_proxy(1500ms));
    std::string input;
    for (const auto* group : {&fast, &slow})
        for (const std::string& address : *group)
            input += address + "\n";
    CliProcess process(check_args({"--threads", "3", "--timeout", "10000", "--format", "tsv"}),
                       input);
    auto slow_ones_out = [&] {
        std::set<std::string> seen = contacted();
        return std::count_if(slow.begin(), slow.end(),
                             [&](const std::string& a) { return seen.contains(a); });
    };
    for (int i = 0; i < 200 && slow_ones_out() < 3; ++i)
        process.still_running_after(50ms);
    ASSERT_EQ(slow_ones_out(), 3);
    process.send_interrupt();
    CliResult run = process.finish(15s);

    EXPECT_EQ(run.exit_code, 130);
    std::set<std::string> written;
    for (const std::string& line : lines_of(run.out)) {
        EXPECT_NE(line.find("\tusable\t"), std::string::npos) << line;
        written.insert(line.substr(0, line.find('\t')));
    }
    EXPECT_EQ(written, contacted());
    EXPECT_EQ(written.size(), 6u);
    EXPECT_TRUE(run.err.find("\ninterrupted: 6 of 15 checked: 6 usable, 0 unusable, ") !=
                std::string::npos)
        << run.err;
}

// The second Ctrl-C ends at once, with the results known until then.
TEST_F(CheckCommand, SecondInterruptEndsAtOnceWithWhatIsKnown) {
    const std::string good = add_good_proxy(), other = add_good_proxy();
    std::vector<std::string> hanging = {add_hanging_proxy(), add_hanging_proxy()};
    CliProcess process(check_args({"--threads", "4", "--timeout", "30000"}),
                       good + "\n" + hanging[0] + "\n" + other + "\n" + hanging[1] + "\n");
    for (int i = 0; i < 200 && contacted().size() < 4; ++i)
        process.still_running_after(50ms);
    ASSERT_EQ(contacted().size(), 4u);
    process.still_running_after(300ms); // the two good ones report
    process.send_interrupt();
    EXPECT_TRUE(process.still_running_after(500ms)) << "the first waits for the probes out";
    process.send_interrupt();
    const auto second = std::chrono::steady_clock::now();
    CliResult run = process.finish(10s);
    EXPECT_LT(std::chrono::steady_clock::now() - second, 2s);
    EXPECT_EQ(run.exit_code, 130);
    EXPECT_EQ(run.out, good + "\n" + other + "\n");
    EXPECT_TRUE(run.err.find("\ninterrupted: 2 of 4 checked: 2 usable, 0 unusable, ") !=
                std::string::npos)
        << run.err;
}

// --stream writes each result as it arrives: the good proxy's line is out
// while a hanging one still holds the run.
TEST_F(CheckCommand, StreamWritesEachResultAsItArrives) {
    const std::string good = add_good_proxy(), hanging = add_hanging_proxy();
    CliProcess process(
        check_args({"--stream", "--format", "jsonl", "--timeout", "3000", "--quiet", "-"}),
        hanging + "\n" + good + "\n");
    for (int i = 0; i < 200 && process.output_so_far().empty(); ++i)
        ASSERT_TRUE(process.still_running_after(50ms)) << "ended before its hanging proxy";
    EXPECT_EQ(mask_milliseconds(process.output_so_far(), "\"milliseconds\": ", 5000),
              json_line(good, "usable", "\"http\"", 2).substr(2) + "\n");
    process.send_interrupt();
    CliResult run = process.finish(30s);
    EXPECT_EQ(run.exit_code, 130);
}

// Streamed or not, each format writes the same text.
TEST_F(CheckCommand, StreamedFormatsMatchTheWholeOutput) {
    const std::string good = add_good_proxy(), bad = add_bad_proxy();
    const std::string list = write_file("list.txt", good + "\n" + bad + "\n");
    for (const char* format : {"txt", "tsv", "json", "jsonl"}) {
        SCOPED_TRACE(format);
        CliResult whole = run_cli(check_args({"--threads", "1", "--format", format, list}));
        CliResult streamed =
            run_cli(check_args({"--threads", "1", "--stream", "--format", format, list}));
        EXPECT_EQ(streamed.exit_code, 0) << streamed.err;
        EXPECT_EQ(
            mask_milliseconds(streamed.out, format[0] == 'j' ? "\"milliseconds\": " : "\t", 5000),
            mask_milliseconds(whole.out, format[0] == 'j' ? "\"milliseconds\": " : "\t", 5000));
    }
    CliResult wrong = run_cli(check_args({"--stream", "--sort", "latency", list}));
    EXPECT_EQ(wrong.exit_code, 2);
    EXPECT_NE(wrong.err.find("cannot go with --stream"), std::string::npos) << wrong.err;
}

// On a terminal standard error carries a redrawn progress line, then the
// summary on a line of its own.
TEST_F(CheckCommand, DrawsProgressOnlyOnATerminal) {
    std::string input;
    for (int i = 0; i < 4; ++i)
        input += add_good_proxy(500ms) + "\n";
    CliProcess on_terminal(check_args({"--threads", "1"}), input, true);
    CliResult run = on_terminal.finish(20s);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.err.find("\r[######------------------]  1/4  usable 1  "), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("/s  left 0:0"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("\r\x1b[K4 of 4 checked: 4 usable, 0 unusable, "), std::string::npos)
        << run.err;

    CliProcess quiet(check_args({"--threads", "4", "--quiet"}), input, true);
    EXPECT_EQ(quiet.finish(20s).err, "");
}

} // namespace
} // namespace kestrova::cli_test
