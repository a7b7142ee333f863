// Grading proxies against our own judge on loopback: through a forwarding
// proxy that leaves from another loopback address, through tinyproxy, and
// through proxies that never reach a judge.
#include "forwarding_proxy.h"
#include "http/http_request.h"
#include "judge/grading.h"
#include "judge/judge_server.h"
#include "support/loopback_server.h"
#include "support/tinyproxy.h"

#include <gtest/gtest.h>

namespace kestrova::judge_test {
namespace {

using judge::Grade;
using judge::grade_name;
using test_support::LoopbackServer;
using test_support::ReceivedRequest;
using test_support::Reply;

// Every own_address and grade_through call in this file gets this as its timeout argument.
constexpr int timeout_seconds = 10;
// Each loop over these paths asks the judge in both of its forms: "/" gives the plain "NAME =
// value" answer and "/json" the JSON one, as the judge command test reads them.
const std::string judge_paths[] = {"/", "/json"};

// Each test gets a fresh judge, started with the marker "kestrova-probe"; a failed start stops the
// test in SetUp, so no test body ever reaches a null judge_.
class Grading : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        judge_ = judge::JudgeServer::start({.marker = "kestrova-probe"}, &error);
        ASSERT_TRUE(judge_) << error;
    }
    std::string judge_url(const std::string& path) const {
        return "http://" + judge_->address() + path;
    }

    std::unique_ptr<judge::JudgeServer> judge_;
};

// With no proxy between us, the judge must report the loopback address this test connects from, on
// both paths, with an empty error.
TEST_F(Grading, OwnAddressIsWhereTheJudgeSawUsFrom) {
    for (const std::string& path : judge_paths) {
        const judge::OwnAddress own = judge::own_address(judge_url(path), timeout_seconds);
        EXPECT_EQ(own.error, "") << path;
        EXPECT_EQ(own.address, "127.0.0.1") << path;
    }
}

// Each URL fails in its own way: nothing listens on an unused port, a page without judge fields, a
// 404, a garbage reply and a string that is no URL; each must give an empty address and a reason.
TEST(OwnAddress, SaysWhyWhenThereIsNoJudge) {
    LoopbackServer page([](const ReceivedRequest&) { return Reply::text("<html>hello</html>"); });
    LoopbackServer missing([](const ReceivedRequest& request) {
        Reply reply = Reply::echo(request);
        // The body echoes the request, but the loop below still expects an error for this 404
        // reply.
        reply.status = 404;
        return reply;
    });
    LoopbackServer garbage([](const ReceivedRequest&) { return Reply::garbage(); });
    const std::string urls[] = {"http://127.0.0.1:" + std::to_string(test_support::unused_port()) +
                                    "/",
                                page.url(), missing.url(), garbage.url(), "not a url"};
    for (const std::string& url : urls) {
        const judge::OwnAddress own = judge::own_address(url, timeout_seconds);
        EXPECT_EQ(own.address, "") << url;
        EXPECT_NE(own.error, "") << url;
    }
}

TEST_F(Grading, ThroughAForwardingProxyInBothForms) {
    struct Case {
        std::vector<std::string> added_headers;
        Grade grade;
    };
    const Case cases[] = {
        {{}, Grade::elite},
        {{"Via: 1.1 forwarder"}, Grade::anonymous},
        {{"X-Real-IP: 10.20.30.40"}, Grade::anonymous},
        {{"X-Forwarded-For: {client}"}, Grade::transparent},
        {{"Forwarded: for={client};proto=http"}, Grade::transparent},
        // The address on a folded line still counts.
        {{"X-Forwarded-For:\r\n {client}"}, Grade::transparent},
        {{"X-Forwarded-For: 10.9.8.7,\r\n\t{client}"}, Grade::transparent},
        {{"Via:\r\n 1.1 forwarder"}, Grade::anonymous},
    };
    const std::string own = judge::own_address(judge_url("/"), timeout_seconds).address;
    ASSERT_EQ(own, "127.0.0.1");
    for (const Case& c : cases) {
        ForwardingProxy proxy("127.0.0.2", c.added_headers);
        for (const std::string& path : judge_paths) {
            // The elite case adds no header, so its trace shows only the path.
            SCOPED_TRACE(path + " " + (c.added_headers.empty() ? "" : c.added_headers[0]));
            const judge::GradeOutcome outcome =
                judge::grade_through(proxy.host_port(), judge_url(path), own, timeout_seconds);
            ASSERT_TRUE(outcome.grade.has_value()) << outcome.error;
            EXPECT_STREQ(grade_name(*outcome.grade), grade_name(c.grade));
            // The exit address is where the judge saw the request come from, so it must be the
            // proxy's own address.
            EXPECT_EQ(outcome.exit_address, "127.0.0.2");
        }
    }
}

// Tinyproxy on loopback leaves from 127.0.0.1, this machine's own address,
// so it is honestly transparent here; seen from another machine it is
// anonymous, because it announces itself with Via.
TEST_F(Grading, TinyproxyAnnouncesItselfWithVia) {
    if (!test_support::Tinyproxy::installed())
        GTEST_SKIP() << "tinyproxy is not installed";
    auto tinyproxy = test_support::Tinyproxy::start();
    ASSERT_TRUE(tinyproxy);
    for (const std::string& path : judge_paths) {
        SCOPED_TRACE(path);
        // Here our own address is also the one tinyproxy leaves from, so the judge's REMOTE_ADDR
        // alone makes it transparent.
        const judge::GradeOutcome here = judge::grade_through(
            tinyproxy->host_port(), judge_url(path), "127.0.0.1", timeout_seconds);
        ASSERT_TRUE(here.grade.has_value()) << here.error;
        EXPECT_EQ(*here.grade, Grade::transparent);
        EXPECT_EQ(here.exit_address, "127.0.0.1");
        // Told that our address is an unrelated one, grading no longer matches REMOTE_ADDR, and
        // only tinyproxy's Via header remains to make it anonymous.
        const judge::GradeOutcome elsewhere = judge::grade_through(
            tinyproxy->host_port(), judge_url(path), "198.51.100.7", timeout_seconds);
        ASSERT_TRUE(elsewhere.grade.has_value()) << elsewhere.error;
        EXPECT_EQ(*elsewhere.grade, Grade::anonymous);
    }
    // A direct fetch through tinyproxy shows the Via line it sends, as the plain answer echoes it.
    const std::string answer =
        http::http_request({.url = judge_url("/"), .proxy = tinyproxy->host_port()});
    EXPECT_NE(answer.find("HTTP_VIA = 1.1 kestrova-test-proxy"), std::string::npos) << answer;
}

// None of these reaches a judge: an unused port, a wrong page, a refusal, a hang-up and an empty
// proxy string; each must give no grade, a reason and no exit address.
TEST_F(Grading, ProxiesThatBringNoJudgeAnswerHaveNoGrade) {
    LoopbackServer wrong_page(test_support::simulated_proxy(
        [](const ReceivedRequest&) { return Reply::text("Welcome to our portal"); }));
    LoopbackServer refusing(test_support::simulated_proxy(
        [](const ReceivedRequest&) { return Reply::text("REMOTE_ADDR = 10.0.0.1\n", 403); }));
    LoopbackServer hanging_up(
        test_support::simulated_proxy([](const ReceivedRequest&) { return Reply::close(); }));
    const std::string proxies[] = {"127.0.0.1:" + std::to_string(test_support::unused_port()),
                                   wrong_page.host_port(), refusing.host_port(),
                                   hanging_up.host_port(), ""};
    for (const std::string& proxy : proxies) {
        const judge::GradeOutcome outcome =
            judge::grade_through(proxy, judge_url("/"), "127.0.0.1", timeout_seconds);
        EXPECT_FALSE(outcome.grade.has_value()) << proxy;
        EXPECT_NE(outcome.error, "") << proxy;
        EXPECT_EQ(outcome.exit_address, "") << proxy;
    }
}

} // namespace
} // namespace kestrova::judge_test
