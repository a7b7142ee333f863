/*
 * Writes what a judge saw of a request in the two forms parse_judge_answer reads. The plain form
 * is NAME = value lines, with REMOTE_ADDR first and each header written as HTTP_ plus its
 * variable_form name. The JSON form is an object whose "origin" and "ip" both hold the client
 * address. A non-empty marker adds one more field in either form.
 */
#include "judge/judge_echo.h"

#include "judge/variable_names.h"

#include <nlohmann/json.hpp>

namespace kestrova::judge {

namespace {

// Control bytes (a tab aside) as \xNN, so each field stays on its own line
// and nothing in a value can pass for a line of its own.
void add_escaped(std::string& text, const std::string& bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        // For example, "\r\n" in a value is written as \x0D\x0A, with two upper-case hex digits
        // per byte.
        if ((u < 0x20 && c != '\t') || u == 0x7f) {
            text += "\\x";
            text += hex[u >> 4];
            text += hex[u & 0xf];
        } else {
            text += c;
        }
    }
}

void add_line(std::string& text, const std::string& name, const std::string& value) {
    add_escaped(text, name);
    text += " = ";
    add_escaped(text, value);
    text += '\n';
}

} // namespace

std::string plain_echo(const SeenRequest& seen, const std::string& marker) {
    std::string text;
    add_line(text, "REMOTE_ADDR", seen.client_address);
    add_line(text, "REMOTE_PORT", std::to_string(seen.client_port));
    add_line(text, "REQUEST_METHOD", seen.method);
    add_line(text, "REQUEST_URI", seen.uri);
    for (const auto& [name, value] : seen.headers)
        add_line(text, "HTTP_" + variable_form(name), value);
    if (!marker.empty())
        add_line(text, "MARKER", marker);
    return text;
}

std::string json_echo(const SeenRequest& seen, const std::string& marker) {
    using Json = nlohmann::ordered_json;
    Json headers = Json::object();
    for (const auto& [name, value] : seen.headers) {
        // The first use of a name makes a null slot. A repeat of exactly the same name joins its
        // value after ", ", so two Via headers a and b give "a, b".
        Json& slot = headers[name];
        slot = slot.is_string() ? Json(slot.get<std::string>() + ", " + value) : Json(value);
    }
    Json answer = {{"origin", seen.client_address},
                   {"ip", seen.client_address},
                   {"port", seen.client_port},
                   {"method", seen.method},
                   {"uri", seen.uri},
                   {"headers", std::move(headers)}};
    if (!marker.empty())
        answer["marker"] = marker;
    // Invalid UTF-8 is replaced rather than thrown on, and the answer ends with a newline.
    return answer.dump(2, ' ', false, Json::error_handler_t::replace) + '\n';
}

} // namespace kestrova::judge
