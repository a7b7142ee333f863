// The bytes of each protocol: what a client sends serve, and what serve
// sends each kind of upstream.
#include "serve/wire.h"

#include <gtest/gtest.h>

namespace kestrova::serve {
namespace {

using namespace std::string_literals;

TEST(Wire, ARequestHeadIsReadAndForwardedWithoutTheHopHeaders) {
    const std::string bytes = "GET http://example.test:8080/a?b HTTP/1.1\r\nHost: example.test\r\n"
                              "Proxy-Authorization: Basic eDp5\r\nProxy-Connection: keep-alive\r\n"
                              "Connection: keep-alive\r\nAccept: */*\r\n\r\nbody";
    // head_end gives the length up to and including the blank line, here everything but the
    // four-byte body; with no blank line yet it gives 0.
    ASSERT_EQ(head_end(bytes), bytes.size() - 4);
    EXPECT_EQ(head_end("GET / HTTP/1.1\r\nHost: x\r\n"), 0u);
    std::optional<RequestHead> head = parse_request_head(bytes.substr(0, head_end(bytes)));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("proxy-authorization"), "Basic eDp5");
    std::string path;
    std::optional<Target> target = absolute_target(head->target, path);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->host, "example.test");
    EXPECT_EQ(target->port, 8080);
    EXPECT_EQ(path, "/a?b");
    // The forwarded head uses the origin-form path, keeps Host and Accept, drops
    // Proxy-Authorization, Proxy-Connection and Connection, and ends with Connection: close.
    EXPECT_EQ(
        forwarded_head(*head, path, ""),
        "GET /a?b HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\nConnection: close\r\n\r\n");
    // Bytes that do not begin with a request line yield no head.
    EXPECT_FALSE(parse_request_head("\x16\x03\x01 hello\r\n\r\n"));
    // Only plain http targets without user info are taken; a bracketed IPv6 host with no port gets
    // port 80.
    EXPECT_FALSE(absolute_target("https://example.test/", path));
    EXPECT_FALSE(absolute_target("http://user@example.test/", path));
    EXPECT_EQ(absolute_target("http://[::1]/", path)->port, 80);
}

TEST(Wire, BasicCredentials) {
    EXPECT_EQ(basic_credentials("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(basic_credentials("a", "bc"), "Basic YTpiYw==");
    // The scheme matches in any case; a value missing its base64 padding, or another scheme,
    // fails.
    EXPECT_TRUE(credentials_match("basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "Aladdin", "open sesame"));
    EXPECT_FALSE(credentials_match("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ", "Aladdin", "open sesame"));
    EXPECT_FALSE(
        credentials_match("Bearer QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "Aladdin", "open sesame"));
}

TEST(Wire, UpstreamHandshakes) {
    // An IPv6 host is bracketed in both the request line and the Host header.
    EXPECT_EQ(http_connect_request({"::1", 443}, "", ""),
              "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n");
    EXPECT_EQ(http_status("HTTP/1.0 407 Proxy Authentication Required\r\n"), 407);
    // Anything that is not an HTTP status line gives -1.
    EXPECT_EQ(http_status("\x05\xff"), -1);
    // The port goes out big-endian, 80 as 0x00 0x50, and the user id ends with a zero byte.
    EXPECT_EQ(*socks4_request({"10.0.0.1", 80}, false, "u"),
              "\x04\x01\x00\x50\x0a\x00\x00\x01u\0"s);
    EXPECT_FALSE(socks4_request({"example.test", 80}, false, ""));
    EXPECT_EQ(*socks4_request({"example.test", 80}, true, ""),
              "\x04\x01\x00\x50\x00\x00\x00\x01\0example.test\0"s);
    // 0x0c is the 12 bytes of example.test and 0x01bb is port 443; the literal is split so the hex
    // escape does not swallow the letters after it.
    EXPECT_EQ(socks5_connect_request({"example.test", 443}), "\x05\x01\x00\x03\x0c"
                                                             "example.test\x01\xbb"s);
    // Each field is length-prefixed; splitting the literal after \x02 and \x01 keeps "ab" and "c"
    // out of the hex escapes.
    EXPECT_EQ(socks5_password_request("ab", "c"), "\x01\x02"
                                                  "ab\x01"
                                                  "c"s);
    // The length follows from the address type: type 1 gives 4 head bytes, 4 address bytes and 2
    // port bytes, 10 in all; type 3 with a name length of 4 gives 4 + 1 + 4 + 2 = 11. Too few
    // bytes to tell give 0, a non-SOCKS5 answer -1.
    EXPECT_EQ(socks5_reply_length("\x05\x00\x00\x01\x7f"s), 10);
    EXPECT_EQ(socks5_reply_length("\x05\x00\x00\x03\x04"s), 11);
    EXPECT_EQ(socks5_reply_length("\x05\x00"s), 0);
    EXPECT_EQ(socks5_reply_length("HTTP/"s), -1);
}

TEST(Wire, TheClientsSocks5Negotiation) {
    // The method count says two but only one follows, so nothing is consumed yet.
    EXPECT_EQ(read_socks5_greeting("\x05\x02\x00"s).length, 0u);
    Socks5Greeting greeting = read_socks5_greeting("\x05\x02\x00\x02"s);
    EXPECT_EQ(greeting.length, 4u);
    EXPECT_EQ(greeting.methods, "\x00\x02"s);
    // 1 version byte + 1 length + "u" + 1 length + "pw" = 6 bytes.
    Socks5Login login = read_socks5_login("\x01\x01u\x02pw"s);
    EXPECT_EQ(login.length, 6u);
    EXPECT_EQ(login.user, "u");
    EXPECT_EQ(login.password, "pw");
    // 4 head bytes + 1 length + "host" + 2 port bytes = 11; 0x0050 is port 80.
    Socks5Request named = read_socks5_request("\x05\x01\x00\x03\x04host\x00\x50"s);
    EXPECT_EQ(named.length, 11u);
    EXPECT_EQ(named.target.host, "host");
    EXPECT_EQ(named.target.port, 80);
    EXPECT_FALSE(named.refusal);
    EXPECT_EQ(read_socks5_request("\x05\x01\x00\x01\x7f\x00\x00\x01\x00"s).length,
              0u); // a byte short
    // 0x1f90 is port 8080; an IPv4 address is written in dotted form.
    EXPECT_EQ(read_socks5_request("\x05\x01\x00\x01\x7f\x00\x00\x01\x1f\x90"s).target.host,
              "127.0.0.1");
    EXPECT_EQ(read_socks5_request("\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50"s).refusal,
              Socks5Reply::command_not_supported); // BIND
    // An unknown address type is refused rather than waited on.
    EXPECT_EQ(read_socks5_request("\x05\x01\x00\x09\x00\x00"s).refusal,
              Socks5Reply::address_type_not_supported);
    Socks5Request v6 = read_socks5_request(
        "\x05\x01\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x50"s);
    // An IPv6 address is written as eight full four-digit groups, without shortening.
    EXPECT_EQ(v6.target.host, "0000:0000:0000:0000:0000:0000:0000:0001");
}

} // namespace
} // namespace kestrova::serve
