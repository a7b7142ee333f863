// kestrova-cli with a probe page on a real TLS server (openssl s_server, a
// self-signed certificate): reached through squid's CONNECT tunnel, through
// an HTTP proxy that only tunnels and through SOCKS servers. Probes accept
// any certificate, as every request of the request routine does (harvesting
// checks them unless told not to: harvest_command_test).
#include "cli_fixture.h"
#include "support/real_proxies.h"
#include "support/relay_proxies.h"
#include "support/tls_page_server.h"

namespace kestrova::cli_test {
namespace {

using test_support::Microsocks;
using test_support::RelayKind;
using test_support::RelayProxies;
using test_support::Squid;
using test_support::TlsPageServer;

/// "address\toutcome\tprotocol" of each tsv line.
std::vector<std::string> verdicts(const std::string& tsv) {
    std::vector<std::string> rows;
    for (const std::string& line : lines_of(tsv)) {
        std::vector<std::string> fields = tsv_fields(line);
        fields.resize(7);
        rows.push_back(fields[0] + "\t" + fields[1] + "\t" + fields[3]);
    }
    return rows;
}

class TlsProbePage : public CliFixture {
protected:
    void SetUp() override {
        CliFixture::SetUp();
        for (const auto& [binary, installed] :
             {std::pair{TlsPageServer::binary, TlsPageServer::installed()},
              {Squid::binary, Squid::installed()},
              {Microsocks::binary, Microsocks::installed()}}) {
            if (installed)
                continue;
            if (test_support::real_proxies_required())
                GTEST_FAIL() << binary << " is not installed";
            GTEST_SKIP() << binary << " is not installed";
        }
        if (auto started = TlsPageServer::start(probe_page()))
            tls.emplace(std::move(*started));
        if (auto started = Squid::start())
            squid.emplace(std::move(*started));
        if (auto started = Microsocks::start())
            microsocks.emplace(std::move(*started));
        ASSERT_TRUE(tls && squid && microsocks) << "a server did not start";
    }

    std::optional<TlsPageServer> tls;
    std::optional<Squid> squid;
    std::optional<Microsocks> microsocks;
};

// Every proxy reaches the https:// page through a tunnel, and the
// self-signed certificate is no reason to call a proxy unusable (nor to warn
// about the page, which is fetched directly first).
TEST_F(TlsProbePage, EveryKindOfProxyTunnelsToIt) {
    RelayProxies relays;
    const std::string connect_only =
        "127.0.0.31:" + std::to_string(relays.add("127.0.0.31", RelayKind::connect_only));
    const std::string socks4 =
        "127.0.0.32:" + std::to_string(relays.add("127.0.0.32", RelayKind::socks4));
    const std::string refused = refused_address();
    const std::string list = squid->host_port() + "\n" + connect_only + "\n" + socks4 + "\n" +
                             microsocks->host_port() + "\n" + refused + "\n";
    CliResult run = run_cli({"check", "--probe-url", tls->page_url(), "--protocol", "auto",
                             "--format", "tsv", "--timeout", "3000", "--quiet"},
                            list, 60s);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(verdicts(run.out), (std::vector<std::string>{
                                     squid->host_port() + "\tusable\thttp",
                                     connect_only + "\tusable\thttp",
                                     socks4 + "\tusable\tsocks4",
                                     microsocks->host_port() + "\tusable\tsocks5",
                                     refused + "\tunusable\t",
                                 }));
}

// An HTTP proxy that only tunnels cannot fetch an http:// page, which is
// asked of an HTTP proxy with a plain GET: its refusal is an HTTP answer, so
// detection ends there, after one connection.
TEST_F(TlsProbePage, AnHttpPageThroughAProxyThatOnlyTunnelsIsOneRefusal) {
    RelayProxies relays;
    const std::string connect_only =
        "127.0.0.33:" + std::to_string(relays.add("127.0.0.33", RelayKind::connect_only));
    CliResult run = run_cli(
        check_args({"--protocol", "auto", "--format", "tsv", "--timeout", "3000", "--quiet"}),
        connect_only + "\n", 60s);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(verdicts(run.out), (std::vector<std::string>{connect_only + "\tunusable\t"}));
    EXPECT_EQ(relays.connections_accepted(), 1u);
}

} // namespace
} // namespace kestrova::cli_test
