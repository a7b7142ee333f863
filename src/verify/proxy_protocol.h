// How a probe speaks to a proxy given as a bare host:port: one protocol, or
// detection of the one the proxy speaks. An address that carries a scheme
// ("socks5://host:port") always keeps it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::verify {

enum class ProxyProtocol { http, https, socks4, socks4a, socks5, socks5h, automatic };

/// "http", "https", "socks4", "socks4a", "socks5", "socks5h" or "auto".
std::string_view proxy_protocol_name(ProxyProtocol protocol);
std::optional<ProxyProtocol> proxy_protocol_named(std::string_view name);

/// The scheme of an address that carries one, in lower case ("socks5" for
/// "SOCKS5://1.2.3.4:1080"); "" for a bare address.
std::string address_scheme(std::string_view address);

/// The proxy as http_request takes it: a bare address with the protocol's
/// scheme (none for plain HTTP), an address with a scheme unchanged.
/// `protocol` must not be `automatic`.
std::string proxy_for(const std::string& address, ProxyProtocol protocol);

} // namespace kestrova::verify
