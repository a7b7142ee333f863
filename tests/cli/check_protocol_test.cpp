// kestrova-cli check --protocol against real proxy servers on loopback:
// squid (HTTP), microsocks (SOCKS5) and danted (SOCKS4 and SOCKS5).
#include "cli_fixture.h"
#include "support/real_proxies.h"

#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace kestrova::cli_test {
namespace {

using test_support::Dante;
using test_support::LoopbackServer;
using test_support::Microsocks;
using test_support::Squid;

class CheckProtocol : public CliFixture {
protected:
    void SetUp() override {
        CliFixture::SetUp();
        for (const auto& [binary, installed] : {std::pair{Squid::binary, Squid::installed()},
                                                {Microsocks::binary, Microsocks::installed()},
                                                {Dante::binary, Dante::installed()}}) {
            if (installed)
                continue;
            if (test_support::real_proxies_required())
                GTEST_FAIL() << binary << " is not installed";
            GTEST_SKIP() << binary << " is not installed";
        }
        // Move-constructed in place: the fixtures cannot be assigned.
        if (auto started = Squid::start())
            squid.emplace(std::move(*started));
        if (auto started = Microsocks::start())
            microsocks.emplace(std::move(*started));
        if (auto started = Dante::start())
            dante.emplace(std::move(*started));
        ASSERT_TRUE(squid && microsocks && dante) << "a proxy did not start";
    }

    /// "address\toutcome\tprotocol" for each tsv line.
    static std::vector<std::string> verdicts(const std::string& tsv) {
        std::vector<std::string> lines;
        for (const std::string& line : lines_of(tsv)) {
            std::vector<std::string> fields;
            std::size_t start = 0;
            for (std::size_t end; (end = line.find('\t', start)) != std::string::npos;
                 start = end + 1)
                fields.push_back(line.substr(start, end - start));
            fields.push_back(line.substr(start));
            EXPECT_EQ(fields.size(), 14u) << line;
            lines.push_back(fields.at(0) + "\t" + fields.at(1) + "\t" + fields.at(3));
        }
        return lines;
    }

    std::optional<Squid> squid;
    std::optional<Microsocks> microsocks;
    std::optional<Dante> dante;
};

// Detection over a mixed list; its txt output, checked again as it is,
// gives the same proxies with the protocols that worked.
TEST_F(CheckProtocol, AutoFindsEachProtocolAndItsOutputChecksAgain) {
    LoopbackServer silent([](const test_support::ReceivedRequest&) { return Reply::hang(); },
                          "127.0.0.9");
    const std::string refused = refused_address();
    const std::string list = squid->host_port() + "\n" + microsocks->host_port() + "\n" + refused +
                             "\n" + dante->host_port() + "\n" + silent.host_port() + "\n";
    CliResult run =
        run_cli(check_args({"--protocol", "auto", "--timeout", "1000", "--quiet"}), list);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, squid->host_port() + "\nsocks5://" + microsocks->host_port() +
                           "\nsocks5://" + dante->host_port() + "\n");
    // A silent peer is not asked again in another protocol.
    EXPECT_EQ(silent.connections_accepted(), 1u);

    CliResult again = run_cli(check_args({"--format", "tsv", "--quiet"}), run.out);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(verdicts(again.out),
              (std::vector<std::string>{squid->host_port() + "\tusable\thttp",
                                        "socks5://" + microsocks->host_port() + "\tusable\tsocks5",
                                        "socks5://" + dante->host_port() + "\tusable\tsocks5"}));
}

// A given protocol applies to bare addresses only; without detection the
// wrong one fails.
TEST_F(CheckProtocol, GivenProtocolAppliesToBareAddresses) {
    const std::string list = dante->host_port() + "\n" + microsocks->url("socks5") + "\n" +
                             microsocks->host_port() + "\n";
    CliResult run =
        run_cli(check_args({"--protocol", "socks4", "--format", "tsv", "--quiet"}), list);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(verdicts(run.out),
              (std::vector<std::string>{dante->host_port() + "\tusable\tsocks4",
                                        microsocks->url("socks5") + "\tusable\tsocks5",
                                        microsocks->host_port() + "\tunusable\t"}));
}

// A user and password travel in the address; txt output keeps them, so the
// proxy can be checked again as it is. Without them detection cannot pass.
TEST_F(CliFixture, CredentialsInTheAddressReachASocksProxyThatDemandsThem) {
    if (!Microsocks::installed()) {
        if (test_support::real_proxies_required())
            GTEST_FAIL() << Microsocks::binary << " is not installed";
        GTEST_SKIP() << Microsocks::binary << " is not installed";
    }
    auto proxy = Microsocks::start({.user = "alice", .password = "s3cret"});
    ASSERT_TRUE(proxy);
    const std::string right = "socks5://alice:s3cret@" + proxy->host_port();
    const std::string list =
        right + "\nsocks5://alice:wrong@" + proxy->host_port() + "\n" + proxy->host_port() + "\n";
    CliResult run = run_cli(check_args({"--protocol", "auto", "--quiet"}), list);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, right + "\n");
}

/// ActiveOpens of the kernel's TCP counters, from the lines that
/// `grep ^Tcp: /proc/net/snmp` wrote into `text` (names, then values); -1
/// when they are not there.
long active_opens(const std::string& text) {
    const std::size_t names = text.find("Tcp: ");
    const std::size_t values = text.find("Tcp: ", names + 1);
    if (names == std::string::npos || values == std::string::npos)
        return -1;
    std::istringstream name_words(text.substr(names, values - names)),
        value_words(text.substr(values));
    for (std::string name, value; name_words >> name && value_words >> value;)
        if (name == "ActiveOpens")
            return std::stol(value);
    return -1;
}

// Connection attempts counted by the kernel of a network namespace of the
// run's own: detection spends one on each refusing address, and the run one
// more on fetching the (absent) probe page directly.
TEST_F(CliFixture, ARefusingAddressCostsDetectionOneConnectionAttempt) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a network namespace needs root";
    const std::string count_around =
        "ip link set lo up || exit 97; \"$@\"; code=$?; grep '^Tcp:' /proc/net/snmp >&2; "
        "exit $code";
    std::string list;
    for (int i = 0; i < 5; ++i)
        list += "127.0.0." + std::to_string(40 + i) + ":" + std::to_string(4000 + i) + "\n";
    // The probe page is outside the namespace: only the proxies are asked.
    CliProcess process(
        check_args({"--protocol", "auto", "--format", "tsv", "--quiet", "--no-direct-check"}), list,
        false, {"unshare", "--net", "--", "sh", "-c", count_around, "sh"});
    CliResult run = process.finish(60s);
    if (run.exit_code == 97 ||
        (run.exit_code == 1 && run.out.empty() && run.err.find("unshare") != std::string::npos))
        GTEST_SKIP() << "no network namespace with a loopback here: " << run.err;
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(lines_of(run.out).size(), 5u) << run.out;
    for (const std::string& line : lines_of(run.out))
        EXPECT_NE(line.find("\tunusable\t"), std::string::npos) << line;
    EXPECT_EQ(active_opens(run.err), 5) << run.err;
}

} // namespace
} // namespace kestrova::cli_test
