// IP addresses as the geo lookups and the exit comparison take them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrova::geo {

/// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d)
/// is held as its IPv4 address, so the two forms of one address compare
/// equal.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{}; ///< network order; IPv4 in the first 4
    bool operator==(const IpAddress&) const = default;
};

/// A literal address: "192.0.2.1", "2001:db8::1" or "[2001:db8::1]"; nothing
/// for a host name or anything else.
std::optional<IpAddress> parse_ip_address(std::string_view text);

} // namespace kestrova::geo
