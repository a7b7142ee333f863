// The words of the command line: a mistyped command or option is named with
// the nearest one, the common options have a letter each that does what the
// long one does, tsv can name its columns, --verbose tells of every probe,
// and a reader that goes away ends the run.
#include "cli_fixture.h"

#include <algorithm>
#include <regex>
#include <sstream>

namespace kestrova::cli_test {
namespace {

// Each case runs with no input. It must exit with 2, write nothing to standard output, and begin
// standard error with its message. Words too far from any known one, such as "frobnicate", "-x"
// and "--colour", get no suggestion. The single-dash "-threads" is still matched to "--threads".
TEST(CommandWords, MistypedWordsAreNamedWithTheNearestOne) {
    struct Case {
        std::vector<std::string> args;
        std::string message; ///< the first line of standard error
    };
    const Case cases[] = {
        {{"chek"}, "kestrova-cli: unknown command \"chek\"; did you mean \"check\"?"},
        {{"hravest", "x"}, "kestrova-cli: unknown command \"hravest\"; did you mean \"harvest\"?"},
        {{"jugde"}, "kestrova-cli: unknown command \"jugde\"; did you mean \"judge\"?"},
        {{"frobnicate"}, "kestrova-cli: unknown command \"frobnicate\""},
        {{"--versio"}, "kestrova-cli: unknown option --versio; did you mean --version?"},
        {{"--helpme"}, "kestrova-cli: unknown option --helpme; did you mean --help?"},
        {{"-x"}, "kestrova-cli: unknown option -x"},
        {{"check", "--thread", "4"},
         "kestrova-cli check: unknown option --thread; did you mean --threads? "
         "(kestrova-cli check --help shows usage)"},
        {{"check", "--fromat=tsv"},
         "kestrova-cli check: unknown option --fromat; did you mean --format? "
         "(kestrova-cli check --help shows usage)"},
        {{"check", "--strem"},
         "kestrova-cli check: unknown option --strem; did you mean --stream? "
         "(kestrova-cli check --help shows usage)"},
        {{"check", "-threads", "4"},
         "kestrova-cli check: unknown option -threads; did you mean --threads? "
         "(kestrova-cli check --help shows usage)"},
        {{"check", "--colour"},
         "kestrova-cli check: unknown option --colour (kestrova-cli check --help shows usage)"},
        {{"check", "-x"},
         "kestrova-cli check: unknown option -x (kestrova-cli check --help shows usage)"},
        {{"check", "-t"},
         "kestrova-cli check: --threads (-t) needs a value (kestrova-cli check --help shows "
         "usage)"},
        {{"check", "--header", "-"},
         "kestrova-cli check: --header names tsv's columns: it goes with --format tsv "
         "(kestrova-cli check --help shows usage)"},
        {{"harvest", "--uniqe"},
         "kestrova-cli harvest: unknown option --uniqe; did you mean --unique? (kestrova-cli "
         "harvest --help shows usage)"},
    };
    for (const Case& c : cases) {
        // The trace names the first one or two words: {"check", "--thread", "4"} shows as "check
        // --thread".
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const CliResult run = run_cli(c.args);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.out, "");
        // If standard error has no newline, find gives npos and substr takes the whole text.
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.message);
    }
}

TEST(CommandWords, TopLevelHelpSaysWhatEachCommandDoes) {
    const CliResult run = run_cli({"--help"});
    EXPECT_EQ(run.exit_code, 0);
    // Each command must have a help line of two spaces, its name, one or more spaces, a lowercase
    // letter and at least ten more characters.
    for (const char* command : {"check", "harvest", "judge", "pe"})
        EXPECT_TRUE(std::regex_search(
            run.out, std::regex("\n  " + std::string(command) + " +[a-z].{10,}\n")))
            << command << " in\n"
            << run.out;
}

TEST(CommandWords, LettersAskForTheSameAsTheLongOptions) {
    // Each form runs in its own process. Exit codes and standard output must match exactly, and
    // the output must not be empty, so a letter that printed nothing would fail.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> pairs = {
        {{"-V"}, {"--version"}},
        {{"-h"}, {"--help"}},
        {{"check", "-h"}, {"check", "--help"}},
        {{"harvest", "-h"}, {"harvest", "--help"}},
        {{"judge", "-h"}, {"judge", "--help"}},
    };
    for (const auto& [letters, words] : pairs) {
        SCOPED_TRACE(letters.back());
        const CliResult short_run = run_cli(letters), long_run = run_cli(words);
        EXPECT_EQ(short_run.exit_code, 0);
        EXPECT_EQ(short_run.exit_code, long_run.exit_code);
        EXPECT_EQ(short_run.out, long_run.out);
        EXPECT_FALSE(short_run.out.empty());
    }
}

class CommandWordsRun : public CliFixture {
protected:
    /// tsv with its measured milliseconds masked.
    static std::string masked(const std::string& tsv) {
        // Timings differ between runs, so the milliseconds column after the outcome becomes MS
        // while $1 keeps the outcome. For example, "\tusable\t153\t" becomes "\tusable\tMS\t".
        return std::regex_replace(tsv, std::regex("\t(usable|unusable)\t[0-9]+\t"), "\t$1\tMS\t");
    }
};

TEST_F(CommandWordsRun, ShortOptionsCheckAsTheLongOnes) {
    // The list holds the good proxy, the bad proxy and a line that is not an address, so the rows
    // compared below are of more than one kind.
    const std::string list =
        write_file("list.txt", add_good_proxy() + "\n" + add_bad_proxy() + "\nnot an address\n");
    const std::string by_letter = path_of("letters.tsv"), by_word = path_of("words.tsv");
    const CliResult letters =
        run_cli(check_args({"-t", "2", "-f", "tsv", "-q", "-o", by_letter, list}));
    const CliResult words = run_cli(
        check_args({"--threads", "2", "--format", "tsv", "--quiet", "--output", by_word, list}));
    EXPECT_EQ(letters.exit_code, 0) << letters.err;
    EXPECT_EQ(words.exit_code, 0) << words.err;
    // Both runs are quiet, so both error outputs should be equally empty of a summary.
    EXPECT_EQ(letters.err, words.err); // quiet: no summary in either
    EXPECT_EQ(masked(read_file(by_letter)), masked(read_file(by_word)));
    // This keeps the comparison from passing on two empty or rowless files.
    EXPECT_NE(read_file(by_letter).find("\tusable\t"), std::string::npos);
    // Letters together, and a value joined to its letter.
    const std::string joined = path_of("joined.tsv");
    // "-qt2" joins -q with -t and its value 2. "-ftsv" and "-o<path>" join each value to its
    // letter.
    const CliResult together = run_cli(check_args({"-qt2", "-ftsv", "-o" + joined, list}));
    EXPECT_EQ(together.exit_code, 0) << together.err;
    EXPECT_EQ(masked(read_file(joined)), masked(read_file(by_word)));
}

TEST_F(CommandWordsRun, HeaderNamesTheTsvColumns) {
    const std::string good = add_good_proxy();
    const std::string list = write_file("list.txt", good + "\nnot an address\n");
    const std::string header =
        "address\toutcome\tmilliseconds\tprotocol\tanonymity\texit_address\treason\tline\t"
        "integrity\ttls\tcountry\tasn\tas_org\texit_differs";
    // Both modes must give three lines: the header, the good proxy's row and the row for the
    // unparsable line.
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "at the end");
        std::vector<std::string> more = {"--format", "tsv", "--header", "--quiet", list};
        if (stream)
            more.insert(more.begin(), "--stream");
        const CliResult run = run_cli(check_args(more));
        EXPECT_EQ(run.exit_code, 0) << run.err;
        std::vector<std::string> lines;
        std::istringstream text(run.out);
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        ASSERT_EQ(lines.size(), 3u) << run.out;
        EXPECT_EQ(lines[0], header);
        // As many columns as every row has.
        for (const std::string& line : lines)
            EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 13) << line;
    }
    const CliResult without = run_cli(check_args({"--format", "tsv", "--quiet", list}));
    // Without --header, no line naming the columns appears.
    EXPECT_EQ(without.out.find("address\toutcome"), std::string::npos);
}

TEST_F(CommandWordsRun, VerboseTellsOfEachProbe) {
    const std::string good = add_good_proxy(), bad = add_bad_proxy();
    const std::string list = write_file("list.txt", good + "\n" + bad + "\n");
    for (const char* flag : {"-v", "--verbose"}) {
        SCOPED_TRACE(flag);
        const CliResult run = run_cli(check_args({flag, "--quiet", list}));
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // A usable probe is reported as "kestrova-cli check: <address> usable <n> ms". (^|\n) ties
        // the match to the start of a line.
        EXPECT_TRUE(std::regex_search(
            run.err, std::regex("(^|\n)kestrova-cli check: " + good + " usable [0-9]+ ms\n")))
            << run.err;
        // An unusable probe adds a reason after the time, made of lowercase letters and dashes.
        EXPECT_TRUE(std::regex_search(run.err, std::regex("(^|\n)kestrova-cli check: " + bad +
                                                          " unusable [0-9]+ ms [a-z-]+\n")))
            << run.err;
    }
    const CliResult quiet = run_cli(check_args({"--quiet", list}));
    // Without -v, --quiet leaves standard error empty, so the lines checked above come from the
    // verbose flag alone.
    EXPECT_EQ(quiet.err, "");
}

// `check --stream | head -1`: once the reader is gone the run ends, though
// no result is due for a long time to fail a write.
TEST_F(CommandWordsRun, AClosedOutputEndsTheRunAtOnce) {
    // Fresh proxies and files are made on each pass, so the second pass does not see the first
    // pass's contacts or output.
    for (bool stream : {true, false}) {
        SCOPED_TRACE(stream ? "streamed" : "at the end");
        const std::string good = add_good_proxy(), hanging = add_hanging_proxy();
        const std::string list = write_file("list.txt", good + "\n" + hanging + "\n");
        const std::string left = path_of("left.txt");
        // Two threads let both probes run at once. The large timeout keeps the hanging probe from
        // ending by itself before finish(1s) below.
        std::vector<std::string> more = {"--threads", "2",           "--timeout", "60000",
                                         "--quiet",   "--remaining", left,        list};
        if (stream)
            more.insert(more.begin(), "--stream");
        CliProcess process(check_args(more));
        // Both probes are out: the good one has answered, the other hangs.
        auto under_way = [&] {
            return contacted().contains(hanging) &&
                   (!stream || process.output_so_far().find(good) != std::string::npos);
        };
        // The wait is at most 400 × 25 ms, 10 s. The assertion fails if the child exits before
        // both probes are under way.
        for (int i = 0; i < 400 && !under_way(); ++i)
            ASSERT_TRUE(process.still_running_after(25ms));
        // With 0 ms nothing is collected or reaped; this only confirms no exit was seen during the
        // wait.
        ASSERT_TRUE(process.still_running_after(0ms));
        process.close_output();
        // The run must end within 1 s of the reader going away, with exit code 1 and nothing on
        // standard error.
        const CliResult run = process.finish(1s);
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_EQ(run.err, "");
        // Only the hanging address is left in the --remaining file. The good one, already checked,
        // is not.
        EXPECT_EQ(read_file(left), hanging + "\n") << "what was never checked is kept";
    }
}

} // namespace
} // namespace kestrova::cli_test
