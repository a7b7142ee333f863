// Fuzz target for the round trip through our own judge: every input is taken
// as a request the judge saw (first line the client address, then the
// method, the target and a marker, then `Name: value` header lines, the port
// from the input's size), echoed in both forms and read back as grading
// reads an answer. Only what an HTTP server can receive is echoed: header
// names are tokens and values carry no CR or NUL and no blanks around them.
// Checks: each form reads back as the address and the headers that were
// echoed (repeated names joined by ", " in JSON); both forms give the same
// grade for the client address, for every header value and for no address,
// unless a header's own name begins with "HTTP-" or "HTTP_".
#include "fuzz_check.h"
#include "judge/judge_answer.h"
#include "judge/judge_echo.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace kestrova::judge;

bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

/// A field value as a server hands it on: no CR or NUL, no blanks around it.
std::string field_value(std::string_view raw) {
    std::string value;
    for (char c : raw)
        if (c != '\r' && c != '\0')
            value += c;
    return std::string(trim(value));
}

bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80                    ? 1
                             : lead >= 0xC2 && lead <= 0xDF ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
        if (length == 0 || i + length > text.size())
            return false;
        std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = code << 6 | (next & 0x3F);
        }
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

std::string variable_name(std::string_view header_name) {
    std::string name = "HTTP_";
    for (char c : header_name)
        name += c == '-' ? '_' : c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    return name;
}

struct Input {
    SeenRequest seen;
    std::string marker;
};

Input read_input(std::string_view text, std::size_t size) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        lines.push_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    lines.resize(std::max<std::size_t>(lines.size(), 4));
    Input input;
    input.seen.client_address = lines[0];
    input.seen.client_port = static_cast<std::uint16_t>(size * 257);
    input.seen.method = lines[1];
    input.seen.uri = lines[2];
    input.marker = lines[3];
    for (std::size_t i = 4; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::size_t colon = std::min(line.find(':'), line.size());
        const std::string_view name = line.substr(0, colon);
        if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char))
            continue;
        input.seen.headers.emplace_back(name,
                                        field_value(line.substr(std::min(colon + 1, line.size()))));
    }
    return input;
}

/// What the JSON form holds: one entry per name, values joined by ", ".
HeaderList joined_headers(const HeaderList& headers) {
    HeaderList joined;
    for (const auto& header : headers) {
        auto slot = std::find_if(joined.begin(), joined.end(),
                                 [&](const auto& entry) { return entry.first == header.first; });
        if (slot == joined.end())
            joined.push_back(header);
        else
            slot->second += ", " + header.second;
    }
    return joined;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Input input =
        read_input(std::string_view(reinterpret_cast<const char*>(data), size), size);
    const SeenRequest& seen = input.seen;
    const std::string_view address = trim(seen.client_address);

    const ParsedAnswer plain = parse_judge_answer(plain_echo(seen, input.marker));
    const ParsedAnswer json = parse_judge_answer(json_echo(seen, input.marker));
    CHECK(json.view.has_value() == !address.empty());
    // Text inside angle brackets is taken for an HTML tag in the plain form.
    const bool tag_free = std::none_of(seen.headers.begin(), seen.headers.end(), [](const auto& h) {
        return h.second.find('<') != std::string::npos;
    });
    // Control bytes (a tab aside) come out as \xNN in the plain form.
    const auto has_control = [](std::string_view text) {
        return std::any_of(text.begin(), text.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return (byte < 0x20 && c != '\t') || byte == 0x7F;
        });
    };
    const bool control_free =
        !has_control(seen.client_address) &&
        std::none_of(seen.headers.begin(), seen.headers.end(),
                     [&](const auto& h) { return has_control(h.first) || has_control(h.second); });
    const bool plain_exact =
        tag_free && control_free && address.find('<') == std::string_view::npos;
    if (plain_exact) {
        CHECK(plain.view.has_value() == !address.empty());
    }
    if (!plain.view || !json.view)
        return 0;

    bool utf8 = is_utf8(seen.client_address);
    for (const auto& [name, value] : seen.headers)
        utf8 = utf8 && is_utf8(value);
    if (utf8) {
        CHECK(json.view->client_address == address);
        CHECK(json.view->headers == joined_headers(seen.headers));
    }
    if (!plain_exact)
        return 0;
    CHECK(plain.view->client_address == address);
    CHECK(plain.view->other_addresses.empty());
    HeaderList expected;
    for (const auto& [name, value] : seen.headers)
        expected.emplace_back(variable_name(name), value);
    CHECK(plain.view->headers == expected);

    // A header whose own name begins with "HTTP-" reads as another header in
    // JSON, where grading takes "HTTP_" off any name ("Http-Via" as Via),
    // than in the plain form, where only the prefix the echo adds comes off.
    const bool prefixed_name =
        std::any_of(seen.headers.begin(), seen.headers.end(), [](const auto& header) {
            return variable_name(header.first).starts_with("HTTP_HTTP_");
        });
    if (!utf8 || prefixed_name)
        return 0;
    std::vector<std::string> own_addresses = {"", std::string(address)};
    for (const auto& header : seen.headers)
        own_addresses.push_back(header.second);
    for (const std::string& own : own_addresses)
        CHECK(grade_view(*plain.view, own) == grade_view(*json.view, own));
    return 0;
}
