// Clients that try to hold the judge: slow heads, heads that stop and
// close, malformed requests, one host or many hosts taking every slot. Each
// attack comes from 127.0.0.2 (or from 127.0.1.1 onwards, one address a
// connection) while a normal client on 127.0.0.3 must still be answered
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
    int connections;             ///< held at once (slow) or opened per round (bursts)
    std::string opening;         ///< sent on connecting
    std::string trickle;         ///< sent on each held connection every tick; "": a burst
    bool close_at_once;          ///< a burst that closes without reading the answer
    bool many_addresses = false; ///< each connection from an address of its own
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

    std::unique_ptr<Connection> open(int index) {
        const std::string from = kind_.many_addresses ? "127.0." + std::to_string(1 + index / 250) +
                                                            "." + std::to_string(1 + index % 250)
                                                      : attacker;
        auto connection = std::make_unique<Connection>("127.0.0.1", port_, from);
        connection->send(kind_.opening);
        return connection;
    }

    void burst() {
        std::vector<std::unique_ptr<Connection>> wave;
        for (int i = 0; i < kind_.connections; ++i)
            wave.push_back(open(i));
        if (!kind_.close_at_once)
            for (auto& connection : wave)
                connection->read_to_end(2s);
    }

    void trickle(std::vector<std::unique_ptr<Connection>>& held) {
        held.resize(static_cast<std::size_t>(kind_.connections));
        for (std::size_t i = 0; i < held.size(); ++i)
            if (!held[i] || !held[i]->quiet_and_open() || !held[i]->send(kind_.trickle))
                held[i] = open(static_cast<int>(i));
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
        {"slow heads from 300 addresses", 300, "GET / HTTP/1.1\r\nHost: a\r\n", "X-Slow: a\r\n",
         false, true},
        {"half heads that close, from 600 addresses", 600, "GET / HTTP/1.1\r\nX-Half: ", "", true,
         true},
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

TEST(HostileClients, WhenEverySlotIsTakenTheLongestWaitingHeadMakesRoom) {
    // Limits that neither time-outs nor the share of one address can keep
    // free: 8 slots, held by 8 addresses with half a head each.
    auto server = start({.max_connections = 8,
                         .max_per_client = 8,
                         .idle_timeout_seconds = 120,
                         .head_timeout_seconds = 120});
    ASSERT_TRUE(server);
    std::vector<std::unique_ptr<Connection>> halves;
    for (int i = 0; i < 8; ++i) {
        halves.push_back(std::make_unique<Connection>("127.0.0.1", server->port(),
                                                      "127.0.1." + std::to_string(i + 1)));
        halves.back()->send("GET / HTTP/1.1\r\nHost: a\r\nX-Half: ");
        // An answer to a normal client while a slot is still free: the
        // judge has read this half head before the next arrives.
        if (i < 7) {
            ASSERT_TRUE(answered_to(answer_within(server->port(), victim, 10s), victim));
        }
    }
    // Every newcomer is answered and takes the slot of the one that has
    // waited longest, which is told why. Another half head then fills the
    // slot again, the youngest of them.
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(answered_to(answer_within(server->port(), victim, 10s), victim));
        EXPECT_TRUE(halves[i]->read_to_end(10s).starts_with("HTTP/1.1 408"));
        EXPECT_TRUE(halves[i]->ended());
        halves.push_back(std::make_unique<Connection>("127.0.0.1", server->port(),
                                                      "127.0.2." + std::to_string(i + 1)));
        halves.back()->send("GET / HTTP/1.1\r\nHost: a\r\nX-Half: ");
    }
    for (std::size_t i = 3; i < halves.size(); ++i)
        EXPECT_TRUE(halves[i]->quiet_and_open()) << i;
}

TEST(HostileClients, AClientThatClosesGivesItsSlotBackAtOnce) {
    // One address's whole share of slots with half a head each, then
    // closed, and a flood of half heads that close at once: a normal client
    // is answered within 2 s.
    auto server = start({.max_connections = 16,
                         .max_per_client = 8,
                         .idle_timeout_seconds = 120,
                         .head_timeout_seconds = 120});
    ASSERT_TRUE(server);
    std::vector<std::unique_ptr<Connection>> halves;
    for (int i = 0; i < 8; ++i) {
        halves.push_back(std::make_unique<Connection>("127.0.0.1", server->port(), attacker));
        halves.back()->send("GET / HTTP/1.1\r\nHost: a\r\nX-Half: ");
    }
    halves.clear();
    for (int i = 0; i < 200; ++i)
        Connection("127.0.0.1", server->port(), attacker).send("GET / HTTP/1.1\r\nX-Half: ");
    EXPECT_TRUE(answered_to(answer_within(server->port(), victim, 2s), victim));
    // Every closed connection has given its slot back: eight that wait,
    // from the same address, are all kept, where one closed connection
    // still counted would have its share refuse the eighth. (The answer
    // above came after every flood connection was read; the one below comes
    // after these eight were taken or refused.)
    std::vector<std::unique_ptr<Connection>> quiet;
    for (int i = 0; i < 8; ++i)
        quiet.push_back(std::make_unique<Connection>("127.0.0.1", server->port(), attacker));
    EXPECT_TRUE(answered_to(answer_within(server->port(), victim, 10s), victim));
    for (std::size_t i = 0; i < quiet.size(); ++i)
        EXPECT_TRUE(quiet[i]->quiet_and_open()) << i;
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
