/*
 * Turns pool rows into upstream proxies and picks one for each client connection. replace()
 * installs a new list sorted by median latency and carries each proxy's rest and counters over by
 * name. choose() walks that list from a start set by the strategy, skipping resting entries and
 * those the caller has already tried. failed() rests an entry and queues its pool row until
 * take_failed_rows() hands it out. Indexes from choose() are positions in the current list, which
 * replace() rebuilds.
 */
#include "serve/upstreams.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace kestrova::serve {

// Credentials end at the last '@' and split at their first ':', so a password may hold ':'. For
// example, "u:p:q@[::1]:1080" gives user "u", password "p:q", host "::1" and port 1080.
std::optional<HostPort> parse_host_port(std::string_view text) {
    HostPort out;
    if (std::size_t at = text.rfind('@'); at != std::string_view::npos) {
        std::string_view credentials = text.substr(0, at);
        std::size_t colon = credentials.find(':');
        out.user = std::string(credentials.substr(0, colon));
        if (colon != std::string_view::npos)
            out.password = std::string(credentials.substr(colon + 1));
        text = text.substr(at + 1);
    }
    // The port follows the last ':'. A text with no ':' or one starting with ':' (such as ":80")
    // has no host and is refused, which also keeps host.front() below in range.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    std::string_view host = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    // An IPv6 host must be bracketed and "[]" alone is refused. An unbracketed host that holds ':'
    // is refused.
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']')
            return std::nullopt;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;
    }
    unsigned value = 0;
    // The whole rest must be digits in 1..65535, so "0", "70000", "80x" and an empty port all
    // fail.
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535)
        return std::nullopt;
    out.host = std::string(host);
    out.port = static_cast<std::uint16_t>(value);
    return out;
}

std::optional<Upstream> upstream_of(const pool::Row& row) {
    using verify::ProxyProtocol;
    // The protocol that last worked wins over the row's scheme, and HTTP is used when both are
    // empty. HTTPS, automatic and unknown names give nothing.
    const std::string& named = !row.protocol.empty() ? row.protocol : row.key.scheme;
    std::optional<ProxyProtocol> protocol =
        named.empty() ? ProxyProtocol::http : verify::proxy_protocol_named(named);
    if (!protocol || *protocol == ProxyProtocol::https || *protocol == ProxyProtocol::automatic)
        return std::nullopt;
    std::optional<HostPort> place = parse_host_port(row.key.address);
    if (!place)
        return std::nullopt;
    Upstream upstream;
    upstream.row_id = row.id;
    upstream.protocol = *protocol;
    // This name is the key replace() uses to match the proxy across pool reads.
    upstream.name = std::string(verify::proxy_protocol_name(*protocol)) + "://" + row.key.address;
    upstream.host = std::move(place->host);
    upstream.port = place->port;
    upstream.user = std::move(place->user);
    upstream.password = std::move(place->password);
    upstream.latency_ms = row.latency_median;
    return upstream;
}

std::optional<Strategy> strategy_named(std::string_view name) {
    if (name == "fastest")
        return Strategy::fastest;
    if (name == "round-robin")
        return Strategy::round_robin;
    if (name == "random")
        return Strategy::random;
    if (name == "sticky")
        return Strategy::sticky;
    return std::nullopt;
}

UpstreamChoice::UpstreamChoice(Strategy strategy, Clock::duration rest, std::uint32_t seed)
    : strategy_(strategy), rest_(rest), random_(seed) {}

// Old entries go into a map by name so each new upstream can inherit its rest and counters. A name
// absent from the old list may still take counters retired by an earlier call. If a name occurs
// twice, only its first copy inherits.
void UpstreamChoice::replace(std::vector<Upstream> upstreams) {
    std::map<std::string, Entry> old;
    for (Entry& entry : entries_)
        old.emplace(entry.upstream.name, std::move(entry));
    entries_.clear();
    for (Upstream& upstream : upstreams) {
        Entry entry{std::move(upstream), {}, {}};
        if (auto known = old.find(entry.upstream.name); known != old.end()) {
            entry.resting_until = known->second.resting_until;
            entry.counters = known->second.counters;
            old.erase(known);
        } else if (auto gone = retired_counters_.find(entry.upstream.name);
                   gone != retired_counters_.end()) {
            entry.counters = gone->second;
            retired_counters_.erase(gone);
        }
        entries_.push_back(std::move(entry));
    }
    // By now `old` holds only names that left the list, so their counters are retired and their
    // sticky clients freed.
    for (auto& [name, entry] : old)
        retired_counters_[name] = entry.counters;
    // Clients of a proxy that left the pool choose again.
    std::erase_if(sticky_, [&old](const auto& client) { return old.contains(client.second); });
    // Unknown latency (-1) sorts as the largest value, so those entries come last. stable_sort
    // keeps the given order among equal latencies.
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        auto key = [](const Entry& e) {
            return e.upstream.latency_ms < 0 ? std::numeric_limits<std::int64_t>::max()
                                             : e.upstream.latency_ms;
        };
        return key(a) < key(b);
    });
}

bool UpstreamChoice::usable(std::size_t index, std::span<const std::size_t> tried,
                            Clock::time_point now) const {
    return entries_[index].resting_until <= now &&
           std::find(tried.begin(), tried.end(), index) == tried.end();
}

std::optional<std::size_t> UpstreamChoice::by_strategy(std::span<const std::size_t> tried,
                                                       Clock::time_point now) {
    const std::size_t count = entries_.size();
    if (count == 0)
        return std::nullopt;
    // Fastest always scans from 0, the lowest median. Round-robin and sticky resume at next_, and
    // random starts anywhere. For example, with 3 entries and next_ 5 the scan visits 2, then 0,
    // then 1.
    std::size_t start = 0;
    if (strategy_ == Strategy::round_robin || strategy_ == Strategy::sticky)
        start = next_ % count;
    else if (strategy_ == Strategy::random)
        start = std::uniform_int_distribution<std::size_t>(0, count - 1)(random_);
    for (std::size_t step = 0; step < count; ++step) {
        const std::size_t index = (start + step) % count;
        if (usable(index, tried, now)) {
            next_ = index + 1;
            return index;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> UpstreamChoice::choose(std::string_view client,
                                                  std::span<const std::size_t> tried,
                                                  Clock::time_point now) {
    if (strategy_ != Strategy::sticky)
        return by_strategy(tried, now);
    // A client keeps its upstream only while it is listed, not resting and not tried. Otherwise
    // the client gets a round-robin pick, which overwrites the mapping.
    if (auto kept = sticky_.find(client); kept != sticky_.end()) {
        for (std::size_t index = 0; index < entries_.size(); ++index)
            if (entries_[index].upstream.name == kept->second && usable(index, tried, now))
                return index;
    }
    std::optional<std::size_t> index = by_strategy(tried, now);
    if (index)
        sticky_.insert_or_assign(std::string(client), entries_[*index].upstream.name);
    return index;
}

void UpstreamChoice::failed(std::size_t index, Clock::time_point now) {
    Entry& entry = entries_[index];
    // A repeated failure restarts the rest from the latest one. The row is queued once per
    // failure, so it can appear more than once.
    entry.resting_until = now + rest_;
    ++entry.counters.failures;
    failed_rows_.push_back(entry.upstream.row_id);
}

std::size_t UpstreamChoice::resting(Clock::time_point now) const {
    return static_cast<std::size_t>(std::count_if(
        entries_.begin(), entries_.end(), [now](const Entry& e) { return e.resting_until > now; }));
}

std::vector<std::int64_t> UpstreamChoice::take_failed_rows() {
    std::vector<std::int64_t> rows;
    rows.swap(failed_rows_);
    return rows;
}

const std::map<std::string, UpstreamCounters>& UpstreamChoice::totals() {
    // Rebuilt on each call: live counters override a retired entry of the same name.
    totals_ = retired_counters_;
    for (const Entry& entry : entries_)
        totals_[entry.upstream.name] = entry.counters;
    return totals_;
}

} // namespace kestrova::serve
