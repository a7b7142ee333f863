// Clients that try to hold the judge: slow heads, heads that stop and
// close, malformed requests, one host taking every slot. Each attack comes
// from 127.0.0.2 while a normal client on 127.0.0.3 must still be answered
// within 2 s; every attack is bounded in connections, rounds and time.
#include "judge/judge_server.h"
#include "raw_client.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrova::judge_test {
namespace {

using judge::JudgeServer;
using judge::JudgeServerOptions;
using Clock = std::chrono::steady_clock;

const std::string attacker = "127.0.0.2";
const std::string victim = "127.0.0.3";

std::unique_ptr<JudgeServer> start(JudgeServerOptions options) {
    std::string error;
    auto server = JudgeServer::start(options, &error);
    EXPECT_TRUE(server) << error;
    return server;
}

bool answered_to(const std::string& answer, const std::string& client) {
    return answer.starts_with("HTTP/1.1 200") &&
           body_of(answer).starts_with("REMOTE_ADDR = " + client + "\n");
}

struct AttackKind {
    const char* name;
    int connections;     ///< held at once (slow) or opened per round (bursts)
    std::string opening; ///< sent on connecting
    std::string trickle; ///< sent on each held connection every tick; "": a burst
    bool close_at_once;  ///< a burst that closes without reading the answer
};

// Runs one attack on a thread of its own until stopped, for at most
// `rounds` rounds and `limit` of time. Slow attacks reopen what the judge
// closes, as a real one does.
class Attack {
public:
    Attack(const AttackKind& kind, std::uint16_t port)
        : kind_(kind), port_(port), thread_([this] { run(); }) {}
    ~Attack() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    /// True once `count` rounds are out.
    bool wait_for_rounds(int count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return rounds_done_ >= count; });
    }

private:
    static constexpr int rounds = 100;
    static constexpr auto limit = std::chrono::seconds(30);
    static constexpr auto tick = std::chrono::milliseconds(200);

    void run() {
        const auto end = Clock::now() + limit;
        std::vector<std::unique_ptr<Connection>> held;
        for (int round = 0; round < rounds && Clock::now() < end; ++round) {
            if (kind_.trickle.empty())
                burst();
            else
                trickle(held);
            std::unique_lock lock(mutex_);
            ++rounds_done_;
            changed_.notify_all();
            // Paces the slow attacks; bursts go again at once.
            const auto pause = kind_.trickle.empty() ? Clock::duration::zero() : tick;
            if (changed_.wait_for(lock, pause, [this] { return stopping_; }))
                return;
        }
    }

    std::unique_ptr<Connection> open() {
        auto connection = std::make_unique<Connection>("127.0.0.1", port_, attacker);
        connection->send(kind_.opening);
        return connection;
    }

    void burst() {
        std::vector<std::unique_ptr<Connection>> wave;
        for (int i = 0; i < kind_.connections; ++i)
            wave.push_back(open());
        if (!kind_.close_at_once)
            for (auto& connection : wave)
                connection->read_to_end(2s);
    }

    void trickle(std::vector<std::unique_ptr<Connection>>& held) {
        held.resize(static_cast<std::size_t>(kind_.connections));
        for (auto& connection : held)
            if (!connection || !connection->quiet_and_open() || !connection->send(kind_.trickle))
                connection = open();
    }

    AttackKind kind_;
    std::uint16_t port_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int rounds_done_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

TEST(HostileClients, ANormalClientIsAnsweredDuringEachAttack) {
    const AttackKind attacks[] = {
        {"slow heads, a line every 200 ms", 300, "GET / HTTP/1.1\r\nHost: a\r\n", "X-Slow: a\r\n",
         false},
        {"slow heads, a byte every 200 ms", 300, "GET / HTTP/1.1\r\nX-Slow: ", "a", false},
        {"half heads that close", 600, "GET / HTTP/1.1\r\nHost: a\r\nX-Half: ", "", true},
        {"folded lines", 40,
         "GET / HTTP/1.1\r\nX-Forwarded-For: 1.1.1.1\r\n 2.2.2.2\r\nConnection: close\r\n\r\n", "",
         false},
        {"conflicting lengths", 40,
         "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", "", false},
        {"length with chunked", 40,
         "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "",
         false},
        {"control bytes in the method", 40, "G\x01T / HTTP/1.1\r\n\r\n", "", false},
    };
    // Heads time out after 1 s, so held connections turn over (and are
    // opened again) while the normal client asks.
    auto server = start({.head_timeout_seconds = 1});
    ASSERT_TRUE(server);
    for (const AttackKind& kind : attacks) {
        SCOPED_TRACE(kind.name);
        Attack attack(kind, server->port());
        for (int rounds : {1, 4, 8}) {
            ASSERT_TRUE(attack.wait_for_rounds(rounds, 60s));
            const std::string answer = answer_within(server->port(), victim, 2s);
            EXPECT_TRUE(answered_to(answer, victim)) << "after " << rounds << ": " << answer;
        }
    }
}

TEST(HostileClients, AHeadMustArriveWholeWithinItsTimeWhateverTheBytesDo) {
    auto server = start({.idle_timeout_seconds = 120, .head_timeout_seconds = 1});
    ASSERT_TRUE(server);
    Connection silent("127.0.0.1", server->port());
    Connection slow("127.0.0.1", server->port());
    slow.send("GET / HTTP/1.1\r\n");
    // A line every 100 ms would keep an idle timer running for ever; the
    // judge must end it long before its 120 s idle time, and say why.
    std::string answer;
    int lines = 0;
    for (; lines < 300 && !slow.ended(); ++lines) {
        slow.send("X-Slow: " + std::to_string(lines) + "\r\n");
        answer += slow.read_to_end(100ms);
    }
    EXPECT_TRUE(slow.ended());
    EXPECT_LT(lines, 300);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408")) << answer;
    // Silence from the start counts against the same time.
    EXPECT_EQ(silent.read_to_end(30s), "");
    EXPECT_TRUE(silent.ended());
}

TEST(HostileClients, AClientThatClosesGivesItsSlotBackAtOnce) {
    // Limits that only the closes can keep free: 8 slots, all open to one
    // address, and no time-out that would free them within the test.
    auto server = start({.max_connections = 8,
                         .max_per_client = 8,
                         .idle_timeout_seconds = 120,
                         .head_timeout_seconds = 120});
    ASSERT_TRUE(server);
    std::vector<std::unique_ptr<Connection>> halves;
    for (int i = 0; i < 8; ++i) {
        halves.push_back(std::make_unique<Connection>("127.0.0.1", server->port(), attacker));
        halves.back()->send("GET / HTTP/1.1\r\nHost: a\r\nX-Half: ");
    }
    Connection extra("127.0.0.1", server->port(), victim);
    EXPECT_TRUE(extra.closed_by_peer(30s)); // every slot is taken
    halves.clear();
    // Half a head and the close at once, as a flood sends them.
    for (int i = 0; i < 200; ++i)
        Connection("127.0.0.1", server->port(), attacker).send("GET / HTTP/1.1\r\nX-Half: ");
    // The last closes reach the judge a moment after close() returns here,
    // so a first try may still find it full; within 2 s it must have noticed.
    const auto end = Clock::now() + 2s;
    std::string answer;
    for (int attempt = 0; attempt < 1000 && answer.empty() && Clock::now() < end; ++attempt)
        answer = answer_within(server->port(), victim,
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::max<Clock::duration>(end - Clock::now(), 1ms)));
    EXPECT_TRUE(answered_to(answer, victim)) << answer;
}

TEST(HostileClients, OneClientAddressHoldsOnlyItsShare) {
    auto server = start({.max_connections = 8,
                         .max_per_client = 3,
                         .idle_timeout_seconds = 120,
                         .head_timeout_seconds = 120});
    ASSERT_TRUE(server);
    std::vector<std::unique_ptr<Connection>> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(std::make_unique<Connection>("127.0.0.1", server->port(), attacker));
    Connection fourth("127.0.0.1", server->port(), attacker);
    EXPECT_TRUE(fourth.closed_by_peer(30s));
    EXPECT_TRUE(answered_to(answer_within(server->port(), victim, 10s), victim));
    for (const auto& connection : held)
        EXPECT_TRUE(connection->quiet_and_open());
    // A held connection is still served in full.
    held[0]->send(get_request("/"));
    EXPECT_TRUE(answered_to(held[0]->read_to_end(), attacker));
}

} // namespace
} // namespace kestrova::judge_test
