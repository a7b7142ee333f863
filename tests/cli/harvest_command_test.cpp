// kestrova-cli harvest, end to end, against pages on a loopback server.
#include "cli_fixture.h"
#include "support/tls_page_server.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sys/wait.h>

namespace kestrova::cli_test {
namespace {

using test_support::TlsPageServer;

class HarvestCommand : public CliFixture {
protected:
    void SetUp() override {
        CliFixture::SetUp();
        std::map<std::string, Reply> pages = {
            {"/a.txt", Reply::text("1.1.1.1:80\r\n2.2.2.2:8080 and 3.3.3.3:3128\n")},
            {"/b.html", Reply::text("<td>2.2.2.2:8080</td><td>4.4.4.4:1080</td>1.1.1.1:80")},
            {"/none", Reply::text("nothing here")},
            {"/runaway", Reply::text("c cc" + std::string(1000, 'a'))},
            {"/many", Reply::text(std::string(std::size_t{1} << 20, 'c'))},
            {"/nul", Reply::text(std::string("1.1.1.1:80\0\xB0\xA1\0x 2.2.2.2:80", 26))},
            {"/endless", endless_page()},
            {"/missing", Reply::text("9.9.9.9:99 was here", 404)},
            {"/broken", Reply::text("8.8.8.8:88 was here", 500)},
        };
        port_ = loop.listen("127.0.0.1", 0, [pages](const test_support::ReceivedRequest& r) {
            auto found = pages.find(r.target);
            return found != pages.end() ? found->second : Reply::text("missing", 404);
        });
        ASSERT_NE(port_, 0);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    /// One address in every 64 KiB, for ever: a page cut at 64 MiB holds 1024.
    static Reply endless_page() {
        std::string piece = "1.2.3.4:80 ";
        piece.resize(std::size_t{64} << 10, 'x');
        return Reply::endless(piece);
    }

private:
    std::uint16_t port_ = 0;
};

// A page that cannot be fetched says why, and the exit code tells, while the
// other pages' matches are written all the same.
TEST_F(HarvestCommand, PrintsEveryMatchAndOneLinePerPage) {
    const std::string refused = "http://" + refused_address() + "/list";
    CliResult run = run_cli({"harvest", url("/a.txt"), refused, url("/b.html"), url("/none")});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "1.1.1.1:80\n2.2.2.2:8080\n3.3.3.3:3128\n"
                       "2.2.2.2:8080\n4.4.4.4:1080\n1.1.1.1:80\n");
    EXPECT_EQ(run.err, url("/a.txt") + ": 3 matches\n" + refused +
                           ": 0 matches; the page could not be fetched whole: no connection "
                           "(refused or unreachable)\n" +
                           url("/b.html") + ": 3 matches\n" + url("/none") + ": 0 matches\n");
}

// An HTTP error answer is a page that could not be fetched: its body is not
// matched, its line gives the status, and the next page is harvested.
TEST_F(HarvestCommand, ErrorAnswersAreFailedPages) {
    for (const char* page : {"/missing", "/broken"}) {
        SCOPED_TRACE(page);
        const std::string status = page == std::string("/missing") ? "404" : "500";
        CliResult run = run_cli({"harvest", url(page), url("/a.txt")});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, "1.1.1.1:80\n2.2.2.2:8080\n3.3.3.3:3128\n");
        EXPECT_EQ(run.err, url(page) +
                               ": 0 matches; the page could not be fetched whole: the answer "
                               "was HTTP " +
                               status + "\n" + url("/a.txt") + ": 3 matches\n");
    }
}

TEST_F(HarvestCommand, UniqueKeepsTheFirstOfEachMatch) {
    CliResult run = run_cli({"harvest", "--unique", url("/a.txt"), url("/b.html")});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "1.1.1.1:80\n2.2.2.2:8080\n3.3.3.3:3128\n4.4.4.4:1080\n");
    EXPECT_EQ(run.err,
              url("/a.txt") + ": 3 matches (3 new)\n" + url("/b.html") + ": 3 matches (1 new)\n");
}

// The sources file follows the list import rules (CR LF, blank lines left
// out) and comes before the addresses given as arguments.
TEST_F(HarvestCommand, TakesPagesFromASourcesFileAndAPattern) {
    const std::string sources = write_file("sources.txt", url("/b.html") + "\r\n\r\n");
    CliResult run = run_cli({"harvest", "--pattern", R"(\d+\.\d+\.\d+\.\d+:(80|1080)\b)",
                             "--sources", sources, url("/a.txt")});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "4.4.4.4:1080\n1.1.1.1:80\n1.1.1.1:80\n");
    EXPECT_EQ(run.err, url("/b.html") + ": 2 matches\n" + url("/a.txt") + ": 1 matches\n");
}

// Boost.Regex gives up on the search that starts after the third match: the
// page was not searched whole.
TEST_F(HarvestCommand, NamesTheSearchThatWasStopped) {
    CliResult run =
        run_cli({"harvest", "--pattern", "(a+)+b|c", "--unique", url("/runaway"), url("/none")});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "c\n");
    EXPECT_EQ(run.err, url("/runaway") +
                           ": 3 matches (1 new); the search from byte offset 4 was stopped (too "
                           "complex), the rest of the page was not searched\n" +
                           url("/none") + ": 0 matches (0 new)\n");
}

// A page longer than 64 MiB is read and matched up to there.
TEST_F(HarvestCommand, NamesAPageCutAtTheSizeLimit) {
    CliResult run = run_cli({"harvest", url("/endless"), url("/a.txt")}, {}, 120s);
    EXPECT_EQ(run.exit_code, 1);
    std::string expected_out;
    for (int i = 0; i < 1024; ++i)
        expected_out += "1.2.3.4:80\n";
    EXPECT_EQ(run.out, expected_out + "1.1.1.1:80\n2.2.2.2:8080\n3.3.3.3:3128\n");
    EXPECT_EQ(run.err, url("/endless") +
                           ": 1024 matches; the page could not be fetched whole: longer than the "
                           "size limit of 64 MiB, only its first 64 MiB were read\n" +
                           url("/a.txt") + ": 3 matches\n");
}

// A NUL byte is matched past, and written inside a match as it is; the rest
// of the match is converted from code page 936 as usual.
TEST_F(HarvestCommand, MatchesPastANulByte) {
    CliResult run =
        run_cli({"harvest", "--pattern", R"(啊.x|\d+\.\d+\.\d+\.\d+:\d+)", url("/nul")});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, std::string("1.1.1.1:80\n啊\0x\n2.2.2.2:80\n", 28));
    EXPECT_EQ(run.err, url("/nul") + ": 3 matches\n");
}

// Matches are written while the page is matched: a write that fails ends
// the command in the middle of the page.
TEST_F(HarvestCommand, OutputThatCannotBeWrittenEndsIt) {
    const std::string err = path_of("err.txt");
    const std::string command = std::string("exec ") + KESTROVA_CLI_PATH + " harvest --pattern c " +
                                url("/many") + " " + url("/a.txt") + " >/dev/full 2>" + err;
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::ifstream written(err);
    std::string line;
    std::getline(written, line);
    EXPECT_EQ(line.rfind("kestrova-cli harvest: cannot write standard output: ", 0), 0u) << line;
    EXPECT_FALSE(std::getline(written, line)) << line;
}

TEST_F(HarvestCommand, CtrlCEndsItWithWholeLines) {
    test_support::LoopbackServer stuck(
        [](const test_support::ReceivedRequest&) { return Reply::hang(); });
    CliProcess process({"harvest", url("/a.txt"), stuck.url("/slow")});
    for (int i = 0; i < 200 && stuck.requests().empty(); ++i)
        process.still_running_after(50ms);
    ASSERT_EQ(stuck.requests().size(), 1u);
    process.send_interrupt();
    CliResult run = process.finish(5s);
    EXPECT_EQ(run.exit_code, 130);
    EXPECT_EQ(run.out, "1.1.1.1:80\n2.2.2.2:8080\n3.3.3.3:3128\n");
}

// A page on a real TLS server with a self-signed certificate: refused as
// untrusted unless -k (--insecure) accepts any certificate, as curl's does.
TEST(HarvestCommandTls, SelfSignedPageNeedsInsecure) {
    if (!TlsPageServer::installed())
        GTEST_SKIP() << TlsPageServer::binary << " is not installed";
    std::optional<TlsPageServer> tls = TlsPageServer::start("<td>1.2.3.4:80</td>");
    ASSERT_TRUE(tls) << "the TLS server did not start";
    const std::string url = tls->page_url();
    struct Case {
        std::vector<std::string> options;
        int exit_code;
        std::string out;
        std::string err;
    } cases[] = {
        {{},
         1,
         "",
         url + ": 0 matches; the page could not be fetched whole: the server's certificate is "
               "not trusted\n"},
        {{"-k"}, 0, "1.2.3.4:80\n", url + ": 1 matches\n"},
        {{"--insecure", "--unique"}, 0, "1.2.3.4:80\n", url + ": 1 matches (1 new)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        std::vector<std::string> args = {"harvest"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(url);
        CliResult run = run_cli(args, {}, 60s);
        EXPECT_EQ(run.exit_code, c.exit_code);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

} // namespace
} // namespace kestrova::cli_test
