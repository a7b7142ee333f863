/*
 * Tells this machine's own failures apart from a peer's. It maps socket errors to LocalFailure
 * kinds and asks the routing table through a connected UDP socket. For a proxy, it first cuts the
 * address down to an IP literal and a port. The name and reason lookups index one table by the
 * enum's value.
 */
#include "http/local_failure.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrova::http {

namespace {

/// The host and port of a proxy address, the scheme and brackets removed.
bool split_proxy(std::string_view proxy, std::string& host, std::string& port) {
    if (std::size_t scheme = proxy.find("://"); scheme != std::string_view::npos)
        proxy.remove_prefix(scheme + 3);
    if (std::size_t at = proxy.rfind('@'); at != std::string_view::npos)
        proxy.remove_prefix(at + 1);
    if (std::size_t slash = proxy.find('/'); slash != std::string_view::npos)
        proxy = proxy.substr(0, slash);
    if (proxy.starts_with('[')) {
        std::size_t close = proxy.find(']');
        // An unclosed bracket returns false, which has_route_to_proxy reads as having a route.
        if (close == std::string_view::npos)
            return false;
        host = std::string(proxy.substr(1, close - 1));
        std::string_view rest = proxy.substr(close + 1);
        port = rest.starts_with(':') ? std::string(rest.substr(1)) : "";
        return true;
    }
    // Without a colon, substr with npos keeps the whole text as the host and the port is empty.
    std::size_t colon = proxy.rfind(':');
    host = std::string(proxy.substr(0, colon));
    port = colon == std::string_view::npos ? "" : std::string(proxy.substr(colon + 1));
    return true;
}

std::uint16_t port_number(const std::string& text) {
    unsigned long value = 0;
    for (char c : text) {
        // The bound is checked before the next multiplication, so value stays small and cannot
        // overflow. A non-digit, an empty, zero or over-65535 port falls back to 1080, as "70000"
        // or "abc" does.
        if (c < '0' || c > '9' || value > 65535)
            return 1080;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    return value == 0 || value > 65535 ? 1080 : static_cast<std::uint16_t>(value);
}

} // namespace

LocalFailure local_failure_of_errno(int error) {
    switch (error) {
    case EMFILE:
    case ENFILE:
        return LocalFailure::descriptors;
    case ENOMEM:
    case ENOBUFS:
        return LocalFailure::memory;
    case EADDRNOTAVAIL:
        return LocalFailure::local_port;
    default:
        return LocalFailure::none;
    }
}

bool has_route_to(const sockaddr* address, unsigned length) {
    if (address == nullptr || (address->sa_family != AF_INET && address->sa_family != AF_INET6))
        return true;
    // SOCK_CLOEXEC keeps the probe descriptor out of any program started by exec.
    int probe = ::socket(address->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return true;
    int result = ::connect(probe, address, length);
    // errno is read before close, which could change it.
    int error = result == 0 ? 0 : errno;
    ::close(probe);
    // Only the two unreachable errors mean no route; any other error still counts as having one.
    return error != ENETUNREACH && error != EHOSTUNREACH;
}

bool has_route_to_proxy(std::string_view proxy) {
    std::string host;
    std::string port;
    if (!split_proxy(proxy, host, port))
        return true;
    sockaddr_in v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port_number(port));
        return has_route_to(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
    }
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port_number(port));
        return has_route_to(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    }
    // A host name or any other text that is not an IP literal is not resolved here.
    return true;
}

namespace {

struct LocalWords {
    std::string_view name;   ///< stable, for output files
    std::string_view reason; ///< for people
};

/// By LocalFailure, in its order.
constexpr LocalWords local_words[] = {
    {"", ""},
    {"no-descriptor", "no file descriptor"},
    {"no-memory", "out of memory or socket buffers"},
    {"no-local-port", "no local port"},
    {"no-route", "no network route"},
    {"no-thread", "no thread"},
    {"no-request-handle", "no request handle"},
};
// Keeps the table the same length as the enum, so indexing by enum value stays in step when a kind
// is added.
static_assert(std::size(local_words) == static_cast<std::size_t>(LocalFailure::curl_handle) + 1);

} // namespace

std::string_view local_failure_reason(LocalFailure failure) {
    return local_words[static_cast<std::size_t>(failure)].reason;
}

std::string_view local_failure_name(LocalFailure failure) {
    return local_words[static_cast<std::size_t>(failure)].name;
}

} // namespace kestrova::http
