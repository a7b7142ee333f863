/*
 * Decides whether an address can be sent by the request layer, and returns a reason in fixed
 * words, or an empty string when it can be sent. url_problem runs its own cheap checks first, in
 * this order: NUL bytes, a scheme before "://", http or https in any case, then the host and port
 * up to the first '/', '?' or '#'. Only an address that passes all of them goes to libcurl's URL
 * parser, and parse_problem turns that parser's failure codes into the same wording.
 */
#include "http/url_check.h"

#include "text/ascii_case.h"

#include <algorithm>
#include <curl/curl.h>
#include <memory>

namespace kestrova::http {

namespace {

// Lets unique_ptr free a libcurl URL handle through curl_url_cleanup.
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// ASCII only, whatever the locale: a scheme is ASCII (RFC 3986).
bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A scheme must start with a letter, and an empty text fails, so "://host" is refused here.
bool is_scheme(std::string_view text) {
    auto scheme_char = [](char c) {
        return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    };
    return !text.empty() && is_ascii_letter(text.front()) && std::ranges::all_of(text, scheme_char);
}

/// What is wrong with the host and port between "scheme://" and the path; "" when nothing
/// we can tell without parsing the whole address.
std::string authority_problem(std::string_view authority) {
    // User info ends at the last '@', so an '@' inside a password does not cut the host short.
    // Example: "user@host:99999" leaves host "host" and port "99999", which passes the five-digit
    // check and then fails the 65535 one.
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    bool has_port = false;
    // A bracketed IPv6 host holds colons of its own, so a port can only follow the closing ']';
    // "[::1]x" is a bad host name and "[]" gives no host name.
    if (authority.starts_with('[')) {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return "bad host name";
        host = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':'))
            return "bad host name";
        has_port = !rest.empty();
        port = has_port ? rest.substr(1) : rest;
    } else if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        has_port = true;
    }
    if (host.empty())
        return "no host name";
    // An empty port means the scheme's own, as in "http://host:/".
    if (has_port && !port.empty()) {
        // Allowing at most five digits keeps stoul far from overflowing.
        bool digits = port.size() <= 5 &&
                      std::ranges::all_of(port, [](unsigned char c) { return std::isdigit(c); });
        if (!digits || std::stoul(std::string(port)) > 65535)
            return "bad port number";
    }
    return {};
}

/// Our own words for libcurl's parse failures, so messages stay the same whatever
/// the library's release calls them.
std::string parse_problem(CURLUcode code) {
    switch (code) {
    case CURLUE_OUT_OF_MEMORY:
        return "out of memory";
    case CURLUE_BAD_PORT_NUMBER:
        return "bad port number";
    case CURLUE_NO_HOST:
        return "no host name";
    case CURLUE_BAD_HOSTNAME:
    case CURLUE_BAD_IPV6:
        return "bad host name";
    case CURLUE_BAD_LOGIN:
    case CURLUE_BAD_USER:
    case CURLUE_BAD_PASSWORD:
        return "bad user name or password";
    default:
        return "not a well-formed address";
    }
}

} // namespace

std::string url_problem(std::string_view url) {
    // This check comes first because the address reaches libcurl through c_str(), where a NUL
    // would end the text early.
    if (url.find('\0') != std::string_view::npos)
        return "holds a NUL byte";
    std::size_t separator = url.find("://");
    if (separator == std::string_view::npos || !is_scheme(url.substr(0, separator)))
        return "no http:// or https:// at its start";
    std::string scheme = text::to_ascii_lower(url.substr(0, separator));
    if (scheme != "http" && scheme != "https")
        return "not an http or https address";
    std::string_view after = url.substr(separator + 3);
    if (std::string problem = authority_problem(after.substr(0, after.find_first_of("/?#")));
        !problem.empty())
        return problem;

    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed)
        return "out of memory";
    const std::string text(url);
    CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0);
    if (code != CURLUE_OK)
        return parse_problem(code);
    return {};
}

} // namespace kestrova::http
