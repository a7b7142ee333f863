// Reading request heads: what is kept, what is refused, and that a head sent
// a byte at a time reads exactly as one sent at once.
#include "judge/request_head.h"

#include <gtest/gtest.h>

namespace kestrova::judge {
namespace {

using State = HeadReader::State;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The limit given to every reader; the oversized cases are built just past it.
constexpr std::size_t limit = 4096;

// Feeds `bytes` one more byte each time, as a slow client sends them, and
// checks that the first outcome matches reading them at once.
HeadReader read_both_ways(const std::string& bytes) {
    HeadReader at_once(limit);
    at_once.read(bytes);
    HeadReader slowly(limit);
    // Each read gets the whole prefix so far, not only the new byte, and the loop stops at the
    // first outcome that is not incomplete.
    for (std::size_t end = 1; end <= bytes.size(); ++end)
        if (slowly.read(std::string_view(bytes).substr(0, end)) != State::incomplete)
            break;
    EXPECT_EQ(slowly.state(), at_once.state()) << bytes;
    EXPECT_EQ(slowly.status(), at_once.status()) << bytes;
    EXPECT_EQ(slowly.length(), at_once.length()) << bytes;
    EXPECT_EQ(slowly.head().headers, at_once.head().headers) << bytes;
    // The at-once reader is returned; the slow one only has to agree with it.
    return at_once;
}

TEST(HeadReader, KeepsWhatWasSentAndJoinsFoldedLines) {
    struct Case {
        std::string head;
        Headers headers;
    };
    // Values lose surrounding spaces and tabs, and a continuation line of whitespace alone adds
    // nothing. Empty values and non-UTF-8 bytes are kept as sent.
    const Case cases[] = {
        {"GET /a?b HTTP/1.1\r\nhost: a\r\nX-Zeta:  spaced\t\r\n\r\n",
         {{"host", "a"}, {"X-Zeta", "spaced"}}},
        // A folded value continues the line before it, joined by one space.
        {"GET / HTTP/1.1\r\nX-Forwarded-For: 1.1.1.1\r\n 2.2.2.2\r\nHost: a\r\n\r\n",
         {{"X-Forwarded-For", "1.1.1.1 2.2.2.2"}, {"Host", "a"}}},
        {"GET / HTTP/1.1\r\nX-Forwarded-For:\r\n\t 127.0.0.1 \r\n\r\n",
         {{"X-Forwarded-For", "127.0.0.1"}}},
        {"GET / HTTP/1.1\r\nVia: 1.1 a,\r\n 1.1 b,\r\n \t \r\n\t1.1 c\r\n\r\n",
         {{"Via", "1.1 a, 1.1 b, 1.1 c"}}},
        // Bare LF line ends, and blank lines before the request.
        {"\r\n\nGET / HTTP/1.0\nA: 1\n\n", {{"A", "1"}}},
        {"GET / HTTP/1.1\r\nX-Empty:\r\nX-Bytes: \xB0\xD9 caf\xC3\xA9\r\n\r\n",
         {{"X-Empty", ""}, {"X-Bytes", "\xB0\xD9 caf\xC3\xA9"}}},
    };
    for (const Case& c : cases) {
        // "BODY" follows each head, so a length() equal to the head's size shows that the reader
        // stops at the blank line and takes no body bytes.
        const HeadReader reader = read_both_ways(c.head + "BODY");
        ASSERT_EQ(reader.state(), State::complete) << c.head << reader.reason();
        EXPECT_EQ(reader.head().headers, c.headers) << c.head;
        EXPECT_EQ(reader.length(), c.head.size()) << c.head;
    }
    // An absolute-form target, with its port and query, is kept byte for byte.
    const HeadReader reader = read_both_ways("OPTIONS http://x.test:81/p?q=%20 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reader.head().method, "OPTIONS");
    EXPECT_EQ(reader.head().target, "http://x.test:81/p?q=%20");
}

TEST(HeadReader, RefusesWhatTwoReadersCouldReadTwoWays) {
    struct Case {
        std::string head;
        int status;
    };
    // 400 covers ambiguous lengths, bad encodings and malformed syntax, and 505 an unsupported
    // version. 414 is for a request line past the limit, where blank lines before it count too;
    // 431 is for a header line past it. Duplicate names match case-insensitively, and a repeated
    // equal length is still refused.
    const Case cases[] = {
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 6\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
        {"GE\x01T / HTTP/1.1\r\n\r\n", 400},
        {std::string("G\0T / HTTP/1.1\r\n\r\n", 18), 400},
        {"GET\r/ HTTP/1.1\r\n\r\n", 400},
        {"GE(T / HTTP/1.1\r\n\r\n", 400},
        {"GET /a\x7f HTTP/1.1\r\n\r\n", 400},
        {"GET /a\tb HTTP/1.1\r\n\r\n", 400},
        {"GET  / HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.1 \r\n\r\n", 400},
        {"GET / http/1.1\r\n\r\n", 400},
        {"GET /\r\n\r\n", 400},
        {"GET / HTTP/2.0\r\n\r\n", 505},
        {"GET / HTTP/1.1\r\n folded before any header\r\nHost: a\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n: a\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX-A: b\rc\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX-A: b\x1b[31m\r\n\r\n", 400},
        {"GET /" + std::string(limit, 'u') + " HTTP/1.1\r\n\r\n", 414},
        {std::string(limit + 1, '\n'), 414},
        {"GET / HTTP/1.1\r\nX-Big: " + std::string(limit, 'b') + "\r\n\r\n", 431},
    };
    for (const Case& c : cases) {
        const HeadReader reader = read_both_ways(c.head);
        EXPECT_EQ(reader.state(), State::rejected) << c.head.substr(0, 60);
        EXPECT_EQ(reader.status(), c.status) << c.head.substr(0, 60);
        EXPECT_FALSE(reader.reason().empty());
    }
}

TEST(HeadReader, RefusesForbiddenBytesBeforeTheLineEnds) {
    HeadReader reader(limit);
    EXPECT_EQ(reader.read("GET / HTTP/1.1\r\nHost: a\r"), State::incomplete);
    // The reader gets the whole buffer again. The NUL is refused as soon as it is seen, while the
    // lone CR at the end above only waits, since an LF may follow it.
    EXPECT_EQ(reader.read(std::string("GET / HTTP/1.1\r\nHost: a\r\nX\0", 27)), State::rejected);
    HeadReader binary(limit);
    // A control byte as the first byte is enough to refuse, with no line end needed.
    EXPECT_EQ(binary.read(std::string("\x16\x03\x01\x02\x00\x01\x00", 7)), State::rejected);
}

TEST(HeadReader, TellsTheBodyAndWhetherTheConnectionMayServeAgain) {
    using Body = RequestHead::Body;
    struct Case {
        std::string head;
        Body body;
        std::uint64_t length;
        bool keep_alive;
    };
    // HTTP/1.1 keeps the connection by default and HTTP/1.0 does not, and a Connection token of
    // close or keep-alive overrides either; HTTP/1.9 is treated like 1.1. A zero length means no
    // body, and leading zeros read as decimal, so 0012 is 12. Transfer-Encoding lines combine,
    // matched case-insensitively, and a final chunked gives a chunked body with length 0.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", Body::none, 0, true},
        {"GET / HTTP/1.1\r\nConnection: Keep-Alive, close\r\n\r\n", Body::none, 0, false},
        {"GET / HTTP/1.0\r\n\r\n", Body::none, 0, false},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", Body::none, 0, true},
        {"GET / HTTP/1.9\r\n\r\n", Body::none, 0, true},
        {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", Body::none, 0, true},
        {"POST / HTTP/1.1\r\nContent-Length: 0012\r\n\r\n", Body::length, 12, true},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: Chunked\r\n\r\n",
         Body::chunked, 0, true},
    };
    for (const Case& c : cases) {
        const HeadReader reader = read_both_ways(c.head);
        ASSERT_EQ(reader.state(), State::complete) << c.head << reader.reason();
        EXPECT_EQ(reader.head().body, c.body) << c.head;
        EXPECT_EQ(reader.head().content_length, c.length) << c.head;
        EXPECT_EQ(reader.head().keep_alive, c.keep_alive) << c.head;
    }
}

} // namespace
} // namespace kestrova::judge
