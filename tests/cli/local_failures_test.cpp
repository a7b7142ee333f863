// kestrova-cli check when this machine, not the proxy, is at fault: too few
// file descriptors, no network at all. No proxy may be called unusable for it.
#include "cli_fixture.h"

#include <unistd.h>

namespace kestrova::cli_test {
namespace {

class LocalFailures : public CliFixture {
protected:
    /// The outcome column of every tsv line.
    static std::map<std::string, int> outcomes(const std::string& tsv) {
        std::map<std::string, int> counts;
        for (const std::string& line : lines_of(tsv)) {
            std::size_t first = line.find('\t');
            ++counts[line.substr(first + 1, line.find('\t', first + 1) - first - 1)];
        }
        return counts;
    }
};

// Sixty good proxies at sixty threads with seventy descriptors: the run
// holds only what fits, says so, and finds every proxy usable.
TEST_F(LocalFailures, FewDescriptorsNeverMakeAProxyUnusable) {
    std::string input;
    for (int i = 0; i < 60; ++i)
        input += add_good_proxy(20ms) + "\n";
    CliProcess process(check_args({"--threads", "60", "--format", "tsv", "--quiet"}), input, false,
                       {"prlimit", "--nofile=70:70", "--"});
    CliResult run = process.finish(60s);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(outcomes(run.out), (std::map<std::string, int>{{"usable", 60}})) << run.out;
    EXPECT_NE(run.err.find("warning: --threads 60 is more than this process can hold; at most "),
              std::string::npos)
        << run.err;
}

// No network at all (a network namespace whose loopback is down): every row
// is untested, none unusable, and the exit code says so.
TEST_F(LocalFailures, NoRouteAtAllLeavesEveryRowUntested) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a network namespace needs root";
    std::string input;
    for (int i = 0; i < 40; ++i)
        input += "127.0.0." + std::to_string(2 + i) + ":8080\n";
    CliProcess process(check_args({"--threads", "10", "--format", "tsv", "--quiet"}), input, false,
                       {"unshare", "--net", "--"});
    CliResult run = process.finish(60s);
    if (run.exit_code == 1 && run.out.empty() && run.err.find("unshare") != std::string::npos)
        GTEST_SKIP() << "no network namespace here: " << run.err;
    EXPECT_EQ(run.exit_code, 3) << run.err;
    EXPECT_EQ(outcomes(run.out), (std::map<std::string, int>{{"untested", 40}})) << run.out;
    for (const std::string& line : lines_of(run.out))
        EXPECT_TRUE(std::regex_search(line, std::regex("	no-route	[0-9]+	{6}$")))
            << line;
    EXPECT_NE(run.err.find(" does not answer directly (no network route)"), std::string::npos)
        << run.err;
    CliResult txt =
        CliProcess(check_args({"--quiet"}), input, false, {"unshare", "--net", "--"}).finish(60s);
    EXPECT_EQ(txt.exit_code, 3);
    EXPECT_EQ(txt.out, "") << "untested rows are left out of txt";
}

} // namespace
} // namespace kestrova::cli_test
