// The judge server on loopback: what it echoes, and that hostile clients
// (garbage, oversized heads, floods, idle connections) never stop it.
#include "judge/judge_server.h"
#include "raw_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <thread>
#include <vector>

namespace kestrova::judge_test {
namespace {

using judge::JudgeServer;
using judge::JudgeServerOptions;

// A failed start is reported with the server's error text but does not end the test by itself;
// each caller follows with ASSERT_TRUE.
std::unique_ptr<JudgeServer> start(JudgeServerOptions options) {
    std::string error;
    auto server = JudgeServer::start(options, &error);
    EXPECT_TRUE(server) << error;
    return server;
}

// The body of a GET / on a fresh connection; "" when no response with a blank line arrives, which
// the retry loop further down relies on.
std::string echo_of(const JudgeServer& server) {
    return body_of(exchange("127.0.0.1", server.port(), get_request("/")));
}

// Mixed case and a non-alphabetical order, so the tests can check that names and order come back
// as sent. The final blank line completes the head, and Connection: close makes the server end the
// connection after its answer.
const std::string headers_in_odd_order = "Host: judge.test:8080\r\n"
                                         "X-Zeta: last letter first\r\n"
                                         "accept: */*\r\n"
                                         "X-Forwarded-For: 192.0.2.1, 192.0.2.2\r\n"
                                         "Connection: close\r\n\r\n";

TEST(JudgeServer, PlainEchoNamesClientRequestAndHeadersInOrder) {
    auto server = start({.marker = "kestrova-marker-7"});
    ASSERT_TRUE(server);
    EXPECT_EQ(server->address(), "127.0.0.1:" + std::to_string(server->port()));
    Connection connection("127.0.0.1", server->port());
    connection.send("GET /some/where?q=a%20b&x HTTP/1.1\r\n" + headers_in_odd_order);
    const std::string response = connection.read_to_end();
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200")) << response;
    // Each header becomes HTTP_ plus its name upper-cased with '-' turned into '_', in the order
    // sent. The query stays percent-encoded, and REMOTE_PORT must equal this socket's own port.
    EXPECT_EQ(body_of(response), "REMOTE_ADDR = 127.0.0.1\n"
                                 "REMOTE_PORT = " +
                                     std::to_string(connection.local_port()) +
                                     "\n"
                                     "REQUEST_METHOD = GET\n"
                                     "REQUEST_URI = /some/where?q=a%20b&x\n"
                                     "HTTP_HOST = judge.test:8080\n"
                                     "HTTP_X_ZETA = last letter first\n"
                                     "HTTP_ACCEPT = */*\n"
                                     "HTTP_X_FORWARDED_FOR = 192.0.2.1, 192.0.2.2\n"
                                     "HTTP_CONNECTION = close\n"
                                     "MARKER = kestrova-marker-7\n");
}

TEST(JudgeServer, JsonEchoOnItsPath) {
    auto server = start({.marker = "kestrova-marker-7"});
    ASSERT_TRUE(server);
    Connection connection("127.0.0.1", server->port());
    // The five-byte body "hello" follows the blank line that ends headers_in_odd_order.
    connection.send("POST /json HTTP/1.1\r\nContent-Length: 5\r\n" + headers_in_odd_order +
                    "hello");
    const std::string response = connection.read_to_end();
    ASSERT_NE(response.find("Content-Type: application/json"), std::string::npos) << response;
    // ordered_json keeps keys in the order the answer lists them, so the header comparison below
    // checks order too.
    const auto answer = nlohmann::ordered_json::parse(body_of(response), nullptr, false);
    ASSERT_TRUE(answer.is_object()) << response;
    EXPECT_EQ(answer["origin"], "127.0.0.1");
    EXPECT_EQ(answer["ip"], "127.0.0.1");
    EXPECT_EQ(answer["port"], connection.local_port());
    EXPECT_EQ(answer["method"], "POST");
    EXPECT_EQ(answer["uri"], "/json");
    EXPECT_EQ(answer["marker"], "kestrova-marker-7");
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [name, value] : answer["headers"].items())
        headers.emplace_back(name, value.get<std::string>());
    // Content-Length leads because it was sent first, and "accept" keeps its lower case.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Content-Length", "5"},
        {"Host", "judge.test:8080"},
        {"X-Zeta", "last letter first"},
        {"accept", "*/*"},
        {"X-Forwarded-For", "192.0.2.1, 192.0.2.2"},
        {"Connection", "close"}};
    EXPECT_EQ(headers, expected);
}

// The static page is the same bytes for every client and request (a query,
// other headers, HEAD gets its length), with a script element and the marker.
TEST(JudgeServer, StaticPageIsTheSameBytesEveryTime) {
    auto server = start({.marker = "kestrova-marker-7"});
    ASSERT_TRUE(server);
    const std::string first = exchange("127.0.0.1", server->port(), get_request("/static"));
    ASSERT_NE(first.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << first;
    const std::string page = body_of(first);
    // Bounds the page size without tying it to an exact byte count.
    EXPECT_GT(page.size(), 2000u);
    EXPECT_LT(page.size(), 8000u);
    EXPECT_NE(page.find("<script>"), std::string::npos);
    EXPECT_NE(page.find("kestrova-marker-7"), std::string::npos);
    Connection other("127.0.0.1", server->port());
    // Another connection, with a query string and different headers, must get an identical body.
    other.send("GET /static?x=1 HTTP/1.1\r\nHost: elsewhere\r\nX-Tag: 2\r\n"
               "Connection: close\r\n\r\n");
    EXPECT_EQ(body_of(other.read_to_end()), page);
    // HEAD must announce the same length as the GET body but send no body, so body_of finds
    // nothing after the blank line.
    const std::string head =
        exchange("127.0.0.1", server->port(),
                 "HEAD /static HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_NE(head.find("Content-Length: " + std::to_string(page.size())), std::string::npos)
        << head;
    EXPECT_EQ(body_of(head), "");
}

TEST(JudgeServer, FoldedHeaderLinesAreJoinedToTheValueTheyContinue) {
    auto server = start({});
    ASSERT_TRUE(server);
    // X-Forwarded-For continues on a space-led line. X-Real-IP has an empty first line continued
    // by a tab, so its joined value gets no leading space.
    const std::string folded = "Host: judge\r\n"
                               "X-Forwarded-For: 1.1.1.1\r\n 2.2.2.2\r\n"
                               "X-Real-IP:\r\n\t127.0.0.9\r\n"
                               "Connection: close\r\n\r\n";
    const std::string plain =
        body_of(exchange("127.0.0.1", server->port(), "GET / HTTP/1.1\r\n" + folded));
    EXPECT_NE(plain.find("\nHTTP_X_FORWARDED_FOR = 1.1.1.1 2.2.2.2\n"
                         "HTTP_X_REAL_IP = 127.0.0.9\nHTTP_CONNECTION = close\n"),
              std::string::npos)
        << plain;
    const auto json = nlohmann::json::parse(
        body_of(exchange("127.0.0.1", server->port(), "GET /json HTTP/1.1\r\n" + folded)), nullptr,
        false);
    ASSERT_TRUE(json.is_object());
    // Host, X-Forwarded-For, X-Real-IP and Connection: continuation lines do not count as headers
    // of their own.
    EXPECT_EQ(json["headers"].size(), 4u) << json.dump();
    EXPECT_EQ(json["headers"]["X-Forwarded-For"], "1.1.1.1 2.2.2.2");
    EXPECT_EQ(json["headers"]["X-Real-IP"], "127.0.0.9");
}

// Each of these could be read two ways (by the judge and by a proxy in
// front of it), so the bytes after it could pass for another request: it
// gets an error, the connection ends, and what follows is never answered.
TEST(JudgeServer, AmbiguousHeadsAreRefusedAndEndTheConnection) {
    struct Case {
        std::string head;
        std::string status;
    };
    // The cases cover repeated lengths (even equal ones), a length together with Transfer-Encoding
    // in either order, and an encoding other than chunked. The rest put a control byte in the
    // method, a CR inside the request line, or a folded line before any header.
    const Case cases[] = {
        {"POST / HTTP/1.1\r\nContent-Length: 6\r\nContent-Length: 6\r\n\r\n", "400"},
        {"POST / HTTP/1.1\r\nContent-Length: 6\r\nContent-Length: 0\r\n\r\n", "400"},
        {"POST / HTTP/1.1\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n", "400"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n", "400"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", "400"},
        {"GE\x01T / HTTP/1.1\r\n\r\n", "400"},
        {"GET\r / HTTP/1.1\r\n\r\n", "400"},
        {"GET / HTTP/1.1\r\n X-Folded-First: 1\r\n\r\n", "400"},
    };
    auto server = start({});
    ASSERT_TRUE(server);
    // A complete request sent right after each case; any answer to it would show the server had
    // read the case's bytes another way.
    const std::string next = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        Connection connection("127.0.0.1", server->port());
        connection.send(c.head + next);
        const std::string response = connection.read_to_end();
        EXPECT_TRUE(connection.ended());
        EXPECT_TRUE(response.starts_with("HTTP/1.1 " + c.status)) << response;
        EXPECT_NE(response.find("\r\nConnection: close\r\n"), std::string::npos) << response;
        // The smuggled target must not be echoed anywhere.
        EXPECT_EQ(response.find("smuggled"), std::string::npos) << response;
        // Searching from offset 1 skips the status line at the start, so any hit is a second
        // response.
        EXPECT_EQ(response.find("HTTP/1.1", 1), std::string::npos) << response;
    }
    // A fresh connection afterwards is still echoed, so the refusals did not stop the server.
    EXPECT_TRUE(echo_of(*server).starts_with("REMOTE_ADDR = 127.0.0.1\n"));
}

TEST(JudgeServer, OneConnectionServesRequestsInTurnAndSkipsTheirBodies) {
    auto server = start({});
    ASSERT_TRUE(server);
    Connection connection("127.0.0.1", server->port());
    // The POST's Content-Length of 22 is exactly the length of "GET /body HTTP/1.1\r\n\r\n", so
    // those bytes are its body and must not be served. HEAD /c leaves no REQUEST_URI line.
    // HTTP/1.0 without keep-alive ends the connection after /d, so /after-the-end gets no answer.
    connection.send("GET /a HTTP/1.1\r\nHost: a\r\n\r\n"
                    "POST /b HTTP/1.1\r\nContent-Length: 22\r\n\r\n"
                    "GET /body HTTP/1.1\r\n\r\n"
                    "HEAD /c HTTP/1.1\r\n\r\n"
                    "GET /d HTTP/1.0\r\n\r\n"
                    "GET /after-the-end HTTP/1.1\r\n\r\n");
    const std::string responses = connection.read_to_end();
    EXPECT_TRUE(connection.ended());
    std::vector<std::string> uris;
    for (std::size_t at = responses.find("REQUEST_URI = "); at != std::string::npos;
         at = responses.find("REQUEST_URI = ", at + 1))
        uris.push_back(responses.substr(at + 14, responses.find('\n', at) - at - 14));
    EXPECT_EQ(uris, (std::vector<std::string>{"/a", "/b", "/d"})) << responses;
    std::size_t answers = 0;
    for (std::size_t at = responses.find("HTTP/1.1 200 OK\r\n"); at != std::string::npos;
         at = responses.find("HTTP/1.1 200 OK\r\n", at + 1))
        ++answers;
    EXPECT_EQ(answers, 4u) << responses; // HEAD /c is answered without a body

    // A chunked body is not read: the answer comes at once and ends the
    // connection, so the body is never taken for a request.
    Connection chunked("127.0.0.1", server->port());
    // The chunk's data is a complete GET; a server that took it for the next request would echo
    // /chunk.
    chunked.send("POST /e HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "17\r\nGET /chunk HTTP/1.1\r\n\r\n\r\n0\r\n\r\n");
    const std::string response = chunked.read_to_end();
    EXPECT_TRUE(chunked.ended());
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200")) << response;
    EXPECT_NE(response.find("\r\nConnection: close\r\n"), std::string::npos) << response;
    EXPECT_EQ(response.find("/chunk"), std::string::npos) << response;
}

TEST(JudgeServer, GarbageAndOversizedHeadsGetNoEchoAndDoNotStopIt) {
    // connection_memory is set to 16 KiB, far below the 64 KiB and 128 KiB inputs.
    auto server = start({.connection_memory = 16 * 1024});
    ASSERT_TRUE(server);
    const std::string oversized_header = "X-Big: " + std::string(64 * 1024, 'a') + "\r\n";
    std::string many_headers;
    for (int i = 0; i < 4000; ++i)
        many_headers += "X-" + std::to_string(i) + ": v\r\n";
    std::string binary(4096, '\0');
    // A fixed pattern of non-text bytes, starting with a NUL.
    for (std::size_t i = 0; i < binary.size(); ++i)
        binary[i] = static_cast<char>(i * 7919 % 256);
    // In turn: a bare word, a request line with neither target nor version, an unknown version, a
    // header without a colon, binary bytes, a 64 KiB target, a 64 KiB header value, 4000 small
    // headers, and 128 KiB of empty lines.
    const std::string inputs[] = {
        "GARBAGE\r\n\r\n",
        "GET\r\n\r\n",
        "GET / HTTP/9.9\r\n\r\n",
        "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
        binary,
        "GET /" + std::string(64 * 1024, 'u') + " HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\n" + oversized_header + "\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\n" + many_headers + "\r\n",
        std::string(128 * 1024, '\n'),
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input.substr(0, 40));
        Connection connection("127.0.0.1", server->port());
        connection.send(input);
        const std::string response = connection.read_to_end();
        EXPECT_EQ(response.find("REMOTE_ADDR"), std::string::npos) << response.substr(0, 200);
        // An empty answer means the server just closed; anything it does send must carry a 4xx or
        // 5xx status.
        EXPECT_TRUE(response.empty() || response.starts_with("HTTP/1.1 4") ||
                    response.starts_with("HTTP/1.1 5"))
            << response.substr(0, 200);
    }
    EXPECT_TRUE(echo_of(*server).starts_with("REMOTE_ADDR = 127.0.0.1\n"));
}

TEST(JudgeServer, AFloodOfConnectionsAtOnceLeavesItServing) {
    // Eight clients at once against a 16-connection limit, each making 25 connections in turn, 200
    // in all.
    auto server = start({.max_connections = 16});
    ASSERT_TRUE(server);
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([port = server->port(), i] {
            for (int round = 0; round < 25; ++round) {
                Connection connection("127.0.0.1", port);
                // Even rounds send a line of 'x' whose length varies with client and round, which
                // is no request at all; odd rounds send a valid GET /json.
                connection.send(round % 2 == 0 ? std::string(1000 + i * round, 'x') + "\r\n\r\n"
                                               : get_request("/json"));
                // Each answer is ignored; the 5 s limit only keeps a client from hanging.
                connection.read_to_end(5s);
            }
        });
    for (std::thread& client : clients)
        client.join();
    // What matters is that the server still answers once the flood is over.
    EXPECT_TRUE(echo_of(*server).starts_with("REMOTE_ADDR = 127.0.0.1\n"));
}

TEST(JudgeServer, ANewcomerBeyondTheLimitTakesTheSlotOfTheLongestWaiting) {
    // The long time-outs rule out idle closing during the test, so any close must come from the
    // connection limit.
    auto server =
        start({.max_connections = 4, .idle_timeout_seconds = 120, .head_timeout_seconds = 120});
    ASSERT_TRUE(server);
    std::vector<std::unique_ptr<Connection>> idle;
    // These four fill every slot and send nothing.
    for (int i = 0; i < 4; ++i)
        idle.push_back(std::make_unique<Connection>("127.0.0.1", server->port()));
    // The first waits longest and, with nothing sent, is closed without a
    // word long before the idle time-out; the newcomer is served.
    const std::string echo_beyond = echo_of(*server);
    EXPECT_TRUE(echo_beyond.starts_with("REMOTE_ADDR = 127.0.0.1\n")) << echo_beyond;
    // The evicted connection gets no bytes at all, only the close.
    EXPECT_EQ(idle[0]->read_to_end(30s), "");
    EXPECT_TRUE(idle[0]->ended());
    // The other three must still be open, with nothing sent to them.
    for (std::size_t i = 1; i < idle.size(); ++i)
        EXPECT_TRUE(idle[i]->quiet_and_open()) << i;

    // A freed slot serves again, once the server has noticed the closes.
    idle.clear();
    // idle.clear() has closed all four sockets, but the server may not have seen the closes yet.
    // The echo is therefore retried up to 200 times, about 10 ms apart.
    std::string echo;
    for (int attempt = 0; attempt < 200 && echo.empty(); ++attempt) {
        echo = echo_of(*server);
        if (echo.empty())
            ::poll(nullptr, 0, 10); // paces the retries; success ends the loop
    }
    EXPECT_TRUE(echo.starts_with("REMOTE_ADDR = 127.0.0.1\n")) << echo;
}

TEST(JudgeServer, IdleAndHalfSentRequestsAreClosedAfterTheIdleTime) {
    // A one-second idle time-out; the 30 s waits below only bound the test.
    auto server = start({.idle_timeout_seconds = 1});
    ASSERT_TRUE(server);
    Connection silent("127.0.0.1", server->port());
    Connection half("127.0.0.1", server->port());
    // The head lacks its final blank line, so it never completes.
    half.send("GET / HTTP/1.1\r\nHost: a\r\n");
    EXPECT_TRUE(silent.closed_by_peer(30s));
    EXPECT_TRUE(half.closed_by_peer(30s));
    EXPECT_TRUE(echo_of(*server).starts_with("REMOTE_ADDR = 127.0.0.1\n"));
}

TEST(JudgeServer, ServesIPv6) {
    std::string error;
    // Started directly rather than through start(), so a host without IPv6 loopback skips the test
    // instead of failing it.
    auto server = JudgeServer::start({.host = "::1"}, &error);
    if (!server)
        GTEST_SKIP() << "no IPv6 loopback here: " << error;
    // The IPv6 address appears in brackets before the port, while the echoed client address has
    // none.
    EXPECT_EQ(server->address(), "[::1]:" + std::to_string(server->port()));
    const std::string echo = body_of(exchange("::1", server->port(), get_request("/")));
    EXPECT_TRUE(echo.starts_with("REMOTE_ADDR = ::1\n")) << echo;
}

TEST(JudgeServer, SaysWhyItCannotListen) {
    auto first = start({});
    ASSERT_TRUE(first);
    // The port already held by first, a name under the reserved .invalid domain that never
    // resolves, and an address the test expects not to be local; each must fail with a non-empty
    // reason.
    for (const JudgeServerOptions& options : {JudgeServerOptions{.port = first->port()},
                                              JudgeServerOptions{.host = "no-such-host.invalid"},
                                              JudgeServerOptions{.host = "192.0.2.1"}}) {
        std::string error;
        EXPECT_FALSE(JudgeServer::start(options, &error));
        EXPECT_FALSE(error.empty()) << options.host << ":" << options.port;
    }
}

} // namespace
} // namespace kestrova::judge_test
