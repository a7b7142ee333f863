/*
 * Builds and reads the bytes that pass between the proxy, its clients and its upstreams: HTTP
 * request heads and answers, Basic credentials, CONNECT requests, and SOCKS4, SOCKS4a and SOCKS5
 * messages. Each function works on strings with no state of its own. The readers take whatever
 * bytes have arrived so far. They report either a length still unknown, which means wait for more,
 * or how many bytes one whole message used, so the caller knows where relayed data begins. The
 * writers produce complete messages that are ready to send.
 */
#include "serve/wire.h"

#include "serve/upstreams.h"
#include "text/ascii_case.h"

#include <array>
#include <charconv>

namespace kestrova::serve {

namespace {

constexpr std::string_view base64_digits =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each full group of 3 bytes gives 4 digits. One byte left over gives 2 digits and "==", and two
// bytes left give 3 digits and "=".
std::string base64(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned n = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0})
            out += base64_digits[(n >> shift) & 63];
    }
    if (i < bytes.size()) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += base64_digits[(n >> 18) & 63];
        out += base64_digits[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? base64_digits[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Trailing '\r' is stripped as well, so a value cut at "\n" alone loses its CR. A leading CR is
// kept.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

/// Headers a proxy does not pass on: they concern one hop, or this proxy.
bool hop_by_hop(std::string_view name) {
    // Names are compared without regard to ASCII case, so "Proxy-Authorization" and
    // "PROXY-AUTHORIZATION" are both dropped.
    for (std::string_view hop : {"connection", "proxy-connection", "keep-alive",
                                 "proxy-authorization", "te", "trailer", "upgrade"})
        if (text::equals_ignoring_ascii_case(name, hop))
            return true;
    return false;
}

void put_port(std::string& out, std::uint16_t port) {
    // The high byte goes first. For example, port 1080 (4 × 256 + 56) becomes the bytes 4 and 56.
    out += static_cast<char>(port >> 8);
    out += static_cast<char>(port & 0xff);
}

std::optional<std::array<unsigned char, 4>> ipv4_bytes(std::string_view host) {
    std::array<unsigned char, 4> bytes{};
    for (std::size_t part = 0; part < 4; ++part) {
        unsigned value = 0;
        // from_chars takes digits only, with no sign or space. Leading zeros pass, so "010" reads
        // as 10. A name such as "example.com" fails at the first part.
        auto [end, error] = std::from_chars(host.data(), host.data() + host.size(), value);
        if (error != std::errc{} || end == host.data() || value > 255)
            return std::nullopt;
        bytes[part] = static_cast<unsigned char>(value);
        host.remove_prefix(static_cast<std::size_t>(end - host.data()));
        if (part < 3) {
            if (host.empty() || host.front() != '.')
                return std::nullopt;
            host.remove_prefix(1);
        }
    }
    // Text after the fourth number, as in "1.2.3.4.5", makes the host not an IPv4 literal.
    if (!host.empty())
        return std::nullopt;
    return bytes;
}

std::string bracketed(const Target& target) {
    // A host holding ':' is IPv6 and needs brackets in an authority. For example, "::1" with port
    // 443 gives "[::1]:443".
    std::string host =
        target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    return host + ":" + std::to_string(target.port);
}

} // namespace

std::optional<std::string_view> RequestHead::header(std::string_view name) const {
    // Returns the first header whose name matches, so later duplicates are never seen.
    for (const auto& [key, value] : headers)
        if (text::equals_ignoring_ascii_case(key, name))
            return std::string_view(value);
    return std::nullopt;
}

std::size_t head_end(std::string_view bytes) {
    std::size_t at = bytes.find("\r\n\r\n");
    // A found blank line yields at least 4, so 0 can only mean the head is not complete yet.
    return at == std::string_view::npos ? 0 : at + 4;
}

std::optional<RequestHead> parse_request_head(std::string_view head) {
    RequestHead out;
    std::size_t line_end = head.find("\r\n");
    if (line_end == std::string_view::npos)
        return std::nullopt;
    std::string_view line = head.substr(0, line_end);
    // The method ends at the first space and the version starts after the last one. A line with a
    // single space is refused.
    std::size_t first = line.find(' ');
    std::size_t last = line.rfind(' ');
    if (first == std::string_view::npos || first == last)
        return std::nullopt;
    out.method = std::string(line.substr(0, first));
    out.target = std::string(line.substr(first + 1, last - first - 1));
    out.version = std::string(line.substr(last + 1));
    if (!out.version.starts_with("HTTP/1.") || out.method.empty() || out.target.empty())
        return std::nullopt;
    head.remove_prefix(line_end + 2);
    // Stops at the blank line or at the end of the input, so a head given with or without its
    // final CRLF parses the same. A last line lacking CRLF is taken whole.
    while (!head.empty() && !head.starts_with("\r\n")) {
        std::size_t end = head.find("\r\n");
        std::string_view field = head.substr(0, end);
        std::size_t colon = field.find(':');
        // Names are kept as written, and only values are trimmed. A line with no colon, or one
        // starting with a colon, refuses the whole head.
        if (colon == std::string_view::npos || colon == 0)
            return std::nullopt;
        out.headers.emplace_back(std::string(field.substr(0, colon)),
                                 std::string(trimmed(field.substr(colon + 1))));
        head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
    }
    return out;
}

std::optional<Target> authority_target(std::string_view authority) {
    std::optional<HostPort> place = parse_host_port(authority);
    // Credentials in an authority are refused, and parse_host_port already requires a port.
    if (!place || !place->user.empty() || place->host.empty())
        return std::nullopt;
    return Target{place->host, place->port};
}

std::optional<Target> absolute_target(std::string_view uri, std::string& path) {
    constexpr std::string_view scheme = "http://";
    if (!text::starts_with_ignoring_ascii_case(uri, scheme))
        return std::nullopt;
    uri.remove_prefix(scheme.size());
    std::size_t slash = uri.find_first_of("/?#");
    std::string_view authority = uri.substr(0, slash);
    path = slash == std::string_view::npos ? "/" : std::string(uri.substr(slash));
    if (!path.starts_with('/'))
        path.insert(0, "/");
    if (authority.find('@') != std::string_view::npos || authority.empty())
        return std::nullopt;
    // A bracketed IPv6 host without a port ends in ']', so it gets ":80" too. For example, "[::1]"
    // becomes host "::1" with port 80, while "[::1]:81" keeps port 81.
    const bool has_port = authority.back() != ']' && authority.find(':') != std::string_view::npos;
    return authority_target(has_port ? std::string(authority) : std::string(authority) + ":80");
}

std::string forwarded_head(const RequestHead& head, std::string_view target,
                           std::string_view proxy_authorization) {
    // The request line is rebuilt around the given target, for instance an origin-form path. The
    // client's method and version are kept.
    std::string out = head.method + " " + std::string(target) + " " + head.version + "\r\n";
    for (const auto& [name, value] : head.headers)
        if (!hop_by_hop(name))
            out.append(name).append(": ").append(value).append("\r\n");
    // The client's Proxy-Authorization was dropped above as hop-by-hop, so only the one given here
    // reaches the upstream.
    if (!proxy_authorization.empty())
        out.append("Proxy-Authorization: ").append(proxy_authorization).append("\r\n");
    // Forcing close keeps one request per connection, since the relay ends when either side
    // closes.
    out += "Connection: close\r\n\r\n";
    return out;
}

std::string basic_credentials(std::string_view user, std::string_view password) {
    return "Basic " + base64(std::string(user) + ":" + std::string(password));
}

bool credentials_match(std::string_view value, std::string_view user, std::string_view password) {
    value = trimmed(value);
    std::string expected = basic_credentials(user, password);
    // Comparing sizes first guarantees at least 6 bytes before substr(0, 6). The scheme word
    // matches in any case, but the encoded credentials must match byte for byte.
    return value.size() == expected.size() &&
           text::equals_ignoring_ascii_case(value.substr(0, 6), "basic ") &&
           value.substr(6) == std::string_view(expected).substr(6);
}

std::string http_answer(int status, std::string_view reason, std::string_view body,
                        std::string_view extra_headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    // Each extra header must already end in CRLF, because it is appended unchanged in front of the
    // fixed ones.
    out.append(extra_headers);
    out += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out.append(body);
    return out;
}

std::string http_connect_request(const Target& target, std::string_view user,
                                 std::string_view password) {
    const std::string authority = bracketed(target);
    std::string out = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    // Credentials are sent only when a user is set. A password alone is ignored.
    if (!user.empty())
        out += "Proxy-Authorization: " + basic_credentials(user, password) + "\r\n";
    return out + "\r\n";
}

int http_status(std::string_view head) {
    // Needs "HTTP/1.x", a space at offset 8 and three digits at offsets 9 to 11. For example,
    // "HTTP/1.1 200 Connection established" gives 200, while "HTTP/1.1 20 OK" gives -1.
    if (!head.starts_with("HTTP/1.") || head.size() < 12 || head[8] != ' ')
        return -1;
    int status = 0;
    auto [end, error] = std::from_chars(head.data() + 9, head.data() + 12, status);
    return error == std::errc{} && end == head.data() + 12 ? status : -1;
}

std::optional<std::string> socks4_request(const Target& target, bool name_host,
                                          std::string_view user) {
    std::string out{"\x04\x01", 2};
    put_port(out, target.port);
    std::optional<std::array<unsigned char, 4>> address = ipv4_bytes(target.host);
    // A name can travel only by SOCKS4a (`name_host`). Plain SOCKS4 needs an IPv4 literal, so
    // anything else gives nothing.
    if (!address && !name_host)
        return std::nullopt;
    if (address)
        out.append(reinterpret_cast<const char*>(address->data()), 4);
    else
        out.append("\0\0\0\x01", 4);
    // The user id always ends with a NUL, even when empty. In the SOCKS4a form, the host name and
    // its own NUL follow it.
    out.append(user).push_back('\0');
    if (!address)
        out.append(target.host).push_back('\0');
    return out;
}

std::string socks5_greeting(bool with_password) {
    // With a password, both "no authentication" and username/password are offered. Otherwise only
    // "no authentication" is offered.
    return with_password ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
}

std::string socks5_password_request(std::string_view user, std::string_view password) {
    std::string out{"\x01"};
    // Each field carries a one-byte length, so longer values are cut to their first 255 bytes.
    out += static_cast<char>(std::min<std::size_t>(user.size(), 255));
    out.append(user.substr(0, 255));
    out += static_cast<char>(std::min<std::size_t>(password.size(), 255));
    out.append(password.substr(0, 255));
    return out;
}

std::string socks5_connect_request(const Target& target) {
    std::string out{"\x05\x01\x00", 3};
    // Only an IPv4 literal goes as an address. Anything else goes as a name, IPv6 text included,
    // cut to 255 bytes.
    if (std::optional<std::array<unsigned char, 4>> address = ipv4_bytes(target.host)) {
        out += '\x01';
        out.append(reinterpret_cast<const char*>(address->data()), 4);
    } else {
        out += '\x03';
        out += static_cast<char>(std::min<std::size_t>(target.host.size(), 255));
        out.append(target.host.substr(0, 255));
    }
    put_port(out, target.port);
    return out;
}

int socks5_reply_length(std::string_view bytes) {
    if (bytes.size() < 5)
        return bytes.empty() || bytes[0] == '\x05' ? 0 : -1;
    if (bytes[0] != '\x05')
        return -1;
    // Length is 4 header bytes, then the address, then a 2-byte port: IPv4 gives 4 + 4 + 2 = 10,
    // IPv6 gives 4 + 16 + 2 = 22, and a name of n bytes gives 4 + 1 + n + 2 = 7 + n.
    switch (bytes[3]) {
    case '\x01':
        return 10;
    case '\x04':
        return 22;
    case '\x03':
        return 7 + static_cast<unsigned char>(bytes[4]);
    default:
        return -1;
    }
}

std::string socks5_reply(Socks5Reply reply) {
    std::string out{"\x05", 1};
    out += static_cast<char>(reply);
    // The bound address is always answered as IPv4 zero with port zero, giving a reply of 10
    // bytes.
    out.append("\x00\x01\x00\x00\x00\x00\x00\x00", 8);
    return out;
}

Socks5Greeting read_socks5_greeting(std::string_view bytes) {
    // Incomplete input gives the default value. For example, 05 02 00 02 is 4 bytes with the 2
    // method bytes that follow the count.
    if (bytes.size() < 2 || bytes.size() < 2u + static_cast<unsigned char>(bytes[1]))
        return {};
    const std::size_t count = static_cast<unsigned char>(bytes[1]);
    return {2 + count, std::string(bytes.substr(2, count))};
}

Socks5Login read_socks5_login(std::string_view bytes) {
    Socks5Login out;
    if (bytes.size() < 2)
        return out;
    const std::size_t user_length = static_cast<unsigned char>(bytes[1]);
    if (bytes.size() < 3 + user_length)
        return out;
    // The password length byte sits right after the user. For example, user "ab" and password "c"
    // use 3 + 2 + 1 = 6 bytes.
    const std::size_t password_length = static_cast<unsigned char>(bytes[2 + user_length]);
    if (bytes.size() < 3 + user_length + password_length)
        return out;
    out.length = 3 + user_length + password_length;
    // The whole message is consumed even when its version byte is wrong, so the caller can refuse
    // it.
    out.valid = bytes[0] == '\x01';
    out.user = std::string(bytes.substr(2, user_length));
    out.password = std::string(bytes.substr(3 + user_length, password_length));
    return out;
}

Socks5Request read_socks5_request(std::string_view bytes) {
    Socks5Request out;
    if (bytes.size() < 5)
        return out;
    std::size_t address_length = 0;
    switch (bytes[3]) {
    case '\x01':
        address_length = 4;
        break;
    case '\x04':
        address_length = 16;
        break;
    case '\x03':
        address_length = 1 + static_cast<unsigned char>(bytes[4]);
        break;
    default:
        // An unknown address type makes the request's end unknowable, so everything received
        // counts as consumed.
        out.length = bytes.size();
        out.refusal = Socks5Reply::address_type_not_supported;
        return out;
    }
    if (bytes.size() < 4 + address_length + 2)
        return out;
    // The length is known before the version and command are checked, so a refusal still says how
    // many bytes to consume.
    out.length = 4 + address_length + 2;
    const auto byte = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes[0] != '\x05' || bytes[1] != '\x01') {
        out.refusal = Socks5Reply::command_not_supported;
        return out;
    }
    if (bytes[3] == '\x01') {
        out.target.host = std::to_string(byte(4)) + "." + std::to_string(byte(5)) + "." +
                          std::to_string(byte(6)) + "." + std::to_string(byte(7));
    } else if (bytes[3] == '\x03') {
        out.target.host = std::string(bytes.substr(5, address_length - 1));
    } else {
        // IPv6 is written as eight groups of four lowercase hex digits with no "::" shortening.
        static constexpr char digits[] = "0123456789abcdef";
        for (std::size_t i = 0; i < 16; i += 2) {
            if (i > 0)
                out.target.host += ':';
            for (std::size_t j = i; j < i + 2; ++j) {
                out.target.host += digits[byte(4 + j) >> 4];
                out.target.host += digits[byte(4 + j) & 15];
            }
        }
    }
    out.target.port =
        static_cast<std::uint16_t>(byte(4 + address_length) << 8 | byte(5 + address_length));
    // A name of zero length or port 0 becomes host_unreachable rather than a target.
    if (out.target.host.empty() || out.target.port == 0)
        out.refusal = Socks5Reply::host_unreachable;
    return out;
}

} // namespace kestrova::serve
