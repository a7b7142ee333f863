/*
 * Turns a clean page or HTTP response into what a tampering proxy would hand on. tampered rewrites
 * a page by kind. tampered_response splits a response at its first blank line, tampers only the
 * body and rewrites Content-Length to the new size. The names table maps each kind to its text
 * both ways.
 */
#include "support/page_tampering.h"

#include <array>
#include <cctype>
#include <utility>

namespace kestrova::test_support {

namespace {

constexpr std::array<std::pair<Tampering, const char*>, 3> names = {{
    {Tampering::script_injected, "script_injected"},
    {Tampering::bytes_appended, "bytes_appended"},
    {Tampering::byte_changed, "byte_changed"},
}};

std::string injected(std::string page) {
    const std::size_t body_end = page.rfind("</body>");
    // The last </body> is used; without one the script goes at the end.
    page.insert(body_end == std::string::npos ? page.size() : body_end, injected_script);
    return page;
}

std::string one_byte_changed(std::string page) {
    for (char& byte : page)
        if (std::isalpha(static_cast<unsigned char>(byte))) {
            // XOR 0x20 flips an ASCII letter's case, 'h' to 'H'; a page without letters comes back
            // unchanged.
            byte = static_cast<char>(byte ^ 0x20);
            break;
        }
    return page;
}

/// The head with its Content-Length (any case) set to `length`, or added.
std::string with_length(std::string head, std::size_t length) {
    // Lowercasing keeps every offset, so positions found in lower apply to head; the leading CR LF
    // matches only at a line start.
    std::string lower = head;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string line = "Content-Length: " + std::to_string(length) + "\r\n";
    const std::size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos)
        return head.insert(head.size() - 2, line);
    const std::size_t end = head.find("\r\n", at + 2);
    return head.replace(at + 2, end + 2 - (at + 2), line);
}

} // namespace

const char* tampering_name(Tampering tampering) {
    for (const auto& [kind, name] : names)
        if (kind == tampering)
            return name;
    return "?";
}

std::optional<Tampering> tampering_named(std::string_view name) {
    for (const auto& [kind, known] : names)
        if (name == known)
            return kind;
    return std::nullopt;
}

std::string tampered(std::string page, Tampering tampering) {
    switch (tampering) {
    case Tampering::script_injected:
        return injected(std::move(page));
    case Tampering::bytes_appended:
        return page.append(appended_bytes);
    case Tampering::byte_changed:
        return one_byte_changed(std::move(page));
    }
    return page;
}

std::string tampered_response(std::string response, Tampering tampering) {
    const std::size_t head_end = response.find("\r\n\r\n");
    if (head_end == std::string::npos)
        return response;
    std::string body = tampered(response.substr(head_end + 4), tampering);
    return with_length(response.substr(0, head_end + 4), body.size()) + body;
}

} // namespace kestrova::test_support
