// kestrova-cli check --protocol against real proxy servers on loopback:
// squid (HTTP), microsocks (SOCKS5) and danted (SOCKS4 and SOCKS5).
#include "cli_fixture.h"
#include "support/real_proxies.h"

#include <cstdlib>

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
            EXPECT_EQ(fields.size(), 7u) << line;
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

} // namespace
} // namespace kestrova::cli_test
