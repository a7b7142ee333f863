/*
 * Translates between proxy protocols and their names through one table, reads a lower-cased scheme
 * off a proxy address, and builds the proxy string a request takes from a bare address and a
 * protocol.
 */
#include "verify/proxy_protocol.h"

#include "text/ascii_case.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kestrova::verify {

namespace {

constexpr std::array<std::pair<ProxyProtocol, std::string_view>, 7> names = {{
    {ProxyProtocol::http, "http"},
    {ProxyProtocol::https, "https"},
    {ProxyProtocol::socks4, "socks4"},
    {ProxyProtocol::socks4a, "socks4a"},
    {ProxyProtocol::socks5, "socks5"},
    {ProxyProtocol::socks5h, "socks5h"},
    {ProxyProtocol::automatic, "auto"},
}};

// Any other character before "://" means the address carries no scheme.
bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

} // namespace

std::string_view proxy_protocol_name(ProxyProtocol protocol) {
    for (const auto& [value, name] : names)
        if (value == protocol)
            return name;
    // A value missing from the table falls back to plain HTTP's name.
    return "http";
}

std::optional<ProxyProtocol> proxy_protocol_named(std::string_view name) {
    // Exact, case-sensitive match: "SOCKS5" finds nothing.
    for (const auto& [value, known] : names)
        if (known == name)
            return value;
    return std::nullopt;
}

std::string address_scheme(std::string_view address) {
    const std::size_t end = address.find("://");
    // No "://", or one at the very start, means a bare address.
    if (end == std::string_view::npos || end == 0)
        return {};
    const std::string_view scheme = address.substr(0, end);
    if (!std::all_of(scheme.begin(), scheme.end(), is_scheme_char))
        return {};
    return text::to_ascii_lower(scheme);
}

std::string proxy_for(const std::string& address, ProxyProtocol protocol) {
    if (protocol == ProxyProtocol::http || protocol == ProxyProtocol::automatic ||
        !address_scheme(address).empty())
        return address;
    return std::string(proxy_protocol_name(protocol)) + "://" + address;
}

} // namespace kestrova::verify
