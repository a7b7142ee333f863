// kestrova-cli judge as a user runs it: the ready line, both answers with
// the marker, a clean exit on Ctrl-C and SIGTERM, and wrong usage.
#include "judge/judge_server.h"
#include "judge_process.h"
#include "raw_client.h"

#include <csignal>
#include <cstdint>
#include <gtest/gtest.h>

namespace kestrova::judge_test {
namespace {

std::uint16_t port_of(const std::string& address) {
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// Each signal gets its own process; listening on port 0 lets the system pick a free port, and the
// ready line returned by wait_until_listening reports it.
TEST(JudgeCommand, ServesBothFormsUntilASignalThenExitsWithZero) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        JudgeProcess judge({"--listen", "127.0.0.1:0", "--marker", "kestrova probe marker"});
        const std::string address = judge.wait_until_listening(30s);
        ASSERT_TRUE(address.starts_with("127.0.0.1:")) << judge.standard_error();
        // Port 0 here would mean the ready line did not report the port that was picked.
        ASSERT_NE(port_of(address), 0);
        const std::string plain =
            body_of(exchange("127.0.0.1", port_of(address), get_request("/")));
        EXPECT_TRUE(plain.starts_with("REMOTE_ADDR = 127.0.0.1\n")) << plain;
        EXPECT_NE(plain.find("\nMARKER = kestrova probe marker\n"), std::string::npos) << plain;
        const std::string json =
            body_of(exchange("127.0.0.1", port_of(address), get_request("/json")));
        EXPECT_NE(json.find(R"("marker": "kestrova probe marker")"), std::string::npos) << json;
        judge.send_signal(signal);
        EXPECT_EQ(judge.wait_for_exit(30s), 0) << judge.standard_error();
    }
}

TEST(JudgeCommand, LimitsOneClientAndTheTimeOfAHead) {
    JudgeProcess judge({"--listen", "127.0.0.1:0", "--max-per-client", "1", "--head-timeout", "1",
                        "--idle-timeout", "120"});
    const std::uint16_t port = port_of(judge.wait_until_listening(30s));
    ASSERT_NE(port, 0) << judge.standard_error();
    Connection slow("127.0.0.1", port, "127.0.0.2");
    ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: a\r\n"));
    Connection second("127.0.0.1", port, "127.0.0.2");
    EXPECT_TRUE(second.closed_by_peer(30s));
    const std::string other = exchange("127.0.0.1", port, get_request("/"));
    EXPECT_TRUE(body_of(other).starts_with("REMOTE_ADDR = 127.0.0.1\n")) << other;
    // The unfinished head ends with 408 long before the idle time.
    EXPECT_TRUE(slow.read_to_end(30s).starts_with("HTTP/1.1 408"));
    EXPECT_TRUE(slow.ended());
    judge.send_signal(SIGTERM);
    EXPECT_EQ(judge.wait_for_exit(30s), 0) << judge.standard_error();
}

// An in-process judge with default options holds an address, so passing that address makes the
// command fail to listen; wrong usage exits with 2 and a hint to --help, while the busy port exits
// with 1 and the system's message.
TEST(JudgeCommand, WrongUsageAndABusyPortAreReported) {
    std::string error;
    auto busy = judge::JudgeServer::start({}, &error);
    ASSERT_TRUE(busy) << error;
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string message;
    };
    const std::string usage = " (kestrova-cli judge --help shows usage)";
    const Case cases[] = {
        {{}, 2, "--listen HOST:PORT is required" + usage},
        {{"--listen", "8080"}, 2, "--listen needs HOST:PORT" + usage},
        {{"--listen", "127.0.0.1:65536"}, 2, "--listen needs a port from 0 to 65535" + usage},
        {{"--listen", "[::1:80"}, 2, "--listen needs [ADDRESS]:PORT for IPv6" + usage},
        {{"--listen", "127.0.0.1:0", "--max-connections", "0"},
         2,
         "--max-connections needs a number from 1 to 100000" + usage},
        {{"--listen", "127.0.0.1:0", "--max-per-client", "0"},
         2,
         "--max-per-client needs a number from 1 to 100000" + usage},
        {{"--listen", "127.0.0.1:0", "--head-timeout", "0"},
         2,
         "--head-timeout needs a number of seconds from 1 to 3600" + usage},
        {{"--listen", "127.0.0.1:0", "--marker", "two\nlines"},
         2,
         "--marker must be one line" + usage},
        {{"--listen", "127.0.0.1:0", "extra"}, 2, "unexpected argument \"extra\"" + usage},
        {{"--listen", busy->address()},
         1,
         "cannot listen on " + busy->address() + ": Address already in use"},
    };
    // Each case must exit within 30 s and write exactly one line, prefixed with "kestrova-cli
    // judge: ", to standard error.
    for (const Case& c : cases) {
        JudgeProcess judge(c.args);
        EXPECT_EQ(judge.wait_for_exit(30s), c.exit_code);
        EXPECT_EQ(judge.standard_error(), "kestrova-cli judge: " + c.message + "\n");
    }
}

} // namespace
} // namespace kestrova::judge_test
