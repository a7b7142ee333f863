// The pure parts of kestrova-cli: reading a list, the result formats, the
// option parser and the progress texts.
#include "cli/check_results.h"
#include "cli/command_line.h"
#include "cli/input_list.h"
#include "cli/progress.h"
#include "text/codepage.h"

#include <gtest/gtest.h>

namespace kestrova::cli {
namespace {

using Addresses = std::vector<std::string>;

// Encodes ASCII text as big-endian UTF-16 after the byte order mark FE FF: each character becomes
// a zero byte followed by itself, so only ASCII input comes out right.
std::string utf16be(const std::string& ascii) {
    std::string bytes = "\xFE\xFF";
    for (char c : ascii)
        bytes += std::string{'\0', c};
    return bytes;
}

// Lines split at LF with an optional CR before it, and a last line without LF still counts; a
// UTF-8 byte order mark is dropped, UTF-16 with a byte order mark is decoded, NULs only at the
// very end are tolerated, and lines are kept untrimmed.
TEST(AddressesFromBytes, FollowTheImportRules) {
    struct Case {
        std::string bytes;
        Addresses addresses;
        std::size_t blank_lines;
    };
    // In the fifth case the empty first line and the tab-only line are the two blank ones, while "
    // a:1 " keeps its spaces and the high bytes pass unchanged.
    const Case cases[] = {
        {"a:1\r\nb:2\nc:3", {"a:1", "b:2", "c:3"}, 0},
        {"\xEF\xBB\xBF"
         "a:1\n",
         {"a:1"},
         0},
        {utf16be("a:1\nb"), {"a:1", "b"}, 0},
        {std::string("a:1\n\0\0", 6), {"a:1"}, 0},
        {"\n a:1 \n\t\n\xA1\xA1\n", {" a:1 ", "\xA1\xA1"}, 2},
        // A lead byte takes the next byte with it, even a CR.
        {"\xB0\r\nx", {"\xB0\r", "x"}, 0},
    };
    for (const Case& c : cases) {
        AddressList list = addresses_from_bytes(c.bytes);
        EXPECT_EQ(list.problem, "");
        EXPECT_EQ(list.addresses, c.addresses);
        EXPECT_EQ(list.blank_lines, c.blank_lines);
    }
}

// Any problem leaves the address list empty, so nothing half-read is checked.
TEST(AddressesFromBytes, RefuseBinaryAndEmptyInput) {
    struct Case {
        std::string bytes;
        std::string problem;
    };
    const Case cases[] = {
        {"", "no addresses"},
        {"\r\n \n", "no addresses, only blank lines"},
        {std::string("a:1\n\0b", 6), "binary data, not text (NUL byte at offset 4)"},
        {"a:1\nb\x07:2\n", "binary data, not text (byte 0x07 on line 2)"},
        {"a:1\rb:2\n", "binary data, not text (byte 0x0D on line 1)"},
        {"\x7F"
         "ELF",
         "binary data, not text (byte 0x7F on line 1)"},
    };
    for (const Case& c : cases) {
        AddressList list = addresses_from_bytes(c.bytes);
        EXPECT_EQ(list.problem, c.problem);
        EXPECT_TRUE(list.addresses.empty());
    }
}

/// The json fields of the checks not asked for here.
const std::string no_newer_fields = ", \"integrity\": null, \"tls\": null, \"country\": null, "
                                    "\"asn\": null, \"as_org\": null, \"exit_differs\": null";

// txt lists only usable rows; tsv escapes backslash and tab but leaves the quote, json escapes
// quote, backslash and tab, and the address given in GBK comes out as UTF-8 in every format.
TEST(FormatResults, WritesUtf8AndEscapesWhatEachFormatCannotHold) {
    // Fields in order: address, outcome, milliseconds, protocol, anonymity, exit address, reason;
    // the third row's reason fills tsv column seven.
    const std::vector<CheckResult> results = {
        {text::gbk("代理") + ":80", ProbeOutcome::usable, 12, "http"},
        {"a\"b\\c\td", ProbeOutcome::unusable, 0},
        {"10.0.0.1:3128", ProbeOutcome::untested, 3, "", "", "", "no file descriptor"},
    };
    EXPECT_EQ(format_results(results, OutputFormat::txt), "代理:80\n");
    // Each tsv row has fourteen fields, so thirteen tabs, empty fields included.
    EXPECT_EQ(format_results(results, OutputFormat::tsv),
              "代理:80\tusable\t12\thttp\t\t\t\t\t\t\t\t\t\t\n"
              "a\"b\\\\c\\td\tunusable\t0\t\t\t\t\t\t\t\t\t\t\t\n"
              "10.0.0.1:3128\tuntested\t3\t\t\t\tno file descriptor\t\t\t\t\t\t\t\n");
    // An empty protocol or reason is written as null, not as an empty string.
    EXPECT_EQ(
        format_results(results, OutputFormat::json),
        "[\n  {\"address\": \"代理:80\", \"outcome\": \"usable\", \"usable\": true, "
        "\"milliseconds\": 12, \"protocol\": \"http\", \"anonymity\": null, "
        "\"exit_address\": null, \"reason\": null, \"line\": null" +
            no_newer_fields +
            "},\n"
            "  {\"address\": \"a\\\"b\\\\c\\td\", \"outcome\": \"unusable\", \"usable\": false, "
            "\"milliseconds\": 0, \"protocol\": null, \"anonymity\": null, "
            "\"exit_address\": null, \"reason\": null, \"line\": null" +
            no_newer_fields +
            "},\n"
            "  {\"address\": \"10.0.0.1:3128\", \"outcome\": \"untested\", \"usable\": false, "
            "\"milliseconds\": 3, \"protocol\": null, \"anonymity\": null, "
            "\"exit_address\": null, \"reason\": \"no file descriptor\", \"line\": null" +
            no_newer_fields + "}\n]\n");
    // No results still make a valid json array.
    EXPECT_EQ(format_results({}, OutputFormat::json), "[]\n");
    EXPECT_EQ(json_string("\x01\n\r/"), "\"\\u0001\\n\\r/\"");
}

// The trust and location fields survive the packed table, in each format,
// also for names beyond what a book holds (they then stay with their row).
TEST(FormatResults, IntegrityTlsAndLocationFieldsComeThroughThePackedTable) {
    CheckResult checked{"1.2.3.4:80", ProbeOutcome::usable, 12, "http", "elite", "5.6.7.8"};
    checked.integrity = "modified";
    checked.tls = "intercepted";
    checked.country = "ZZ";
    checked.asn = 4200000001;
    checked.as_org = "Réseau\tExemple";
    checked.exit_differs = true;
    ResultTable table(300);
    for (std::size_t row = 0; row < 300; ++row) { // 300 countries: past a byte's names
        CheckResult other = checked;
        other.country = "C" + std::to_string(row);
        // Even rows get true, so row 298 reads back true and row 299 false.
        other.exit_differs = row % 2 == 0;
        table.put(row, other);
    }
    // A second put on row 7 replaces its earlier values, so every field read back is checked's
    // own.
    table.put(7, checked);
    CheckResult back = table.get(7, checked.address);
    EXPECT_EQ(back.integrity, "modified");
    EXPECT_EQ(back.tls, "intercepted");
    EXPECT_EQ(back.country, "ZZ");
    // 4200000001 is above the signed 32-bit maximum of 2147483647, so the table must keep numbers
    // beyond that range.
    EXPECT_EQ(back.asn, 4200000001u);
    EXPECT_EQ(back.as_org, "Réseau\tExemple");
    EXPECT_EQ(back.exit_differs, std::optional<bool>(true));
    EXPECT_EQ(table.get(299, "x").country, "C299");
    EXPECT_EQ(table.get(298, "x").exit_differs, std::optional<bool>(true));
    EXPECT_EQ(table.get(299, "x").exit_differs, std::optional<bool>(false));
    // exit_differs true is written yes in tsv; reason and line stay empty, and the tab inside
    // as_org is escaped.
    EXPECT_EQ(format_results({back}, OutputFormat::tsv),
              "1.2.3.4:80\tusable\t12\thttp\telite\t5.6.7.8\t\t\tmodified\tintercepted\tZZ\t"
              "4200000001\tRéseau\\tExemple\tyes\n");
    EXPECT_EQ(format_results({back}, OutputFormat::jsonl),
              "{\"address\": \"1.2.3.4:80\", \"outcome\": \"usable\", \"usable\": true, "
              "\"milliseconds\": 12, \"protocol\": \"http\", \"anonymity\": \"elite\", "
              "\"exit_address\": \"5.6.7.8\", \"reason\": null, \"line\": null, "
              "\"integrity\": \"modified\", \"tls\": \"intercepted\", \"country\": \"ZZ\", "
              "\"asn\": 4200000001, \"as_org\": \"Réseau\\tExemple\", \"exit_differs\": true}\n");
    // The header names the same fourteen columns in the order the rows use.
    EXPECT_EQ(tsv_header(), "address\toutcome\tmilliseconds\tprotocol\tanonymity\texit_address\t"
                            "reason\tline\tintegrity\ttls\tcountry\tasn\tas_org\texit_differs\n");
}

// txt feeds back into check: a bare address gets the scheme that worked
// unless it is plain HTTP; one that has a scheme keeps its own.
TEST(FormatResults, TxtWritesTheSchemeThatWorked) {
    const std::vector<CheckResult> results = {
        {"1.2.3.4:80", ProbeOutcome::usable, 1, "http"},
        {"1.2.3.4:1080", ProbeOutcome::usable, 1, "socks5"},
        {"SOCKS4://1.2.3.4:1081", ProbeOutcome::usable, 1, "socks4"},
        {"1.2.3.4:443", ProbeOutcome::usable, 1, "https"},
        {"1.2.3.4:1082", ProbeOutcome::unusable, 1, ""},
    };
    EXPECT_EQ(format_results(results, OutputFormat::txt),
              "1.2.3.4:80\nsocks5://1.2.3.4:1080\nSOCKS4://1.2.3.4:1081\nhttps://1.2.3.4:443\n");
}

// An invalid row says so in every format with its reason and line, and
// never reaches txt; the line closes each tsv line and json object.
TEST(FormatResults, InvalidRowsCarryTheirReasonAndLine) {
    // A line number is set so the usable row shows a filled line column among the invalid ones.
    CheckResult usable{"1.2.3.4:80", ProbeOutcome::usable, 12, "http"};
    usable.line = 3;
    // invalid_result takes the address, the reason and the line it came from; its milliseconds are
    // 0.
    const std::vector<CheckResult> results = {invalid_result(text::gbk("代理"), "missing-port", 1),
                                              usable, invalid_result("a\tb:1", "bad-host", 12)};
    EXPECT_EQ(format_results(results, OutputFormat::txt), "1.2.3.4:80\n");
    EXPECT_EQ(format_results(results, OutputFormat::tsv),
              "代理\tinvalid\t0\t\t\t\tmissing-port\t1\t\t\t\t\t\t\n"
              "1.2.3.4:80\tusable\t12\thttp\t\t\t\t3\t\t\t\t\t\t\n"
              "a\\tb:1\tinvalid\t0\t\t\t\tbad-host\t12\t\t\t\t\t\t\n");
    EXPECT_EQ(format_results({results[0]}, OutputFormat::jsonl),
              "{\"address\": \"代理\", \"outcome\": \"invalid\", \"usable\": false, "
              "\"milliseconds\": 0, \"protocol\": null, \"anonymity\": null, "
              "\"exit_address\": null, \"reason\": \"missing-port\", \"line\": 1" +
                  no_newer_fields + "}\n");
}

TEST(SortResults, LatencyPutsUsableFromTheFastestFirstThenTheRestThenInvalid) {
    std::vector<CheckResult> results = {
        invalid_result("i1", "bad-port", 1), {"u1", ProbeOutcome::unusable, 5},
        {"s300", ProbeOutcome::usable, 300}, invalid_result("i2", "bad-host", 4),
        {"u2", ProbeOutcome::untested, 1},   {"s10a", ProbeOutcome::usable, 10},
        {"s10b", ProbeOutcome::usable, 10},
    };
    // Usable rows go first by milliseconds with ties in input order (s10a before s10b), then
    // unusable and untested in input order, since u1 at 5 ms stays ahead of u2 at 1 ms, and
    // invalid rows come last.
    sort_results(results, SortOrder::latency);
    std::vector<std::string> order;
    for (const CheckResult& result : results)
        order.push_back(result.address);
    EXPECT_EQ(order, (Addresses{"s10a", "s10b", "s300", "u1", "u2", "i1", "i2"}));
}

TEST(ParseArgs, TakesBothValueFormsAndEndsOptionsAtDoubleDash) {
    const OptionSpec options[] = {{"threads", true}, {"quiet", false}, {"help", false}};
    const std::vector<std::string> args = {"--threads=5", "--quiet", "-",       "--threads",
                                           "7",           "--",      "--quiet", "-h"};
    // "--threads=5" and "--threads 7" are both read and the later wins; "-" is an operand; after
    // "--" even "--quiet" and "-h" are operands, so help stays unset.
    ParsedArgs parsed = parse_args(args, options);
    EXPECT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.value_or("threads", ""), "7");
    EXPECT_TRUE(parsed.has_flag("quiet"));
    EXPECT_FALSE(parsed.has_flag("help"));
    EXPECT_EQ(parsed.operands, (Addresses{"-", "--quiet", "-h"}));

    // Short options are not aliases: -q is unknown.
    EXPECT_EQ(parse_args(std::vector<std::string>{"-q"}, options).error, "unknown option -q");
    // Leading zeros are fine; an empty text, a sign, spaces, values outside 1 to 20 and a
    // twenty-digit number are refused.
    EXPECT_EQ(parse_number("0010", 1, 20), 10);
    for (const char* bad : {"", "+5", " 5", "5 ", "21", "0", "99999999999999999999"})
        EXPECT_EQ(parse_number(bad, 1, 20), std::nullopt) << bad;
}

TEST(ProgressTexts, ShowFiguresRateAndTimeLeft) {
    // Figures are done, total, usable and seconds; with nothing done yet neither rate nor time
    // left appears.
    EXPECT_EQ(progress_text({0, 8, 0, 0.0}), "[------------------------]  0/8  usable 0");
    // 300 of 1000 fills 7 of 24 bar cells (7.2 rounded down); 300 in 2.0 s is 150/s, and the 700
    // left at that rate take about 4.7 s, shown as 0:05.
    EXPECT_EQ(progress_text({300, 1000, 12, 2.0}),
              "[#######-----------------]  300/1000  usable 12  150/s  left 0:05");
    // 7200 left at 1/s take 7200 s, so hours appear in the time left.
    EXPECT_TRUE(progress_text({1, 7201, 0, 1.0}).ends_with("  usable 0  1/s  left 2:00:00"));
    // 988 unusable is 1000 checked less 12 usable; 6.66 s is shown with one decimal.
    EXPECT_EQ(summary_text({1000, 1000, 12, 6.66}, false),
              "1000 of 1000 checked: 12 usable, 988 unusable, 6.7 s");
    EXPECT_EQ(summary_text({3, 10, 1, 0.5}, true),
              "interrupted: 3 of 10 checked: 1 usable, 2 unusable, 0.5 s");
    // The fifth figure counts untested rows, taken out of the unusable: 10 - 1 - 4 = 5.
    EXPECT_EQ(summary_text({10, 10, 1, 0.5, 4}, false),
              "10 of 10 checked: 1 usable, 5 unusable, 4 untested, 0.5 s");
}

// While the input is still being read the total is only a lower bound: no
// bar and no time left, which would both be made up.
TEST(ProgressTexts, ATotalNotKnownYetShowsWhatIsKnown) {
    // A sixth figure of false marks the total as not yet known: it gets a plus sign, and bar and
    // time left go, while the rate stays.
    EXPECT_EQ(progress_text({300, 1000, 12, 2.0, 0, false}), "300/1000+  usable 12  150/s");
    // With nothing done and no time passed no rate is shown either.
    EXPECT_EQ(progress_text({0, 0, 0, 0.0, 0, false}), "0/0+  usable 0");
    // The summary marks the total the same way, as 10+.
    EXPECT_EQ(summary_text({3, 10, 1, 0.5, 0, false}, true),
              "interrupted: 3 of 10+ checked: 1 usable, 2 unusable, 0.5 s");
}

} // namespace
} // namespace kestrova::cli
