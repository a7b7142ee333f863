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
                                             {"pool", "--help"}, {"serve", "--help"}};
    for (const auto& args : asks) {
        SCOPED_TRACE(args.front());
        const CliResult run = run_cli(args);
        EXPECT_EQ(run.exit_code, 0);
        const std::string command = args.size() == 2 ? args[0] + " " : "check ";
        EXPECT_TRUE(run.out.starts_with("usage: kestrova-cli " + command)) << run.out;
        EXPECT_EQ(run.err, "");
    }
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

} // namespace
} // namespace kestrova::cli_test
