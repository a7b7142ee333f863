// kestrova-cli check --judge against real proxies from Debian and our own
// judge, in both of its answer forms.
#include "../cli/cli_process.h"
#include "judge_process.h"
#include "support/loopback_server.h"
#include "support/real_proxies.h"

#include <gtest/gtest.h>
#include <map>
#include <sstream>

namespace kestrova::judge_test {
namespace {

using cli_test::run_cli;
using test_support::Microsocks;
using test_support::Squid;
using namespace std::chrono_literals;

// One proxy's grade as read from a tsv row of the check output: columns 1, 4 and 5.
struct Graded {
    std::string outcome;
    std::string anonymity;
    std::string exit_address;
};

// Keys each row by its first column, the proxy as it was listed. A later row for the same address
// replaces an earlier one.
std::map<std::string, Graded> graded_by_address(const std::string& tsv) {
    std::map<std::string, Graded> rows;
    std::istringstream lines(tsv);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');)
            fields.push_back(cell);
        fields.resize(7);
        rows[fields[0]] = {fields[1], fields[4], fields[5]};
    }
    return rows;
}

// Squid made transparent, anonymous and elite, and a SOCKS5 proxy, all
// leaving from 127.0.0.2; the judge also serves as the probe page.
TEST(CheckWithJudge, GradesRealProxiesInBothJudgeForms) {
    if (!Squid::installed() || !Microsocks::installed())
        GTEST_SKIP() << "squid or microsocks is not installed";
    // Port 0 lets the judge pick a free port. wait_until_listening gives its host:port, or an
    // empty string when it did not come up.
    JudgeProcess judge({"--listen", "127.0.0.1:0", "--marker", "百度一下"});
    const std::string judge_at = judge.wait_until_listening(10s);
    ASSERT_FALSE(judge_at.empty()) << judge.standard_error();
    using FF = Squid::ForwardedFor;
    auto transparent = Squid::start({FF::client_address, true, "127.0.0.2"});
    auto anonymous = Squid::start({FF::unknown, true, "127.0.0.2"});
    auto elite = Squid::start({FF::removed, false, "127.0.0.2"});
    auto socks = Microsocks::start({"", "", "127.0.0.2"});
    ASSERT_TRUE(transparent && anonymous && elite && socks);
    // The SOCKS5 proxy is listed by its socks5 URL, because a bare host:port would be taken for an
    // HTTP proxy.
    const std::map<std::string, std::string> expected = {
        {transparent->host_port(), "transparent"},
        {anonymous->host_port(), "anonymous"},
        {elite->host_port(), "elite"},
        {socks->url("socks5"), "elite"},
    };
    std::string list;
    for (const auto& [address, grade] : expected)
        list += address + "\n";

    for (const char* form : {"/", "/json"}) {
        SCOPED_TRACE(form);
        cli_test::CliResult run = run_cli({"check", "--probe-url", "http://" + judge_at + "/",
                                           "--judge", "http://" + judge_at + form, "--format",
                                           "tsv", "--timeout", "5000", "--quiet"},
                                          list, 60s);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        std::map<std::string, Graded> rows = graded_by_address(run.out);
        for (const auto& [address, grade] : expected) {
            // rows[address] adds an empty Graded when no row was printed for that address, so a
            // missing proxy fails these checks instead of throwing.
            EXPECT_EQ(rows[address].outcome, "usable") << address;
            EXPECT_EQ(rows[address].anonymity, grade) << address;
            EXPECT_EQ(rows[address].exit_address, "127.0.0.2") << address;
        }
    }

    // Without --format the output is expected to be just the passing proxies, one per line in
    // input order. --min-anonymity anonymous drops only the transparent squid.
    cli_test::CliResult txt = run_cli({"check", "--probe-url", "http://" + judge_at + "/",
                                       "--judge", "http://" + judge_at + "/", "--min-anonymity",
                                       "anonymous", "--timeout", "5000", "--quiet"},
                                      list, 60s);
    EXPECT_EQ(txt.exit_code, 0) << txt.err;
    std::string kept;
    for (const auto& [address, grade] : expected)
        if (grade != "transparent")
            kept += address + "\n";
    EXPECT_EQ(txt.out, kept);
}

// A judge that cannot tell this machine's own address stops the check
// before any probe.
TEST(CheckWithJudge, AJudgeThatCannotBeReachedEndsTheCheckFirst) {
    // Nothing listens on this port, so both the judge and the probe page refuse connections.
    const std::string nowhere =
        "http://127.0.0.1:" + std::to_string(test_support::unused_port("127.0.0.1")) + "/";
    cli_test::CliResult run =
        run_cli({"check", "--judge", nowhere, "--probe-url", nowhere, "--quiet"}, "127.0.0.9:1\n");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("kestrova-cli check: the judge " + nowhere +
                                    " cannot tell this machine's own address: "))
        << run.err;
}

} // namespace
} // namespace kestrova::judge_test
