/*
 * Reads a proxy judge's answer, either JSON or plain NAME = value text, into a JudgeView, and
 * grades it. parse_judge_answer picks the parser by the first non-blank character. Both parsers
 * collect the client address and headers, and the JSON one also collects the other addresses in
 * "origin". grade_view then looks for this machine's address in every address and counted header
 * value, and for headers that name a proxy, through canonical_header_name, reveals_proxy and
 * contains_address.
 */
#include "judge/judge_answer.h"

#include "http/header_text.h"
#include "judge/variable_names.h"
#include "text/ascii_case.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>

namespace kestrova::judge {

namespace {

using Json = nlohmann::ordered_json;

// Canonical names of headers a proxy adds (or passes on) that betray it.
constexpr std::array<std::string_view, 34> proxy_headers = {
    "VIA",
    "FORWARDED",
    "FORWARDED_FOR",
    "FORWARDED_FOR_IP",
    "X_FORWARDED",
    "X_FORWARDED_FOR",
    "X_FORWARDED_HOST",
    "X_FORWARDED_PROTO",
    "X_FORWARDED_SERVER",
    "X_FORWARDED_PORT",
    "X_FORWARDED_BY",
    "X_REAL_IP",
    "CLIENT_IP",
    "X_CLIENT_IP",
    "TRUE_CLIENT_IP",
    "CF_CONNECTING_IP",
    "X_CLUSTER_CLIENT_IP",
    "X_ORIGINATING_IP",
    "X_REMOTE_IP",
    "X_REMOTE_ADDR",
    "PC_REMOTE_ADDR",
    "X_PROXY_ID",
    "PROXY_CONNECTION",
    "X_PROXY_CONNECTION",
    "PROXY_AGENT",
    "XROXY_CONNECTION",
    "X_BLUECOAT_VIA",
    "X_TINYPROXY",
    "X_PROXYUSER_IP",
    "X_COMING_FROM",
    "COMING_FROM",
    "USERAGENT_VIA",
    "CACHE_INFO",
    "X_IMFORWARDS",
};

// Only space, tab, CR and LF count as blank, so lines ending in "\r\n" lose their CR here.
std::string_view trim(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string without_tags(std::string_view line) {
    std::string out;
    bool in_tag = false;
    for (char c : line) {
        if (c == '<')
            in_tag = true;
        else if (c == '>' && in_tag)
            in_tag = false;
        else if (!in_tag)
            out += c;
    }
    return out;
}

ParsedAnswer parse_plain(std::string_view body) {
    JudgeView view;
    bool have_client = false;
    while (!body.empty()) {
        // npos is clamped to the size, so a last line with no '\n' is read whole and the step past
        // it never goes beyond the end.
        const std::size_t end = std::min(body.find('\n'), body.size());
        const std::string line = without_tags(body.substr(0, end));
        body.remove_prefix(std::min(end + 1, body.size()));
        // The first '=' splits the line, so a value may itself hold '='.
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string_view name = trim(std::string_view(line).substr(0, equals));
        const std::string_view value = trim(std::string_view(line).substr(equals + 1));
        // A header name is a token, and a judge may keep all of its characters
        // ("HTTP_X.FORWARDED = ..."): a header dropped here is a leak not seen.
        if (!http::is_token(name))
            continue;
        if (text::starts_with_ignoring_ascii_case(name, "HTTP_"))
            view.headers.emplace_back(name, value);
        else if (canonical_header_name(name) == "REMOTE_ADDR" && !have_client) {
            view.client_address = value;
            have_client = true;
        }
    }
    // A first REMOTE_ADDR with an empty value still blocks later ones, and the answer then fails.
    if (!have_client || view.client_address.empty())
        return {std::nullopt, "no REMOTE_ADDR in the judge's answer"};
    return {std::move(view), {}};
}

// Strings are taken as they are, and arrays are joined with ", " item by item. Anything else is
// written as compact JSON, with bad UTF-8 replaced rather than thrown on. For example, ["a", 1]
// gives "a, 1".
std::string value_text(const Json& value) {
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_array()) {
        std::string joined;
        for (const Json& item : value)
            joined += (joined.empty() ? "" : ", ") + value_text(item);
        return joined;
    }
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::vector<std::string> address_list(std::string_view text) {
    std::vector<std::string> list;
    while (!text.empty()) {
        const std::size_t comma = std::min(text.find(','), text.size());
        if (std::string_view item = trim(text.substr(0, comma)); !item.empty())
            list.emplace_back(item);
        text.remove_prefix(std::min(comma + 1, text.size()));
    }
    return list;
}

// A judge's answer nests two or three levels deep. Reading and writing a
// value recurses once per level, so an answer nested deeper than this, which
// any proxy on the way can send, is refused before it can exhaust the stack.
constexpr std::size_t max_json_depth = 32;

/// How deep arrays and objects nest in `body`, counted outside strings.
std::size_t json_depth(std::string_view body) {
    // Counts brackets outside strings only; inside a string, a backslash keeps the next quote from
    // ending it. A closer with nothing open is ignored, so the count never wraps. Example:
    // {"a":[1]} gives 2.
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : body) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

ParsedAnswer parse_json(std::string_view body) {
    if (json_depth(body) > max_json_depth)
        return {std::nullopt, "the judge's JSON answer is nested too deeply"};
    // With exceptions turned off, a bad document comes back as a discarded value instead of
    // throwing.
    const Json answer = Json::parse(body, nullptr, false);
    if (answer.is_discarded())
        return {std::nullopt, "the judge's answer is not valid JSON"};
    if (!answer.is_object())
        return {std::nullopt, "the judge's JSON answer is not an object"};
    JudgeView view;
    // The last entry of "origin" is the client, and the entries before it are kept as other
    // addresses.
    if (auto origin = answer.find("origin"); origin != answer.end() && origin->is_string()) {
        view.other_addresses = address_list(origin->get<std::string>());
        if (!view.other_addresses.empty()) {
            view.client_address = view.other_addresses.back();
            view.other_addresses.pop_back();
        }
    }
    if (auto ip = answer.find("ip"); ip != answer.end() && ip->is_string()) {
        if (!view.client_address.empty())
            view.other_addresses.push_back(view.client_address);
        view.client_address = trim(ip->get_ref<const std::string&>());
    }
    if (view.client_address.empty())
        return {std::nullopt, "no \"origin\" or \"ip\" in the judge's answer"};
    // A missing or non-object "headers" leaves the header list empty.
    if (auto headers = answer.find("headers"); headers != answer.end() && headers->is_object())
        for (const auto& [name, value] : headers->items())
            view.headers.emplace_back(name, value_text(value));
    return {std::move(view), {}};
}

// For IPv4, only digits and '.' continue an address, so a neighbouring ':' as in ":8080" or
// "::ffff:" ends it. For IPv6, hex digits and ':' also continue it.
bool is_address_character(char c, bool ipv6) {
    const auto u = static_cast<unsigned char>(c);
    return std::isdigit(u) || c == '.' || (ipv6 && (std::isxdigit(u) || c == ':'));
}

} // namespace

ParsedAnswer parse_judge_answer(std::string_view body) {
    const std::string_view content = trim(body);
    if (content.empty())
        return {std::nullopt, "the judge's answer is empty"};
    // Only a leading '{' picks JSON, so a top-level JSON array is read as plain text.
    return content.front() == '{' ? parse_json(content) : parse_plain(content);
}

const char* grade_name(Grade grade) {
    switch (grade) {
    case Grade::transparent:
        return "transparent";
    case Grade::anonymous:
        return "anonymous";
    case Grade::elite:
        return "elite";
    }
    // Reached only for a value outside the enum's three.
    return "unknown";
}

std::string canonical_header_name(std::string_view name) {
    std::string canonical = variable_form(trim(name));
    if (canonical.starts_with("HTTP_"))
        canonical.erase(0, 5);
    return canonical;
}

bool reveals_proxy(std::string_view header_name) {
    const std::string canonical = canonical_header_name(header_name);
    // Needs an exact match of the whole canonical name, so a header that merely contains "VIA"
    // does not count.
    return std::find(proxy_headers.begin(), proxy_headers.end(), canonical) != proxy_headers.end();
}

bool contains_address(std::string_view text, std::string_view address) {
    address = trim(address);
    if (address.empty() || text.size() < address.size())
        return false;
    const bool ipv6 = address.find(':') != std::string_view::npos;
    for (std::size_t at = 0; at + address.size() <= text.size(); ++at) {
        if (!text::equals_ignoring_ascii_case(text.substr(at, address.size()), address))
            continue;
        const std::size_t after = at + address.size();
        // An IPv4 address may follow "::ffff:" and be followed by ":port".
        const bool clear_before = at == 0 || !is_address_character(text[at - 1], ipv6);
        const bool clear_after = after == text.size() || !is_address_character(text[after], ipv6);
        if (clear_before && clear_after)
            return true;
    }
    return false;
}

Grade grade_view(const JudgeView& view, std::string_view own_address) {
    // A single hit in the client address, the other addresses or a counted header value makes the
    // grade transparent, whatever the headers reveal.
    bool leaked = contains_address(view.client_address, own_address);
    for (const std::string& address : view.other_addresses)
        leaked = leaked || contains_address(address, own_address);
    bool revealed = false;
    for (const auto& [name, value] : view.headers) {
        const std::string canonical = canonical_header_name(name);
        // Host and Referer hold where the request went, not where it came from.
        if (canonical != "HOST" && canonical != "REFERER")
            leaked = leaked || contains_address(value, own_address);
        revealed = revealed || reveals_proxy(name);
    }
    if (leaked)
        return Grade::transparent;
    return revealed ? Grade::anonymous : Grade::elite;
}

} // namespace kestrova::judge
