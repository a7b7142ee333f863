// kestrova-cli against TLS interception, with real servers: a TLS probe page
// (openssl s_server, self-signed) reached through a squid that bumps every
// CONNECT with a CA the test makes (squid-openssl, ssl_bump) and through a
// squid that only tunnels.
#include "cli_fixture.h"
#include "support/real_proxies.h"
#include "support/tls_page_server.h"

namespace kestrova::cli_test {
namespace {

using test_support::Squid;
using test_support::TlsPageServer;

constexpr const char* interception_ca = "Kestrova Test Interception CA";

/// "address\toutcome\treason\ttls" of each tsv line.
std::vector<std::string> tls_verdicts(const std::string& tsv) {
    std::vector<std::string> rows;
    for (const std::string& line : lines_of(tsv)) {
        std::vector<std::string> fields = tsv_fields(line);
        fields.resize(14);
        rows.push_back(fields[0] + "\t" + fields[1] + "\t" + fields[6] + "\t" + fields[9]);
    }
    return rows;
}

class TlsInterception : public CliFixture {
protected:
    void SetUp() override {
        CliFixture::SetUp();
        for (const char* binary : {Squid::binary, TlsPageServer::binary}) {
            if (test_support::installed(binary))
                continue;
            if (test_support::real_proxies_required())
                GTEST_FAIL() << binary << " is not installed";
            GTEST_SKIP() << binary << " is not installed";
        }
        if (!Squid::installed())
            GTEST_SKIP() << "squid cannot run here (no writable /dev/shm)";
        ASSERT_TRUE(Squid::intercepts())
            << "squid is installed without TLS interception (no " << Squid::certificate_helper
            << "): scripts/install-deps installs squid-openssl";
        if (auto started = TlsPageServer::start(probe_page()))
            page.emplace(std::move(*started));
        if (auto started = Squid::start())
            tunnel.emplace(std::move(*started));
        if (auto started = Squid::start({.intercepting_ca = interception_ca}))
            bumping.emplace(std::move(*started));
        ASSERT_TRUE(page && tunnel && bumping) << "a server did not start";
        list = tunnel->host_port() + "\n" + bumping->host_port() + "\n";
    }

    CliResult check(const std::vector<std::string>& more) {
        std::vector<std::string> args = {"check",     "--probe-url", page->page_url(),
                                         "--timeout", "5000",        "--quiet"};
        args.insert(args.end(), more.begin(), more.end());
        return run_cli(args, list, 60s);
    }

    std::optional<TlsPageServer> page;
    std::optional<Squid> tunnel;
    std::optional<Squid> bumping;
    std::string list;
};

// The bumping squid shows a certificate its own CA signed instead of the
// page's: unusable, with that issuer. The plain tunnel shows the page's own
// (self-signed, which no probe minds).
TEST_F(TlsInterception, ABumpingSquidIsInterceptedAndAPlainTunnelGenuine) {
    CliResult tsv = check({"--format", "tsv"});
    EXPECT_EQ(tsv.exit_code, 0) << tsv.err;
    EXPECT_EQ(tsv.err, "");
    EXPECT_EQ(tls_verdicts(tsv.out),
              (std::vector<std::string>{
                  tunnel->host_port() + "\tusable\t\tgenuine",
                  bumping->host_port() +
                      "\tunusable\ttls-intercepted: issuer CN=" + interception_ca + "\tintercepted",
              }))
        << bumping->log();
    CliResult txt = check({});
    EXPECT_EQ(txt.exit_code, 0) << txt.err;
    EXPECT_EQ(txt.out, tunnel->host_port() + "\n");
}

// --allow-intercepted keeps it usable, still flagged with its issuer.
TEST_F(TlsInterception, AllowedInterceptionStaysUsableAndFlagged) {
    CliResult run = check({"--allow-intercepted", "--format", "jsonl"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_NE(lines[0].find("\"usable\": true"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"tls\": \"genuine\""), std::string::npos) << lines[0];
    for (const std::string& expected :
         {std::string("\"usable\": true"), std::string("\"tls\": \"intercepted\""),
          "\"reason\": \"tls-intercepted: issuer CN=" + std::string(interception_ca) + "\""})
        EXPECT_NE(lines[1].find(expected), std::string::npos) << expected << " in " << lines[1];
    CliResult txt = check({"--allow-intercepted"});
    EXPECT_EQ(txt.out, tunnel->host_port() + "\n" + bumping->host_port() + "\n");
}

// Without the page's own certificate nothing is compared, and the user is
// told why rather than shown proxies that merely look genuine.
TEST_F(TlsInterception, APageCertificateNotLearnedIsSaidAndLeavesTlsEmpty) {
    CliResult run = check({"--no-direct-check", "--format", "tsv"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("warning: with --no-direct-check the probe page's own certificate is "
                           "not learned, so TLS interception is not checked"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(tls_verdicts(run.out), (std::vector<std::string>{
                                         tunnel->host_port() + "\tusable\t\t",
                                         bumping->host_port() + "\tusable\t\t",
                                     }));

    // A page that cannot be reached directly.
    const std::string not_tls =
        "https://127.0.0.1:" + std::to_string(test_support::unused_port("127.0.0.1")) + "/";
    CliResult failed = run_cli(
        {"check", "--probe-url", not_tls, "--format", "tsv", "--quiet", "--timeout", "2000"},
        refused_address() + "\n", 60s);
    EXPECT_NE(failed.err.find("warning: the certificate of the probe page " + not_tls +
                              " could not be learned directly ("),
              std::string::npos)
        << failed.err;
    EXPECT_EQ(tsv_fields(lines_of(failed.out).at(0)).at(9), "") << failed.out;
}

} // namespace
} // namespace kestrova::cli_test
