// The bytes serve reads from its clients and writes to its upstreams: the
// HTTP request head a client sends, the SOCKS5 negotiation a client opens,
// and the hand-shakes of each upstream protocol (HTTP CONNECT, SOCKS4/4a,
// SOCKS5 with RFC 1929 user and password). Pure functions, no sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::serve {

/// Where a client wants to go.
struct Target {
    std::string host; ///< a name or an address (IPv6 without brackets)
    std::uint16_t port = 0;
};

/// A client's request head, up to and with its blank line.
struct RequestHead {
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;
    /// The first header called `name` (any case), or nothing.
    std::optional<std::string_view> header(std::string_view name) const;
};

/// Where the head ends (just past "\r\n\r\n"), or 0 when it has not ended.
std::size_t head_end(std::string_view bytes);
/// Nothing for a head that is not HTTP/1.x.
std::optional<RequestHead> parse_request_head(std::string_view head);

/// CONNECT's "host:port" or "[v6]:port".
std::optional<Target> authority_target(std::string_view authority);
/// An absolute "http://host[:port]/path" URI: its target, and the path
/// ("/" when it has none) in `path`.
std::optional<Target> absolute_target(std::string_view uri, std::string& path);

/// The head sent on for a plain request: the request line with `target`
/// (absolute to an HTTP proxy, the path to a site), the client's headers
/// without the hop-by-hop ones and the proxy's own, and "Connection: close"
/// (one request a connection, so a reply's end is the connection's).
std::string forwarded_head(const RequestHead& head, std::string_view target,
                           std::string_view proxy_authorization);

/// "Basic base64(user:password)".
std::string basic_credentials(std::string_view user, std::string_view password);
/// Whether a Proxy-Authorization value carries exactly these credentials.
bool credentials_match(std::string_view value, std::string_view user, std::string_view password);

/// A whole short answer to a client, closing the connection.
std::string http_answer(int status, std::string_view reason, std::string_view body,
                        std::string_view extra_headers = {});

// Upstream hand-shakes.
std::string http_connect_request(const Target& target, std::string_view user,
                                 std::string_view password);
/// The status of an HTTP reply head ("HTTP/1.1 200 ..."); -1 when none.
int http_status(std::string_view head);
/// SOCKS4 CONNECT to an IPv4 target, or SOCKS4a naming the host.
std::optional<std::string> socks4_request(const Target& target, bool name_host,
                                          std::string_view user);
std::string socks5_greeting(bool with_password);
std::string socks5_password_request(std::string_view user, std::string_view password);
std::string socks5_connect_request(const Target& target);
/// The length of a SOCKS5 reply whose first `have` bytes are in `bytes`:
/// 0 while it cannot be told yet, -1 for a reply that is not SOCKS5.
int socks5_reply_length(std::string_view bytes);

// The client's SOCKS5 negotiation.
enum class Socks5Reply : std::uint8_t {
    succeeded = 0,
    general_failure = 1,
    not_allowed = 2,
    network_unreachable = 3,
    host_unreachable = 4,
    connection_refused = 5,
    command_not_supported = 7,
    address_type_not_supported = 8,
};
std::string socks5_reply(Socks5Reply reply);
/// The methods a greeting offers once it is whole (0 bytes read: nothing).
struct Socks5Greeting {
    std::size_t length = 0; ///< 0: not whole yet
    std::string methods;
};
Socks5Greeting read_socks5_greeting(std::string_view bytes);
/// An RFC 1929 request: its length once whole, user and password.
struct Socks5Login {
    std::size_t length = 0; ///< 0: not whole yet
    bool valid = true;
    std::string user;
    std::string password;
};
Socks5Login read_socks5_login(std::string_view bytes);
/// A client's CONNECT request.
struct Socks5Request {
    std::size_t length = 0;             ///< 0: not whole yet
    std::optional<Socks5Reply> refusal; ///< set: answer it and close
    Target target;
};
Socks5Request read_socks5_request(std::string_view bytes);

} // namespace kestrova::serve
