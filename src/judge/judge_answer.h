// What a proxy judge saw of a request, read from its answer, and the
// anonymity grade that follows from it. Pure: no network.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::judge {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// The request as the judge saw it.
struct JudgeView {
    std::string client_address; ///< the address the request came from
    /// Other addresses the judge names as the client's (a list in "origin").
    std::vector<std::string> other_addresses;
    HeaderList headers; ///< names as the judge wrote them ("HTTP_VIA" or "Via")
};

struct ParsedAnswer {
    std::optional<JudgeView> view;
    std::string error; ///< why the answer could not be read, when there is no view
};

/// Reads a judge's answer in either common form: JSON (an object with
/// "origin" or "ip" and a "headers" object; "origin" may be a comma-separated
/// list whose last entry is the client) or plain text with `NAME = value`
/// lines (REMOTE_ADDR and HTTP_* lines; HTML tags around them are ignored).
/// JSON nested more than 32 levels deep is no judge's answer and is refused.
ParsedAnswer parse_judge_answer(std::string_view body);

enum class Grade {
    transparent, ///< this machine's address reached the judge
    anonymous,   ///< the address is hidden, but the request says it came through a proxy
    elite,       ///< neither
};

const char* grade_name(Grade grade);

/// A header name in one form: upper case, '-' as '_', without "HTTP_".
std::string canonical_header_name(std::string_view name);

/// True for headers that say a proxy handled the request (Via,
/// X-Forwarded-For, Forwarded, X-Real-IP, ...), in either naming style.
bool reveals_proxy(std::string_view header_name);

/// True when `address` occurs in `text` as a whole address (not inside a
/// longer number or address); IPv6 compares without regard to case.
bool contains_address(std::string_view text, std::string_view address);

/// transparent when `own_address` occurs in the client address, the other
/// addresses or any header value (except Host and Referer, which name the
/// judge); else anonymous when a header reveals a proxy; else elite. An
/// empty `own_address` never matches.
Grade grade_view(const JudgeView& view, std::string_view own_address);

} // namespace kestrova::judge
