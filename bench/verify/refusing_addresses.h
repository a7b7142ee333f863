// Loopback addresses that refuse at once: the pure overhead of a verdict.
#pragma once

#include <cstddef>
#include <string>

namespace kestrova::bench {

/// How many distinct addresses there are: 127.98.0.1 up to 127.254.255.254.
inline constexpr std::size_t refusing_address_count = std::size_t{157} * 256 * 254;

/// The i-th address, 127.w.x.y:port from 127.98.0.1, y from 1 to 254.
std::string refusing_address(std::size_t i, int port);

/// Whether a connection to 127.98.0.1:port is refused.
bool refuses(int port);

} // namespace kestrova::bench
