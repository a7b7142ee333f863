// The body a probe hands on for --integrity: digested whole, kept up to its
// limit, and read on past the marker only when a limit asks for it.
#include "support/loopback_server.h"
#include "verify/body_capture.h"
#include "verify/probe.h"

#include <gtest/gtest.h>

namespace kestrova::verify {
namespace {

using test_support::Reply;

std::string hex(const Sha256& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest)
        text.append({digits[byte >> 4], digits[byte & 15]});
    return text;
}

TEST(BodyCapture, DigestsWhatItKeepsAndStopsPastItsLimit) {
    EXPECT_EQ(hex(sha256_of("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    BodyCapture whole(10);
    EXPECT_TRUE(whole.feed("ab"));
    EXPECT_TRUE(whole.feed("c"));
    CapturedBody abc = whole.finish(false);
    EXPECT_EQ(abc.bytes, "abc");
    EXPECT_EQ(abc.sha256, sha256_of("abc"));
    EXPECT_FALSE(abc.over_limit);

    BodyCapture bounded(4);
    EXPECT_TRUE(bounded.feed("abc"));
    EXPECT_FALSE(bounded.feed("defg"));
    EXPECT_FALSE(bounded.feed("h"));
    CapturedBody cut = bounded.finish(true);
    EXPECT_EQ(cut.bytes, "abcd");
    EXPECT_TRUE(cut.over_limit);
    EXPECT_FALSE(cut.cut_short); // stopped by its own limit, not by a failure
}

class ProbeBody : public ::testing::Test {
protected:
    std::string proxy_replying(Reply reply) {
        const std::string address = "127.0.0." + std::to_string(2 + next_++);
        const std::uint16_t port = loop.listen(
            address, 0, test_support::simulated_proxy([reply](const auto&) { return reply; }));
        return address + ":" + std::to_string(port);
    }

    ProbeConfig config;
    test_support::ServerLoop loop;

private:
    int next_ = 0;
};

TEST_F(ProbeBody, ReadsOnPastTheMarkerOnlyWithALimit) {
    const std::string page = "<p>百度一下</p>" + std::string(200'000, 'x');
    const std::string proxy = proxy_replying(Reply::text(page));
    config.probe_url = "http://127.0.0.1:9/"; // the simulated proxy answers for it

    ProbeResult plain = probe_proxy_address(1, proxy, config, 5);
    EXPECT_TRUE(plain.usable());
    EXPECT_FALSE(plain.body);

    config.body_limit = 1 << 20;
    ProbeResult captured = probe_proxy_address(1, proxy, config, 5);
    ASSERT_TRUE(captured.usable());
    ASSERT_TRUE(captured.body);
    EXPECT_EQ(captured.body->bytes, page);
    EXPECT_EQ(captured.body->sha256, sha256_of(page));
    EXPECT_FALSE(captured.body->over_limit);
}

// An endless body after the marker ends at the limit, not at the time-out.
TEST_F(ProbeBody, EndlessBodyStopsAtTheLimit) {
    const std::string proxy = proxy_replying(Reply::endless("<p>百度一下</p>\n"));
    config.probe_url = "http://127.0.0.1:9/";
    config.body_limit = 64 * 1024;
    ProbeResult result = probe_proxy_address(1, proxy, config, 60);
    ASSERT_TRUE(result.usable()) << result.failure.text();
    ASSERT_TRUE(result.body);
    EXPECT_TRUE(result.body->over_limit);
    EXPECT_FALSE(result.body->cut_short);
    EXPECT_EQ(result.body->bytes.size(), config.body_limit);
}

} // namespace
} // namespace kestrova::verify
