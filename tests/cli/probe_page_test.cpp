// kestrova-cli check with a probe page that is down: no proxy is blamed for
// it, the rows it never answered for are untested (exit code 3), and a page
// only the proxies can reach is checked with --no-direct-check.
#include "cli_fixture.h"

#include <atomic>
#include <map>

namespace kestrova::cli_test {
namespace {

/// A probe page that can be down (503), and proxies that relay whatever it
/// says at the moment they are asked.
class ProbePageDown : public CliFixture {
protected:
    void SetUp() override {
        CliFixture::SetUp();
        const std::uint16_t port = loop.listen(
            "127.0.0.1", 0, [this](const auto& request) { return direct_answer(request); });
        page_url = "http://127.0.0.1:" + std::to_string(port) + "/";
    }
    std::string relaying_proxy() {
        const std::string address = "127.0.0." + std::to_string(100 + relays_++);
        const std::uint16_t port = loop.listen(
            address, 0, test_support::simulated_proxy([this](const auto&) { return page(); }));
        return address + ":" + std::to_string(port);
    }
    Reply page() const {
        return up ? Reply::text(probe_page()) : Reply::text("<p>Service Unavailable</p>", 503);
    }
    /// The page as fetched directly; `back_after_seen_down` brings it back
    /// as soon as one direct fetch has found it down.
    Reply direct_answer(const test_support::ReceivedRequest&) {
        Reply reply = page();
        if (!up && back_after_seen_down)
            up = true;
        return reply;
    }
    /// Outcome and reason of each tsv row, by address.
    static std::map<std::string, std::string> verdicts(const std::string& tsv) {
        std::map<std::string, std::string> by_address;
        for (const std::string& line : lines_of(tsv)) {
            const std::vector<std::string> fields = tsv_fields(line);
            if (fields.size() >= 7)
                by_address[fields[0]] = fields[1] + " " + fields[6];
        }
        return by_address;
    }

    std::string page_url;
    std::atomic<bool> up{true};
    std::atomic<bool> back_after_seen_down{false};

private:
    int relays_ = 0;
};

TEST_F(ProbePageDown, DownForTheWholeRunLeavesEveryRowUntested) {
    up = false;
    const std::string good = relaying_proxy(), other = relaying_proxy(),
                      refused = refused_address();
    CliResult run = run_cli({"check", "--probe-url", page_url, "--format", "tsv", "--quiet"},
                            good + "\n" + refused + "\n" + other + "\n");
    EXPECT_EQ(run.exit_code, 3) << run.err;
    EXPECT_EQ(verdicts(run.out),
              (std::map<std::string, std::string>{{good, "untested probe-page-down"},
                                                  {other, "untested probe-page-down"},
                                                  {refused, "untested probe-page-down"}}))
        << run.out;
    EXPECT_EQ(run.err, "kestrova-cli check: warning: the probe page " + page_url +
                           " does not answer directly (the answer was HTTP 503); failures wait "
                           "until it does (--probe-url sets another page; --no-direct-check "
                           "takes every verdict as it comes)\n");
}

// The page goes down after the first proxy's verdict and comes back once a
// direct fetch has seen it down: every verdict is the proxy's own.
TEST_F(ProbePageDown, AnOutageMidRunChangesNoVerdict) {
    std::vector<std::string> good;
    std::string list;
    for (int i = 0; i < 8; ++i) {
        good.push_back(relaying_proxy());
        list += good.back() + "\n";
    }
    const std::string refused = refused_address();
    list += refused + "\n";
    // The first proxy takes the page down for everyone after it.
    const std::string first = "127.0.0.90";
    const std::uint16_t port =
        loop.listen(first, 0, test_support::simulated_proxy([this](const auto&) {
                        Reply reply = page();
                        up = false;
                        back_after_seen_down = true;
                        return reply;
                    }));
    list = first + ":" + std::to_string(port) + "\n" + list;
    CliResult run = run_cli(
        {"check", "--probe-url", page_url, "--format", "tsv", "--quiet", "--threads", "1"}, list);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::map<std::string, std::string> expected{{first + ":" + std::to_string(port), "usable "},
                                                {refused, "unusable refused"}};
    for (const std::string& address : good)
        expected[address] = "usable ";
    EXPECT_EQ(verdicts(run.out), expected) << run.out;
    EXPECT_NE(run.err.find("warning: the probe page " + page_url + " does not answer directly"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("the probe page " + page_url + " answers again"), std::string::npos)
        << run.err;
}

// A page nothing serves directly: a marker that came through a proxy still
// counts, a failure cannot be told from the page's; --no-direct-check takes
// each verdict as it comes.
TEST_F(ProbePageDown, APageOnlyProxiesReachNeedsNoDirectCheck) {
    const std::string good = add_good_proxy(), bad = add_bad_proxy();
    const std::string unreachable =
        "http://127.0.0.1:" + std::to_string(test_support::unused_port()) + "/";
    struct Case {
        std::vector<std::string> more;
        int exit_code;
        std::string bad_verdict;
    };
    const Case cases[] = {
        {{}, 3, "untested probe-page-down"},
        {{"--no-direct-check"}, 0, "unusable no-marker"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"check",    "--probe-url", unreachable,
                                      "--format", "tsv",         "--quiet"};
        args.insert(args.end(), c.more.begin(), c.more.end());
        CliResult run = run_cli(args, good + "\n" + bad + "\n");
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        EXPECT_EQ(verdicts(run.out),
                  (std::map<std::string, std::string>{{good, "usable "}, {bad, c.bad_verdict}}))
            << run.out;
    }
}

} // namespace
} // namespace kestrova::cli_test
