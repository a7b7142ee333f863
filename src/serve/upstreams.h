// The upstream proxies `kestrova-cli serve` sends its clients through, and
// how it picks one for each connection: a strategy over the pool's usable
// rows, a rest for a proxy that just failed, and the counters per proxy.
// Everything here runs on the server's event loop (no locks) and takes the
// time it needs as an argument, so tests drive it with an injected clock.
#pragma once

#include "pool/store.h"
#include "verify/proxy_protocol.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::serve {

using Clock = std::chrono::steady_clock;

/// One proxy of the pool as serve speaks to it.
struct Upstream {
    std::int64_t row_id = 0; ///< the pool's row
    std::string name;        ///< "socks5://1.2.3.4:1080", for counters and messages
    std::string host;        ///< without brackets for IPv6
    std::uint16_t port = 0;
    std::string user; ///< empty: no credentials
    std::string password;
    verify::ProxyProtocol protocol = verify::ProxyProtocol::http; ///< http, socks4(a), socks5(h)
    std::int64_t latency_ms = -1;                                 ///< the pool's median; -1 unknown
};

/// A pool row as an upstream: the protocol that last worked, else the
/// row's scheme, else HTTP. Nothing for a row serve cannot speak to (an
/// HTTPS proxy, an address it cannot read).
std::optional<Upstream> upstream_of(const pool::Row& row);

/// "host:port", "user:password@host:port", "[v6]:port" split up.
struct HostPort {
    std::string user;
    std::string password;
    std::string host;
    std::uint16_t port = 0;
};
std::optional<HostPort> parse_host_port(std::string_view text);

enum class Strategy { fastest, round_robin, random, sticky };
std::optional<Strategy> strategy_named(std::string_view name);

/// What happened through one upstream since serve started.
struct UpstreamCounters {
    std::uint64_t tries = 0;       ///< connections attempted through it
    std::uint64_t failures = 0;    ///< refused, timed out, failed hand-shakes
    std::uint64_t connections = 0; ///< tries that carried a client
    std::uint64_t bytes = 0;       ///< relayed both ways
};

/// Picks upstreams by a strategy. The list is replaced as the pool is read
/// again; what is known about a proxy (its rest, its counters, the clients
/// that stick to it) carries over by name.
class UpstreamChoice {
public:
    UpstreamChoice(Strategy strategy, Clock::duration rest, std::uint32_t seed = 0);

    /// The pool's usable rows; kept by median time, fastest first (unknown
    /// last), the order of `fastest` and where round-robin starts.
    void replace(std::vector<Upstream> upstreams);

    /// An upstream for `client` (its address, for sticky), skipping the
    /// resting ones and `tried`; nothing when none is left.
    std::optional<std::size_t> choose(std::string_view client, std::span<const std::size_t> tried,
                                      Clock::time_point now);
    /// The upstream failed before carrying anything: it rests until
    /// now + rest, and its row is queued for the pool (take_failed_rows).
    void failed(std::size_t index, Clock::time_point now);

    const Upstream& upstream(std::size_t index) const { return entries_[index].upstream; }
    UpstreamCounters& counters(std::size_t index) { return entries_[index].counters; }
    std::size_t size() const { return entries_.size(); }
    /// How many rest at `now`.
    std::size_t resting(Clock::time_point now) const;

    /// The pool rows that failed since the last call.
    std::vector<std::int64_t> take_failed_rows();
    /// Every upstream ever used, with its counters, by name.
    const std::map<std::string, UpstreamCounters>& totals();

private:
    struct Entry {
        Upstream upstream;
        Clock::time_point resting_until{};
        UpstreamCounters counters;
    };
    bool usable(std::size_t index, std::span<const std::size_t> tried, Clock::time_point now) const;
    std::optional<std::size_t> by_strategy(std::span<const std::size_t> tried,
                                           Clock::time_point now);

    Strategy strategy_;
    Clock::duration rest_;
    std::mt19937 random_;
    std::vector<Entry> entries_;
    std::size_t next_ = 0;                                     ///< round-robin's next position
    std::map<std::string, std::string, std::less<>> sticky_;   ///< client -> upstream name
    std::map<std::string, UpstreamCounters> retired_counters_; ///< of those gone from the list
    std::map<std::string, UpstreamCounters> totals_;
    std::vector<std::int64_t> failed_rows_;
};

} // namespace kestrova::serve
