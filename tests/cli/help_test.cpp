// Asking for help is not a mistake: usage on standard output, exit 0.
// Wrong usage stays on standard error with exit 2.
#include "cli_process.h"

#include <gtest/gtest.h>

namespace kestrova::cli_test {
namespace {

TEST(CliHelp, HelpGoesToStandardOutputWithExitZero) {
    const std::vector<std::string> asks[] = {{"--help"},          {"-h"},
                                             {"check", "--help"}, {"harvest", "--help"},
                                             {"pe", "--help"},    {"judge", "--help"},
                                             {"pool", "--help"},  {"serve", "--help"}};
    for (const auto& args : asks) {
        SCOPED_TRACE(args.front());
        const CliResult run = run_cli(args);
        EXPECT_EQ(run.exit_code, 0);
        const std::string command = args.size() == 2 ? args[0] + " " : "check ";
        EXPECT_TRUE(run.out.starts_with("usage: kestrova-cli " + command)) << run.out;
        EXPECT_EQ(run.err, "");
    }
}

// The man page and completion are checked against these texts
// (tests/packaging); here, that the texts name what was added.
TEST(CliHelp, NamesTheIntegrityOptionsAndTheStaticPage) {
    const CliResult check = run_cli({"check", "--help"});
    EXPECT_NE(check.out.find("\n  --integrity "), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("\n  --allow-modified "), std::string::npos) << check.out;
    EXPECT_NE(run_cli({"judge", "--help"}).out.find("/static"), std::string::npos);
}

TEST(CliHelp, WrongUsageStaysOnStandardErrorWithExitTwo) {
    const std::vector<std::string> wrong[] = {{}, {"--help", "check"}, {"pe"}};
    for (const auto& args : wrong) {
        const CliResult run = run_cli(args);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with("usage: kestrova-cli ")) << run.err;
    }
    // A mistyped word is named first (command_words_test.cpp), usage after.
    const CliResult mistyped = run_cli({"--helpme"});
    EXPECT_EQ(mistyped.exit_code, 2);
    EXPECT_EQ(mistyped.out, "");
    EXPECT_NE(mistyped.err.find("\nusage: kestrova-cli "), std::string::npos) << mistyped.err;
}

// Options that only a user who reads the help would find.
TEST(CliHelp, CheckNamesItsLocationOptions) {
    const CliResult run = run_cli({"check", "--help"});
    for (const char* option : {"\n  --geoip FILE ", "\n  --country CC[,CC...] "})
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
}

} // namespace
} // namespace kestrova::cli_test
