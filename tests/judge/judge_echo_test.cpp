// The judge's two answer forms with bytes that could break them: each field
// stays one line of the text answer, and the JSON answer stays valid JSON
// with the bytes it was given.
#include "judge/judge_answer.h"
#include "judge/judge_echo.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrova::judge {
namespace {

SeenRequest request_with_control_bytes() {
    SeenRequest seen;
    seen.client_address = "192.0.2.9";
    seen.client_port = 4321;
    seen.method = "G\r\nREMOTE_ADDR = 6.6.6.6\x01";
    seen.uri = "/a\x7f\x1b[2J";
    seen.headers = {{"X-A\nHTTP_VIA", std::string("tab\there\0", 9)}, {"X-B", "caf\xC3\xA9"}};
    return seen;
}

TEST(JudgeEcho, ControlBytesAreEscapedInTheTextAnswer) {
    const std::string text = plain_echo(request_with_control_bytes(), "mark");
    EXPECT_EQ(text, "REMOTE_ADDR = 192.0.2.9\n"
                    "REMOTE_PORT = 4321\n"
                    "REQUEST_METHOD = G\\x0D\\x0AREMOTE_ADDR = 6.6.6.6\\x01\n"
                    "REQUEST_URI = /a\\x7F\\x1B[2J\n"
                    "HTTP_X_A\\x0AHTTP_VIA = tab\there\\x00\n"
                    "HTTP_X_B = caf\xC3\xA9\n"
                    "MARKER = mark\n");
    // Read back, the client is still the one the judge saw, and no header
    // was made up.
    const ParsedAnswer parsed = parse_judge_answer(text);
    ASSERT_TRUE(parsed.view) << parsed.error;
    EXPECT_EQ(parsed.view->client_address, "192.0.2.9");
    EXPECT_EQ(parsed.view->headers.size(), 1u);
}

TEST(JudgeEcho, ControlBytesLeaveTheJsonAnswerValid) {
    const SeenRequest seen = request_with_control_bytes();
    const auto answer = nlohmann::json::parse(json_echo(seen, "mark"), nullptr, false);
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["method"], seen.method);
    EXPECT_EQ(answer["uri"], seen.uri);
    EXPECT_EQ(answer["headers"]["X-A\nHTTP_VIA"], seen.headers[0].second);
    EXPECT_EQ(answer["headers"]["X-B"], "caf\xC3\xA9");
}

} // namespace
} // namespace kestrova::judge
