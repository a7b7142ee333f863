// kestrova-cli check is a filter: GNU parallel splits one list across jobs
// (or hosts, with --sshlogin), and together they write what one run writes.
#include "cli_fixture.h"

#include <algorithm>
#include <unistd.h>

namespace kestrova::cli_test {
namespace {

class ParallelSplit : public CliFixture {};

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines = lines_of(text);
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_F(ParallelSplit, TwoJobsWriteWhatOneRunWrites) {
    if (access("/usr/bin/parallel", X_OK) != 0)
        GTEST_SKIP() << "GNU parallel is not installed";
    std::string input;
    for (int i = 0; i < 24; ++i)
        input += (i % 3 == 0 ? add_bad_proxy() : add_good_proxy()) + "\n";
    input += refused_address() + "\n";
    const std::vector<std::string> args = check_args({"--format", "tsv", "--quiet"});

    CliResult single = run_cli(args, input);
    CliResult split =
        CliProcess(args, input, false, {"parallel", "--will-cite", "--pipe", "-j2", "-N", "10"})
            .finish(60s);
    ASSERT_EQ(single.exit_code, 0) << single.err;
    EXPECT_EQ(split.exit_code, 0) << split.err;
    EXPECT_EQ(sorted_lines(mask_milliseconds(split.out, "\t", 5000)),
              sorted_lines(mask_milliseconds(single.out, "\t", 5000)));
    EXPECT_EQ(lines_of(split.out).size(), 25u);
}

} // namespace
} // namespace kestrova::cli_test
