// Reading judges' answers in both common forms, and the grade that follows.
#include "judge/judge_answer.h"
#include "judge/judge_echo.h"

#include <gtest/gtest.h>

namespace kestrova::judge {
namespace {

// Stands for this machine's own address; grading matches it against REMOTE_ADDR and the values of
// forwarding headers.
constexpr const char* own = "198.51.100.7";

struct GradeCase {
    const char* name;
    std::string body;
    std::string own_address;
    Grade grade;
    std::string exit_address;
};

TEST(JudgeAnswer, GradesAndExitAddressInBothForms) {
    // REMOTE_ADDR names the exit address, and none of these lines reveals a proxy, so this head by
    // itself grades elite.
    const std::string plain_head = "REMOTE_ADDR = 203.0.113.5\nREMOTE_PORT = 40000\n"
                                   "REQUEST_METHOD = GET\nREQUEST_URI = /\n"
                                   "HTTP_HOST = judge.example:80\nHTTP_USER_AGENT = probe\n";
    const GradeCase cases[] = {
        {"plain, nothing added", plain_head, own, Grade::elite, "203.0.113.5"},
        {"plain, Via", plain_head + "HTTP_VIA = 1.1 cache (squid)\n", own, Grade::anonymous,
         "203.0.113.5"},
        {"plain, own address forwarded", plain_head + "HTTP_X_FORWARDED_FOR = 198.51.100.7\n", own,
         Grade::transparent, "203.0.113.5"},
        {"plain, own address with a port, lower-case name",
         plain_head + "http_x_real_ip = 198.51.100.7:5555\n", own, Grade::transparent,
         "203.0.113.5"},
        {"plain, the judge saw this machine itself", "REMOTE_ADDR = 198.51.100.7\n", own,
         Grade::transparent, "198.51.100.7"},
        {"plain, a longer address is not ours",
         plain_head + "HTTP_X_FORWARDED_FOR = 198.51.100.71\n", own, Grade::anonymous,
         "203.0.113.5"},
        {"plain, an IPv4-mapped own address", plain_head + "HTTP_CLIENT_IP = ::ffff:198.51.100.7\n",
         own, Grade::transparent, "203.0.113.5"},
        {"plain, own address under a header name with a dot, as our judge echoes it",
         plain_head + "HTTP_X.ORIGINAL_CLIENT = 198.51.100.7\n", own, Grade::transparent,
         "203.0.113.5"},
        {"plain, only Host and Referer name the address",
         "REMOTE_ADDR = 203.0.113.5\nHTTP_HOST = 198.51.100.7:8080\n"
         "HTTP_REFERER = http://198.51.100.7:8080/\n",
         own, Grade::elite, "203.0.113.5"},
        {"plain in an HTML page",
         "<html><body><pre>\nREMOTE_ADDR = 203.0.113.5<br>\nHTTP_PROXY_CONNECTION = keep-alive<br>"
         "\n</pre></body></html>",
         own, Grade::anonymous, "203.0.113.5"},
        {"plain, IPv6 in Forwarded, other case",
         "REMOTE_ADDR = 2001:db8::9\nHTTP_FORWARDED = for=\"[2001:DB8::1]:4711\"\n", "2001:db8::1",
         Grade::transparent, "2001:db8::9"},
        {"json, origin list names us", R"({"origin": "198.51.100.7, 203.0.113.5", "headers": {}})",
         own, Grade::transparent, "203.0.113.5"},
        {"json, ip and Via", R"({"ip": "203.0.113.5", "headers": {"Via": "1.0 proxy"}})", own,
         Grade::anonymous, "203.0.113.5"},
        {"json, header names in any case",
         R"({"origin": "203.0.113.5", "headers": {"cf-connecting-ip": "192.0.2.1"}})", own,
         Grade::anonymous, "203.0.113.5"},
        {"json, a list value naming us",
         R"({"origin": "203.0.113.5", "headers": {"X-Forwarded-For": ["10.0.0.1", "198.51.100.7"]}})",
         own, Grade::transparent, "203.0.113.5"},
        {"json, nothing added",
         R"({"origin": "203.0.113.5", "headers": {"Host": "198.51.100.7", "Accept": "*/*"}})", own,
         Grade::elite, "203.0.113.5"},
        {"no own address known", plain_head + "HTTP_X_FORWARDED_FOR = 198.51.100.7\n", "",
         Grade::anonymous, "203.0.113.5"},
    };
    for (const GradeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsing and grading are separate steps: the view gives the exit address, and grade_view
        // then judges it against the own address of each case.
        const ParsedAnswer parsed = parse_judge_answer(c.body);
        ASSERT_TRUE(parsed.view.has_value()) << parsed.error;
        EXPECT_EQ(parsed.view->client_address, c.exit_address);
        // Comparing the names as strings makes a failure print readable grades.
        EXPECT_STREQ(grade_name(grade_view(*parsed.view, c.own_address)), grade_name(c.grade));
    }
}

// None of these bodies yields a client address: empty or blank text, HTML without fields, headers
// with no REMOTE_ADDR, an empty REMOTE_ADDR, broken JSON, a JSON array, JSON without origin or ip,
// a non-string origin, or an origin made only of separators.
TEST(JudgeAnswer, AnswersThatAreNoJudgeAreErrors) {
    const std::string bodies[] = {
        "",
        "   \r\n",
        "<html><body>Service unavailable</body></html>",
        "HTTP_VIA = 1.1 proxy\n",
        "REMOTE_ADDR =\n",
        "{",
        "[1, 2]",
        R"({"headers": {"Via": "x"}})",
        R"({"origin": 42})",
        R"({"origin": " , "})",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        const ParsedAnswer parsed = parse_judge_answer(body);
        EXPECT_FALSE(parsed.view.has_value());
        EXPECT_FALSE(parsed.error.empty());
    }
}

// Any proxy on the way can answer for the judge; nesting as deep as the
// largest answer read (256 KiB) once overflowed the stack.
TEST(JudgeAnswer, DeeplyNestedJsonIsRefused) {
    // Wraps the X-Real-IP value in depth arrays, so the body nests depth + 2 deep: depth 30 gives
    // 32 levels.
    const auto nested = [](std::size_t depth) {
        return R"({"ip": "203.0.113.5", "headers": {"X-Real-IP": )" + std::string(depth, '[') +
               "\"198.51.100.7\"" + std::string(depth, ']') + "}}";
    };
    // Two levels for the answer and its headers, the rest in the value.
    const ParsedAnswer deepest_read = parse_judge_answer(nested(30));
    // At 32 levels the answer is still read, and the address is still found inside the arrays,
    // which grades transparent.
    ASSERT_TRUE(deepest_read.view.has_value()) << deepest_read.error;
    EXPECT_EQ(grade_view(*deepest_read.view, own), Grade::transparent);

    // Depth 31 is the first refused; 128 Ki brackets on each side make a body of over 256 KiB,
    // which must also be refused with the same fixed message.
    for (std::size_t depth : {std::size_t{31}, std::size_t{128 * 1024}}) {
        const ParsedAnswer parsed = parse_judge_answer(nested(depth));
        EXPECT_FALSE(parsed.view.has_value()) << depth;
        EXPECT_EQ(parsed.error, "the judge's JSON answer is nested too deeply");
    }
    // Brackets inside strings are text, not nesting.
    const ParsedAnswer in_strings = parse_judge_answer(
        R"({"ip": "203.0.113.5", "headers": {"X": ")" + std::string(1000, '[') + "\"}}");
    EXPECT_TRUE(in_strings.view.has_value()) << in_strings.error;
}

// Both header spellings and the CGI style with HTTP_ count, in any case, but only whole names do:
// X-Forwarded-Fort and HTTP_VIAS must not match.
TEST(JudgeAnswer, ProxyHeadersAreKnownInEitherNamingStyle) {
    for (const char* name :
         {"Via", "HTTP_VIA", "x-forwarded-for", "HTTP_X_FORWARDED_FOR", "Forwarded", "X-Real-IP",
          "Client-IP", "Proxy-Connection", "X-Proxy-ID", "X-Forwarded-Host", "X-Forwarded-Proto",
          "X-Forwarded-Server", "Forwarded-For", "True-Client-IP", "HTTP_CF_CONNECTING_IP"})
        EXPECT_TRUE(reveals_proxy(name)) << name;
    for (const char* name : {"Host", "HTTP_USER_AGENT", "Accept", "X-Forwarded-Fort", "HTTP_VIAS",
                             "Connection", "Referer"})
        EXPECT_FALSE(reveals_proxy(name)) << name;
}

// The same seen request, echoed in each form, must parse back to its remote address and its three
// headers in their order.
TEST(JudgeEcho, BothFormsReadBackAsWhatWasSeen) {
    const SeenRequest seen{
        "192.0.2.44",
        51234,
        "GET",
        "/path?q=1",
        {{"Host", "judge:80"}, {"X-Forwarded-For", "192.0.2.1"}, {"Via", "1.1 p"}}};
    for (const std::string& body : {plain_echo(seen, "MARK"), json_echo(seen, "MARK")}) {
        SCOPED_TRACE(body);
        const ParsedAnswer parsed = parse_judge_answer(body);
        ASSERT_TRUE(parsed.view.has_value()) << parsed.error;
        EXPECT_EQ(parsed.view->client_address, "192.0.2.44");
        ASSERT_EQ(parsed.view->headers.size(), 3u);
        // Whichever spelling the name comes back in, canonical_header_name must turn it into
        // X_FORWARDED_FOR.
        EXPECT_EQ(canonical_header_name(parsed.view->headers[1].first), "X_FORWARDED_FOR");
        EXPECT_EQ(parsed.view->headers[1].second, "192.0.2.1");
        EXPECT_EQ(grade_view(*parsed.view, "192.0.2.1"), Grade::transparent);
        EXPECT_NE(body.find("MARK"), std::string::npos);
    }
}

// Repeated headers join as "1, 2"; the bytes FF FE are not UTF-8 and come out as EF BF BD, the
// encoding of U+FFFD; and an empty marker leaves no marker key at all.
TEST(JudgeEcho, JsonJoinsRepeatedHeadersAndReplacesBytesThatAreNotUtf8) {
    const SeenRequest seen{
        "192.0.2.44", 1, "GET", "/json", {{"X-A", "1"}, {"X-A", "2"}, {"X-Bin", "\xff\xfe ok"}}};
    const std::string body = json_echo(seen, "");
    EXPECT_NE(body.find(R"("X-A": "1, 2")"), std::string::npos) << body;
    EXPECT_NE(body.find("\xEF\xBF\xBD"), std::string::npos) << body; // U+FFFD
    EXPECT_EQ(body.find("marker"), std::string::npos);
}

} // namespace
} // namespace kestrova::judge
