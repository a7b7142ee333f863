// kestrova-cli on bad input: one clear line on standard error, nothing on
// standard output, the exit code of the fault, no probe sent, no hang.
#include "cli_fixture.h"

namespace kestrova::cli_test {
namespace {

// Adds nothing to CliFixture; it gives these tests their own suite name while keeping the
// fixture's temporary folder and probe page server.
class CliErrors : public CliFixture {};

// Each case runs the command once: faults in the input or in reading and writing files exit with
// 1, faults in the options exit with 2 and end with the usage hint.
TEST_F(CliErrors, BadInputGetsOneLineAndItsExitCode) {
    // A working proxy sits in every list, so a refusal can only come from checking the input, and
    // its silence at the end shows nothing was probed.
    const std::string proxy = add_good_proxy();
    const std::string list = write_file("list.txt", proxy + "\n");
    const std::string empty = write_file("empty.txt", "");
    // CRLF, spaces and an empty line: every line is blank, which gets its own message.
    const std::string blank = write_file("blank.txt", "\r\n  \n\n");
    // The length 16 is passed because the literal holds NUL bytes that would otherwise end the
    // string; eight bytes come before the first NUL, hence offset 8.
    const std::string binary =
        write_file("image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    // The escape byte 0x1B opens the second line, after a valid first one.
    const std::string control = write_file("escapes.txt", proxy + "\n\x1b[31m" + proxy + "\n");
    // The list is a regular file, so a path below it cannot be created and the system reports Not
    // a directory.
    const std::string not_a_folder = list + "/out.txt";
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int exit_code;
        std::string message; ///< the whole line, without "kestrova-cli COMMAND: "
    };
    // Only the exit-2 messages, those about options, end with this hint.
    const std::string usage = " (kestrova-cli check --help shows usage)";
    // path_of("") names the temporary folder itself, which cannot be read as a list; a bare
    // --threads at the end has no value to take.
    const Case cases[] = {
        {check_args({empty}), "", 1, empty + ": no addresses"},
        {check_args({}), "", 1, "standard input: no addresses"},
        {check_args({blank}), "", 1, blank + ": no addresses, only blank lines"},
        {check_args({binary}), "", 1, binary + ": binary data, not text (NUL byte at offset 8)"},
        {check_args({control}), "", 1, control + ": binary data, not text (byte 0x1B on line 2)"},
        {check_args({path_of("missing.txt")}), "", 1,
         "cannot read " + path_of("missing.txt") + ": No such file or directory"},
        {check_args({path_of("")}), "", 1, "cannot read " + path_of("") + ": is a folder"},
        {check_args({"--output", not_a_folder, list}), "", 1,
         "cannot write " + not_a_folder + ": Not a directory"},
        {check_args({"--threads", "0", list}), "", 2,
         "--threads takes a whole number from 1 to 10000, not \"0\"" + usage},
        {check_args({"--threads", "ten", list}), "", 2,
         "--threads takes a whole number from 1 to 10000, not \"ten\"" + usage},
        {check_args({"--threads=-3", list}), "", 2,
         "--threads takes a whole number from 1 to 10000, not \"-3\"" + usage},
        {check_args({"--timeout", "2s", list}), "", 2,
         "--timeout takes a whole number of milliseconds from 1 to 86400000, not \"2s\"" + usage},
        {{"check", "--probe-url", "probe page", list},
         "",
         2,
         "--probe-url \"probe page\" does not parse: no http:// or https:// at its start" + usage},
        {{"check", "--probe-url", "http://", list},
         "",
         2,
         "--probe-url \"http://\" does not parse: no host name" + usage},
        {{"check", "--probe-url", "ftp://127.0.0.1/", list},
         "",
         2,
         "--probe-url \"ftp://127.0.0.1/\" does not parse: not an http or https address" + usage},
        {{"check", "--probe-url", "http://127.0.0.1:65536/", list},
         "",
         2,
         "--probe-url \"http://127.0.0.1:65536/\" does not parse: bad port number" + usage},
        {{"check", "--probe-url", "http://user@:80/", list},
         "",
         2,
         "--probe-url \"http://user@:80/\" does not parse: no host name" + usage},
        {check_args({"--format", "xml", list}), "", 2,
         "--format takes txt, tsv, json or jsonl" + usage},
        {check_args({"--sort", "speed", list}), "", 2, "--sort takes input or latency" + usage},
        {check_args({"--protocol", "socks", list}), "", 2,
         "--protocol takes http, https, socks4, socks4a, socks5, socks5h or auto" + usage},
        {check_args({"--marker", "", list}), "", 2, "--marker must not be empty" + usage},
        {check_args({"--loud", list}), "", 2, "unknown option --loud" + usage},
        {check_args({list, list}), "", 2, "one input FILE at most" + usage},
        {check_args({"--threads"}), "", 2, "--threads needs a value" + usage},
    };
    for (const Case& c : cases) {
        // Names the failing case by its expected message.
        SCOPED_TRACE(c.message);
        // The ten-second limit turns a hang into a failed case instead of a stuck run.
        CliResult run = run_cli(c.args, c.input, 10s);
        EXPECT_EQ(run.exit_code, c.exit_code);
        EXPECT_EQ(run.out, "");
        // The whole of standard error must be the one line, prefixed with the command name.
        EXPECT_EQ(run.err, "kestrova-cli check: " + c.message + "\n");
    }
    // The loop serves both the probe page and the proxy, so an empty record means no case reached
    // the network.
    EXPECT_TRUE(loop.requests().empty()) << "no probe goes out for bad input";
}

TEST_F(CliErrors, HarvestRefusesABadPatternAndAnUnreadableSourceList) {
    // The page is a valid source; it must never be fetched, since each case is refused first.
    test_support::LoopbackServer page(
        [](const test_support::ReceivedRequest&) { return Reply::text("1.2.3.4:80"); });
    // Three bytes precede the NUL, so it is reported at offset 3.
    const std::string binary = write_file("sources.bin", std::string("abc\0def", 7));
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string message;
    };
    const std::string usage = " (kestrova-cli harvest --help shows usage)";
    // A pattern that does not compile and a value on a flag are option faults (exit 2); a missing
    // or binary sources file is an input fault (exit 1).
    const Case cases[] = {
        {{"harvest", "--pattern", "(\\d+", page.url()},
         2,
         "invalid regular expression \"(\\d+\"" + usage},
        {{"harvest", "--pattern", "[", page.url()}, 2, "invalid regular expression \"[\"" + usage},
        {{"harvest", "--sources", path_of("none.txt")},
         1,
         "cannot read " + path_of("none.txt") + ": No such file or directory"},
        {{"harvest", "--sources", binary},
         1,
         binary + ": binary data, not text (NUL byte at offset 3)"},
        {{"harvest", "--unique=yes", page.url()}, 2, "--unique takes no value" + usage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        CliResult run = run_cli(c.args, "", 10s);
        EXPECT_EQ(run.exit_code, c.exit_code);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "kestrova-cli harvest: " + c.message + "\n");
    }
    // Refusal comes before any source is fetched.
    EXPECT_TRUE(page.requests().empty());
}

TEST_F(CliErrors, UnknownCommandShowsUsage) {
    // verify is not a command, so no command name follows the program name in the prefix, and
    // usage is printed after the message; only its opening is pinned.
    CliResult run = run_cli({"verify", "list.txt"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_TRUE(run.err.starts_with("kestrova-cli: unknown command \"verify\"\nusage: "
                                    "kestrova-cli check [options] [FILE]\n"))
        << run.err;
    EXPECT_EQ(run.out, "");
}

} // namespace
} // namespace kestrova::cli_test
