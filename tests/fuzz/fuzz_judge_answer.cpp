// Fuzz target for reading a proxy judge's answer, which reaches us through
// proxies we do not trust: every input is taken as an answer body, in the
// plain `NAME = value` form or as JSON, and what is read from it is graded.
// Checks: an answer gives a view or a reason, never both; reading and
// grading are deterministic; a plain answer's fields are trimmed pieces of
// single lines of the body; the address the judge saw grades as
// transparent, and so does any address a header other than Host or Referer
// carries; a grade other than transparent is anonymous exactly when a header
// reveals a proxy.
#include "fuzz_check.h"
#include "judge/judge_answer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace kestrova::judge;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_trimmed(std::string_view text) {
    return text.empty() || (!is_space(text.front()) && !is_space(text.back()));
}

std::string upper_ascii(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    return upper;
}

bool same_view(const JudgeView& a, const JudgeView& b) {
    return a.client_address == b.client_address && a.other_addresses == b.other_addresses &&
           a.headers == b.headers;
}

bool names_the_judge(std::string_view header_name) {
    const std::string canonical = canonical_header_name(header_name);
    return canonical == "HOST" || canonical == "REFERER";
}

/// A plain answer's field: text of one line of the body, outside tags.
void check_plain_field(std::string_view field, std::string_view body) {
    CHECK(is_trimmed(field));
    CHECK(field.find('\n') == std::string_view::npos);
    CHECK(field.find('<') == std::string_view::npos);
    // Without tags to take out, a field is a piece of the body as it is.
    if (body.find('<') == std::string_view::npos)
        CHECK(body.find(field) != std::string_view::npos);
}

void check_grading(const JudgeView& view) {
    const bool revealed =
        std::any_of(view.headers.begin(), view.headers.end(),
                    [](const auto& header) { return reveals_proxy(header.first); });

    // No own address never leaks.
    const Grade without_own = grade_view(view, "");
    CHECK(without_own == (revealed ? Grade::anonymous : Grade::elite));

    CHECK(contains_address(view.client_address, view.client_address));
    CHECK(grade_view(view, view.client_address) == Grade::transparent);
    for (const std::string& address : view.other_addresses)
        CHECK(address.empty() || grade_view(view, address) == Grade::transparent);

    for (const auto& [name, value] : view.headers) {
        const Grade grade = grade_view(view, value);
        CHECK(grade == grade_view(view, value));
        if (grade != Grade::transparent)
            CHECK(grade == (revealed ? Grade::anonymous : Grade::elite));
        // A value that is nothing but blanks names no address.
        const bool blank = std::all_of(value.begin(), value.end(), is_space);
        if (!names_the_judge(name) && !blank)
            CHECK(grade == Grade::transparent);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const ParsedAnswer parsed = parse_judge_answer(body);
    CHECK(parsed.view.has_value() == parsed.error.empty());

    const ParsedAnswer again = parse_judge_answer(body);
    CHECK(again.error == parsed.error && again.view.has_value() == parsed.view.has_value());
    if (!parsed.view)
        return 0;
    const JudgeView& view = *parsed.view;
    CHECK(same_view(view, *again.view));
    CHECK(!view.client_address.empty() && is_trimmed(view.client_address));
    for (const std::string& address : view.other_addresses)
        CHECK(!address.empty() && is_trimmed(address));

    std::string_view content = body;
    while (!content.empty() && is_space(content.front()))
        content.remove_prefix(1);
    if (content.front() != '{') {
        CHECK(view.other_addresses.empty());
        check_plain_field(view.client_address, body);
        for (const auto& [name, value] : view.headers) {
            CHECK(name.size() >= 5 && upper_ascii(name.substr(0, 5)) == "HTTP_");
            check_plain_field(name, body);
            check_plain_field(value, body);
        }
    }
    check_grading(view);
    return 0;
}
