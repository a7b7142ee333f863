// The form of a proxy address in a list for the command line: `host:port`,
// or `scheme://[user:password@]host:port` with a scheme the engine speaks.
// A line of another form is not probed; it is written as invalid, with the
// name of what is wrong.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrova::cli {

enum class AddressProblem : std::uint8_t {
    none,
    missing_port,    ///< "missing-port": no ":port" after the host
    bad_port,        ///< "bad-port": the port is not a number from 1 to 65535
    bad_host,        ///< "bad-host": not a host name, an IPv4 address or [IPv6]
    host_too_long,   ///< "host-too-long": a host name of more than 253 characters
    unknown_scheme,  ///< "unknown-scheme": not http, https, socks4, socks4a, socks5, socks5h
    bad_credentials, ///< "bad-credentials": not user:password@, or without a scheme
};

/// The stable name of a problem ("missing-port", ...); "" for none.
std::string_view address_problem_name(AddressProblem problem);

/// What is wrong with `address` (code page 936, blanks around it already
/// trimmed); `none` when it is a proxy address. Host names are plain DNS
/// names (letters, digits, '-', '_', labels of at most 63 characters, an
/// optional final dot); a host of digits and dots must be an IPv4 address.
AddressProblem address_problem(std::string_view address);

} // namespace kestrova::cli
