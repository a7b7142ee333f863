/*
 * Parses a literal IPv4 or IPv6 address with inet_pton, trying IPv4 first, after removing one pair
 * of brackets. An IPv4-mapped IPv6 address is folded into its IPv4 form, so it compares equal to
 * the plain literal.
 */
#include "geo/ip_address.h"

#include <algorithm>
#include <arpa/inet.h>
#include <string>

namespace kestrova::geo {

namespace {

constexpr std::array<std::uint8_t, 12> v4_mapped_prefix = {0, 0, 0, 0, 0,    0,
                                                           0, 0, 0, 0, 0xff, 0xff};

} // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
    // "[]" is too short to strip, so it is kept as it is and fails to parse.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    // inet_pton needs a terminated string, so the text is copied; the length bound rejects
    // anything too long to be a literal first.
    if (text.empty() || text.size() > INET6_ADDRSTRLEN)
        return std::nullopt;
    const std::string terminated(text);
    IpAddress address;
    if (inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1)
        return address;
    if (inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) != 1)
        return std::nullopt;
    if (std::equal(v4_mapped_prefix.begin(), v4_mapped_prefix.end(), address.bytes.begin())) {
        std::copy_n(address.bytes.begin() + 12, 4, address.bytes.begin());
        std::fill(address.bytes.begin() + 4, address.bytes.end(), std::uint8_t{0});
        return address;
    }
    address.v6 = true;
    return address;
}

} // namespace kestrova::geo
