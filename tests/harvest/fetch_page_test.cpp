// fetch_page against loopback servers only.
#include "harvest/fetch_page.h"
#include "page_server.h"
#include "support/tls_page_server.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kestrova::harvest;
using namespace kestrova::harvest_test;
using kestrova::test_support::LoopbackServer;
using kestrova::test_support::TlsPageServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The address carries user info, a query and a fragment. The target sent keeps the query and drops
// the fragment, and the user info goes into a Basic Authorization header. header_count checks that
// Accept is sent once, not duplicated by the HTTP layer's default.
TEST(FetchPage, SendsOneHttp10GetWithTheBrowserHeaders) {
    // pages() matches on the full target, query included, so a request that lost its query would
    // not find this reply.
    LoopbackServer server(pages({{"/list.txt?page=2", Reply::text("1.2.3.4:80\r\n")}}));
    const std::string address = "http://user:secret@" + server.host_port() + "/list.txt?page=2#top";

    EXPECT_EQ(fetch_page(address), "1.2.3.4:80\r\n");

    ASSERT_EQ(server.requests().size(), 1u);
    const auto request = server.requests().front();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.version, "HTTP/1.0");
    EXPECT_EQ(request.target, "/list.txt?page=2");
    EXPECT_EQ(request.header("User-Agent"), "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)");
    EXPECT_EQ(request.header("Accept"), "*/*");
    EXPECT_EQ(request.header_count("Accept"), 1u);
    EXPECT_EQ(request.header("Authorization"), "Basic dXNlcjpzZWNyZXQ="); // user:secret
    EXPECT_EQ(request.header("Pragma"), "no-cache");
    EXPECT_TRUE(request.body.empty());
}

// Unless told that an error answer is no page: then its body is dropped and
// the status named in the HTTP layer's words.
TEST(FetchPage, GivesTheBodyWhateverTheStatus) {
    // By default the body comes back whatever the status. With error_status_fails set, statuses of
    // 400 and above give "" and a problem naming the status: 404 gives "the answer was HTTP 404".
    // report.status is filled either way.
    FetchSettings errors_fail;
    errors_fail.error_status_fails = true;
    for (int status : {200, 404, 500}) {
        SCOPED_TRACE(status);
        const std::string body = "body " + std::to_string(status);
        LoopbackServer server(pages({{"/", Reply::text(body, status)}}));
        // One report serves both fetches, so the second fetch must overwrite the first one's
        // problem; for 200 it has to be "" again.
        FetchReport report;

        EXPECT_EQ(fetch_page(server.url("/"), {}, &report), body);
        EXPECT_EQ(report.status, status);
        EXPECT_EQ(report.problem, "");

        const bool error = status >= 400;
        EXPECT_EQ(fetch_page(server.url("/"), errors_fail, &report), error ? "" : body);
        EXPECT_EQ(report.status, status);
        EXPECT_EQ(report.problem, error ? "the answer was HTTP " + std::to_string(status) : "");
    }
}

// A cookie set on the way is sent along the rest of it.
TEST(FetchPage, FollowsRedirects) {
    // Two redirect kinds are chained, 302 then 301. The cookie is set on the first hop: the first
    // request carries none, and the last must send just "hop=1", without its Path attribute.
    Reply first = Reply::redirect(302, "/newer");
    first.headers.emplace_back("Set-Cookie", "hop=1; Path=/");
    LoopbackServer server(pages({{"/old", first},
                                 {"/newer", Reply::redirect(301, "/new")},
                                 {"/new", Reply::text("5.6.7.8:8080")}}));
    EXPECT_EQ(fetch_page(server.url("/old")), "5.6.7.8:8080");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header_count("Cookie"), 0u);
    EXPECT_EQ(requests[2].header("Cookie"), "hop=1");
}

TEST(FetchPage, NeverGoesThroughAProxy) {
    LoopbackServer proxy([](const auto&) { return Reply::text("from the proxy"); });
    LoopbackServer site(pages({{"/", Reply::text("from the site")}}));
    const std::string proxy_address = "http://" + proxy.host_port();
    // Lower- and upper-case forms are all set, so honouring any one of them would send the request
    // to the proxy. no_proxy is removed so that no exclusion can explain a direct connection.
    const char* variables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
    for (const char* name : variables)
        setenv(name, proxy_address.c_str(), 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");

    const std::string page = fetch_page(site.url("/"));

    // Cleared before the assertions, so later tests in this process do not inherit a proxy.
    for (const char* name : variables)
        unsetenv(name);
    EXPECT_EQ(page, "from the site");
    // Counting connections also catches an attempt that reached the proxy and then fell back to
    // the site.
    EXPECT_EQ(proxy.connections_accepted(), 0u);
}

TEST(FetchPage, UpperCaseSchemeIsFetched) {
    LoopbackServer server(pages({{"/", Reply::text("page")}}));
    // The scheme is matched without regard to case.
    EXPECT_EQ(fetch_page("HTTP://" + server.host_port() + "/"), "page");
}

TEST(FetchPage, GivesNothingForAnAddressItCannotFetch) {
    LoopbackServer server([](const auto&) { return Reply::text("page"); });
    const std::string host = server.host_port();
    // unused_port gives a port that nothing listens on, so the connection is refused at once
    // rather than hanging.
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(kestrova::test_support::unused_port()) + "/";
    const std::string addresses[] = {
        "",
        "no address at all",
        host + "/",                 // no scheme
        "ftp://" + host + "/",      // not http
        "file:///etc/hostname",     // not http
        "http://",                  // no host
        "#http://" + host + "/",    // all fragment
        " http://" + host + "/",    // not trimmed
        "http://" + host + "/a\nb", // a line break inside
        "https://" + host + "/",    // TLS to a plain server
        refused,                    // nothing listens
    };
    // Short bounds keep cases such as TLS to a plain server from stretching the test; every
    // address must give "".
    FetchSettings quick;
    quick.connect = 2s;
    quick.idle = 2s;
    for (const std::string& address : addresses) {
        SCOPED_TRACE(address);
        EXPECT_EQ(fetch_page(address, quick), "");
    }
}

// Why a page did not come is said in the HTTP layer's own words, the same
// for every caller and whatever libcurl's release calls it.
TEST(FetchPage, ReportsWhyInTheWordsOfTheHttpLayer) {
    // /hang never answers, /cut stops after the 12 bytes of its body, and /closed closes without a
    // reply. The partial /cut body is returned together with its problem.
    LoopbackServer server(pages({{"/hang", Reply::hang()},
                                 {"/cut", cut_off("1.2.3.4:80\r\n", 1000)},
                                 {"/closed", Reply::close()}}));
    const std::string host = server.host_port();
    struct Case {
        std::string address;
        std::string body;
        std::string problem;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(kestrova::test_support::unused_port()) + "/", "",
         "no connection (refused or unreachable)"},
        {server.url("/hang"), "", "timed out: nothing arrived for too long"},
        {server.url("/cut"), "1.2.3.4:80\r\n",
         "the connection closed before the whole answer came (after 12 bytes)"},
        {server.url("/closed"), "", "the connection closed without an answer"},
        {"ftp://" + host + "/", "", "not an http or https address"},
        {"http:///list", "", "no host name"},
        {"", "", "no http:// or https:// at its start"},
    };
    // A one-second idle bound ends the /hang case quickly. None of these failures counts as over
    // the size bound.
    FetchSettings quick;
    quick.idle = 1s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        FetchReport report;
        EXPECT_EQ(fetch_page(c.address, quick, &report), c.body);
        EXPECT_EQ(report.problem, c.problem);
        EXPECT_FALSE(report.over_size);
    }
}

// A self-signed page is refused as the HTTP layer refuses it, unless
// certificates are not to be checked.
TEST(FetchPage, ChecksCertificatesUnlessToldNot) {
    // Skips rather than fails when the external TLS server program is absent.
    if (!TlsPageServer::installed())
        GTEST_SKIP() << TlsPageServer::binary << " is not installed";
    std::optional<TlsPageServer> server = TlsPageServer::start("1.2.3.4:80");
    ASSERT_TRUE(server) << "the TLS server did not start";
    FetchReport report;

    // Default settings check certificates, so the self-signed page gives "". The report is reused:
    // the insecure fetch must clear its problem and set status 200.
    EXPECT_EQ(fetch_page(server->page_url(), {}, &report), "");
    EXPECT_EQ(report.problem, "the server's certificate is not trusted");

    FetchSettings insecure;
    insecure.check_certificates = false;
    EXPECT_EQ(fetch_page(server->page_url(), insecure, &report), "1.2.3.4:80");
    EXPECT_EQ(report.problem, "");
    EXPECT_EQ(report.status, 200);
}

TEST(FetchPage, ReadingThatFailsHalfWayGivesTheBytesReadSoFar) {
    LoopbackServer server(pages({{"/", cut_off("1.2.3.4:80\r\n", 1000)}}));
    // Bytes read before the connection dropped are kept rather than thrown away.
    EXPECT_EQ(fetch_page(server.url("/")), "1.2.3.4:80\r\n");
}

TEST(FetchPage, ServerThatNeverAnswersIsLeftAfterTheIdleBound) {
    LoopbackServer server([](const auto&) { return Reply::hang(); });
    FetchSettings bounds;
    bounds.idle = 1s;
    const auto start = Clock::now();
    // The bound is about 1s and the ceiling 5s leaves margin. Exactly one request shows that the
    // timeout is not followed by a retry.
    EXPECT_EQ(fetch_page(server.url("/"), bounds), "");
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(FetchPage, TricklingServerIsLeftAfterTheTotalBoundWithWhatCame) {
    // Data keeps arriving, so the 2s idle bound never fires; the 1500ms total bound ends the
    // fetch. What came before that is returned, all of it 'x'.
    LoopbackServer server([](const auto&) { return Reply::drip(100ms); });
    FetchSettings bounds;
    bounds.idle = 2s;
    bounds.total = 1500ms;
    const auto start = Clock::now();
    const std::string page = fetch_page(server.url("/"), bounds);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_FALSE(page.empty());
    EXPECT_EQ(page, std::string(page.size(), 'x'));
}

// A body longer than the size bound is cut there, and the report says so; a
// body of exactly that size is whole. NUL bytes are part of the body.
TEST(FetchPage, BodyOverTheSizeBoundIsCutAndReported) {
    // The explicit length 13 keeps the embedded NUL. 13 + 987 = 1000 bytes, exactly max_body.
    const std::string exact = std::string("1.2.3.4:80\0\r\n", 13) + std::string(1000 - 13, 'x');
    LoopbackServer server(pages({{"/endless", Reply::endless("1.2.3.4:80\r\n")},
                                 {"/exact", Reply::text(exact)},
                                 {"/over", Reply::text(exact + "y")}}));
    FetchSettings bounds;
    bounds.max_body = 1000;
    FetchReport report;

    const std::string endless = fetch_page(server.url("/endless"), bounds, &report);
    // The endless body is cut at exactly 1000 bytes; its first 24 bytes are two copies of the
    // 12-byte line.
    EXPECT_EQ(endless.size(), 1000u);
    EXPECT_EQ(endless.substr(0, 24), "1.2.3.4:80\r\n1.2.3.4:80\r\n");
    EXPECT_TRUE(report.over_size);
    EXPECT_EQ(report.problem, "longer than the size limit of 1000 bytes, only its first 1000 bytes "
                              "were read");

    // /over is 1001 bytes and comes back as the first 1000, marked over size. /exact is 1000 bytes
    // and is not over, so the bound includes its own size.
    EXPECT_EQ(fetch_page(server.url("/over"), bounds, &report), exact);
    EXPECT_TRUE(report.over_size);

    EXPECT_EQ(fetch_page(server.url("/exact"), bounds, &report), exact);
    EXPECT_FALSE(report.over_size);
    EXPECT_EQ(report.problem, "");
}

TEST(FetchPage, SeveralFetchesAtOnce) {
    // Each reply echoes its own target after 200ms. Eight fetches overlap, and each must get its
    // own page, not another thread's.
    LoopbackServer server([](const auto& request) {
        Reply reply = Reply::text("page " + request.target);
        reply.delay = 200ms;
        return reply;
    });
    std::vector<std::string> pages(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < pages.size(); ++i)
        threads.emplace_back(
            [&, i] { pages[i] = fetch_page(server.url("/" + std::to_string(i))); });
    for (auto& thread : threads)
        thread.join();
    for (std::size_t i = 0; i < pages.size(); ++i)
        EXPECT_EQ(pages[i], "page /" + std::to_string(i));
}

} // namespace
