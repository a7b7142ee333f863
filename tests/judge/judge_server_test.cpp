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

std::unique_ptr<JudgeServer> start(JudgeServerOptions options) {
    std::string error;
    auto server = JudgeServer::start(options, &error);
    EXPECT_TRUE(server) << error;
    return server;
}

std::string echo_of(const JudgeServer& server) {
    return body_of(exchange("127.0.0.1", server.port(), get_request("/")));
}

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
    connection.send("POST /json HTTP/1.1\r\nContent-Length: 5\r\n" + headers_in_odd_order +
                    "hello");
    const std::string response = connection.read_to_end();
    ASSERT_NE(response.find("Content-Type: application/json"), std::string::npos) << response;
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
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Content-Length", "5"},
        {"Host", "judge.test:8080"},
        {"X-Zeta", "last letter first"},
        {"accept", "*/*"},
        {"X-Forwarded-For", "192.0.2.1, 192.0.2.2"},
        {"Connection", "close"}};
    EXPECT_EQ(headers, expected);
}

TEST(JudgeServer, GarbageAndOversizedHeadsGetNoEchoAndDoNotStopIt) {
    auto server = start({.connection_memory = 16 * 1024});
    ASSERT_TRUE(server);
    const std::string oversized_header = "X-Big: " + std::string(64 * 1024, 'a') + "\r\n";
    std::string many_headers;
    for (int i = 0; i < 4000; ++i)
        many_headers += "X-" + std::to_string(i) + ": v\r\n";
    std::string binary(4096, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i)
        binary[i] = static_cast<char>(i * 7919 % 256);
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
        EXPECT_TRUE(response.empty() || response.starts_with("HTTP/1.1 4") ||
                    response.starts_with("HTTP/1.1 5"))
            << response.substr(0, 200);
    }
    EXPECT_TRUE(echo_of(*server).starts_with("REMOTE_ADDR = 127.0.0.1\n"));
}

TEST(JudgeServer, AFloodOfConnectionsAtOnceLeavesItServing) {
    auto server = start({.max_connections = 16});
    ASSERT_TRUE(server);
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([port = server->port(), i] {
            for (int round = 0; round < 25; ++round) {
                Connection connection("127.0.0.1", port);
                connection.send(round % 2 == 0 ? std::string(1000 + i * round, 'x') + "\r\n\r\n"
                                               : get_request("/json"));
                connection.read_to_end(5s);
            }
        });
    for (std::thread& client : clients)
        client.join();
    EXPECT_TRUE(echo_of(*server).starts_with("REMOTE_ADDR = 127.0.0.1\n"));
}

TEST(JudgeServer, ConnectionsBeyondTheLimitAreClosedAtOnce) {
    auto server = start({.max_connections = 4, .idle_timeout_seconds = 120});
    ASSERT_TRUE(server);
    std::vector<std::unique_ptr<Connection>> idle;
    for (int i = 0; i < 4; ++i)
        idle.push_back(std::make_unique<Connection>("127.0.0.1", server->port()));
    Connection extra("127.0.0.1", server->port());
    ASSERT_TRUE(extra.connected());
    // Closed long before the idle time-out, while the four are still held.
    EXPECT_TRUE(extra.closed_by_peer(30s));
    for (const auto& connection : idle)
        EXPECT_TRUE(connection->quiet_and_open());

    // A freed slot serves again, once the server has noticed the closes.
    idle.clear();
    std::string echo;
    for (int attempt = 0; attempt < 200 && echo.empty(); ++attempt) {
        echo = echo_of(*server);
        if (echo.empty())
            ::poll(nullptr, 0, 10); // paces the retries; success ends the loop
    }
    EXPECT_TRUE(echo.starts_with("REMOTE_ADDR = 127.0.0.1\n")) << echo;
}

TEST(JudgeServer, IdleAndHalfSentRequestsAreClosedAfterTheIdleTime) {
    auto server = start({.idle_timeout_seconds = 1});
    ASSERT_TRUE(server);
    Connection silent("127.0.0.1", server->port());
    Connection half("127.0.0.1", server->port());
    half.send("GET / HTTP/1.1\r\nHost: a\r\n");
    EXPECT_TRUE(silent.closed_by_peer(30s));
    EXPECT_TRUE(half.closed_by_peer(30s));
    EXPECT_TRUE(echo_of(*server).starts_with("REMOTE_ADDR = 127.0.0.1\n"));
}

TEST(JudgeServer, ServesIPv6) {
    std::string error;
    auto server = JudgeServer::start({.host = "::1"}, &error);
    if (!server)
        GTEST_SKIP() << "no IPv6 loopback here: " << error;
    EXPECT_EQ(server->address(), "[::1]:" + std::to_string(server->port()));
    const std::string echo = body_of(exchange("::1", server->port(), get_request("/")));
    EXPECT_TRUE(echo.starts_with("REMOTE_ADDR = ::1\n")) << echo;
}

TEST(JudgeServer, SaysWhyItCannotListen) {
    auto first = start({});
    ASSERT_TRUE(first);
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
