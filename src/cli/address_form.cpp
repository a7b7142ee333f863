/*
 * Checks the text of one proxy address and names the first thing wrong with it, or none.
 * address_problem splits off an optional scheme before the first "://", which must name a protocol
 * a probe can speak. It then splits off user information before the last '@', which is allowed
 * only after a scheme. host_port_problem checks the remainder as a bracketed IPv6 address or a
 * host name or dotted IPv4 address, followed by a port. address_problem_name turns each result
 * into a fixed text for the output.
 */
#include "cli/address_form.h"

#include "text/ascii_case.h"
#include "verify/proxy_protocol.h"

#include <algorithm>
#include <arpa/inet.h>
#include <string>

namespace kestrova::cli {

namespace {

constexpr std::size_t max_host_length = 253;
constexpr std::size_t max_label_length = 63;
constexpr std::string_view scheme_end = "://";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' ||
           c == '_' || c == '.';
}

// Only the schemes a probe can speak: "auto" is a way to probe, no scheme.
bool is_known_scheme(std::string_view scheme) {
    auto protocol = verify::proxy_protocol_named(text::to_ascii_lower(scheme));
    return protocol && *protocol != verify::ProxyProtocol::automatic;
}

bool parses_as(int family, std::string_view text) {
    // Sixteen bytes holds an IPv6 address, the larger of the two families, so one buffer serves
    // both inet_pton calls.
    unsigned char address[16];
    return ::inet_pton(family, std::string(text).c_str(), address) == 1;
}

bool is_port(std::string_view port) {
    if (port.empty() || !std::all_of(port.begin(), port.end(), is_digit))
        return false;
    // Leading zeros are dropped before the size test, so "00080" counts as 80. An all-zero port
    // leaves find_first_not_of at npos; min clamps that to the size, giving empty digits, so "0"
    // and "000" are rejected.
    const std::string_view digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
    // At most five digits keeps stoi far from overflow, and the bound rejects "65536" while
    // "65535" passes.
    return digits.size() <= 5 && !digits.empty() && std::stoi(std::string(digits)) <= 65535;
}

bool is_label(std::string_view label) {
    return !label.empty() && label.size() <= max_label_length && label.front() != '-' &&
           label.back() != '-';
}

AddressProblem host_name_problem(std::string_view host) {
    if (host.empty() || !std::all_of(host.begin(), host.end(), is_host_char))
        return AddressProblem::bad_host;
    if (host.find_first_not_of("0123456789.") == std::string_view::npos)
        return parses_as(AF_INET, host) ? AddressProblem::none : AddressProblem::bad_host;
    // One final dot, as in "example.com.", is allowed. A host of a lone "." keeps its dot and
    // fails below as two empty labels.
    if (host.size() > 1 && host.back() == '.')
        host.remove_suffix(1);
    // The length limit applies after the final dot is dropped.
    if (host.size() > max_host_length)
        return AddressProblem::host_too_long;
    for (std::size_t start = 0;;) {
        const std::size_t dot = host.find('.', start);
        // On the last label dot is npos, and substr clamps the wrapped length to the end. Empty
        // labels from "..", a leading dot or a trailing dot all fail is_label.
        if (!is_label(host.substr(start, dot - start)))
            return AddressProblem::bad_host;
        if (dot == std::string_view::npos)
            return AddressProblem::none;
        start = dot + 1;
    }
}

// `user:password`: a user, a colon, and no blank inside.
bool is_credentials(std::string_view userinfo) {
    const std::size_t colon = userinfo.find(':');
    // The user must be non-empty, but the password may be: "user:" passes, ":pw" does not.
    return colon != std::string_view::npos && colon > 0 &&
           userinfo.find_first_of(" \t") == std::string_view::npos;
}

// `host:port` or `[IPv6]:port`.
AddressProblem host_port_problem(std::string_view rest) {
    std::string_view port;
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        // A missing ']' or bracket content that is not IPv6 is bad_host; "[::1]:8080" passes.
        if (close == std::string_view::npos || !parses_as(AF_INET6, rest.substr(1, close - 1)))
            return AddressProblem::bad_host;
        const std::string_view after = rest.substr(close + 1);
        if (!after.starts_with(':'))
            return AddressProblem::missing_port;
        port = after.substr(1);
    } else {
        // The last colon splits host from port. The host is judged before any port is sought, so
        // "exa mple" reports bad_host rather than missing_port. An unbracketed "::1:80" fails as a
        // host name.
        const std::size_t colon = rest.rfind(':');
        if (AddressProblem problem = host_name_problem(rest.substr(0, colon));
            problem != AddressProblem::none)
            return problem;
        if (colon == std::string_view::npos)
            return AddressProblem::missing_port;
        port = rest.substr(colon + 1);
    }
    return is_port(port) ? AddressProblem::none : AddressProblem::bad_port;
}

} // namespace

std::string_view address_problem_name(AddressProblem problem) {
    switch (problem) {
    case AddressProblem::none:
        // No problem maps to empty text; the return after the switch covers a value outside the
        // enumerators.
        return "";
    case AddressProblem::missing_port:
        return "missing-port";
    case AddressProblem::bad_port:
        return "bad-port";
    case AddressProblem::bad_host:
        return "bad-host";
    case AddressProblem::host_too_long:
        return "host-too-long";
    case AddressProblem::unknown_scheme:
        return "unknown-scheme";
    case AddressProblem::bad_credentials:
        return "bad-credentials";
    }
    return "";
}

AddressProblem address_problem(std::string_view address) {
    std::string_view rest = address;
    const std::size_t scheme = address.find(scheme_end);
    if (scheme != std::string_view::npos) {
        if (!is_known_scheme(address.substr(0, scheme)))
            return AddressProblem::unknown_scheme;
        rest = address.substr(scheme + scheme_end.size());
    }
    // The last '@' splits, so an '@' inside the password stays in the user information.
    // Well-formed credentials without a scheme are still bad_credentials.
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
        if (scheme == std::string_view::npos || !is_credentials(rest.substr(0, at)))
            return AddressProblem::bad_credentials;
        rest = rest.substr(at + 1);
    }
    return host_port_problem(rest);
}

} // namespace kestrova::cli
