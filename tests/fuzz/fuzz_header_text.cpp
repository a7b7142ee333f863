// Fuzz target for the header text of the request routine. The input is a
// flag byte (bit 0: ignore case, the rest a start position), then a text, a
// needle and a second marker separated by NUL bytes. Checks against a
// reference written here a second time on purpose, over the text as a
// sequence of characters: header_name and header_value split a line at its
// first ':' character; find_ignoring_case, replace_ignoring_case and
// text_between never match on the second byte of a character; the response
// headers normalised as the request routine does it give cookies only from
// Set-Cookie lines.
#include "fuzz_check.h"
#include "http/header_text.h"
#include "http/http_request.h"
#include "text/codepage.h"
#include "text/text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace kestrova::http;
namespace text = kestrova::text;

constexpr auto npos = std::string_view::npos;

// One character of the text: its byte offset in the text and its one or two bytes.
struct Character {
    std::size_t offset;
    std::string_view bytes;
};

// Splits the text the way the reference sees it: a byte of 0x80 or above starts a two-byte
// character together with whatever byte follows, and any other byte stands alone. A lead byte that
// is the last byte also stands alone. For example, "A\xB0\xA1" gives offsets 0 and 1.
std::vector<Character> characters(std::string_view text) {
    std::vector<Character> out;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t length =
            static_cast<unsigned char>(text[pos]) >= 0x80 && pos + 1 < text.size() ? 2 : 1;
        out.push_back({pos, text.substr(pos, length)});
        pos += length;
    }
    return out;
}

// Folds ASCII letters only; bytes of 0x80 and above come back unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case is ignored only for one-byte characters, so two-byte characters must match byte for byte.
bool same_character(std::string_view a, std::string_view b, bool ignore_case) {
    if (a.size() != b.size())
        return false;
    return a.size() == 1 && ignore_case ? lower(a[0]) == lower(b[0]) : a == b;
}

/// True when the characters of `needle` are those of `text` from index `at`.
bool matches(const std::vector<Character>& text, std::size_t at,
             const std::vector<Character>& needle, bool ignore_case) {
    // Counts characters, not bytes, and expects `at` to be at most `text.size()`.
    if (needle.size() > text.size() - at)
        return false;
    for (std::size_t i = 0; i < needle.size(); ++i)
        if (!same_character(text[at + i].bytes, needle[i].bytes, ignore_case))
            return false;
    return true;
}

// Tries only character starts at or after `from`, so a `from` on the second byte of a character
// moves on to the next character. An empty needle returns `from` unchanged, even when `from` is
// the text's size.
std::size_t reference_find(std::string_view text, std::string_view needle, std::size_t from,
                           bool ignore_case) {
    if (from > text.size())
        return npos;
    if (needle.empty())
        return from;
    const std::vector<Character> chars = characters(text);
    const std::vector<Character> wanted = characters(needle);
    for (std::size_t i = 0; i < chars.size(); ++i)
        if (chars[i].offset >= from && matches(chars, i, wanted, ignore_case))
            return chars[i].offset;
    return npos;
}

// Scans left to right and skips the whole needle after each match, so matches never overlap. With
// ignore_case, "aAa" with needle "aa" becomes the replacement followed by "a".
std::string reference_replace(std::string_view text, std::string_view needle,
                              std::string_view replacement, bool ignore_case) {
    if (needle.empty())
        return std::string(text);
    const std::vector<Character> chars = characters(text);
    const std::vector<Character> wanted = characters(needle);
    std::string out;
    for (std::size_t i = 0; i < chars.size();) {
        if (matches(chars, i, wanted, ignore_case)) {
            out += replacement;
            i += wanted.size();
        } else {
            out += chars[i++].bytes;
        }
    }
    return out;
}

// `start` is a 1-based byte position; zero or below counts as 1. It is rounded up to the next
// character start, or to the end when none is left. For example, in "\xB0\xA1xy", a start of 2
// gives from = 2.
std::string reference_between(std::string_view text, std::string_view left, std::string_view right,
                              int start, bool ignore_case) {
    // The quote word becomes '"' in both markers, matched case-sensitively, before either marker
    // is searched for.
    const std::string quote_word = text::gbk("#引号");
    const std::string left_marker = reference_replace(left, quote_word, "\"", false);
    const std::string right_marker = reference_replace(right, quote_word, "\"", false);
    std::size_t from = text.size();
    for (const Character& c : characters(text))
        if (c.offset + 1 >= static_cast<std::size_t>(start > 0 ? start : 1)) {
            from = c.offset;
            break;
        }
    const std::size_t left_at = reference_find(text, left_marker, from, ignore_case);
    if (left_at == npos)
        return {};
    // The right marker is searched from just after the left one. A missing marker gives "", which
    // looks the same as an empty span.
    const std::size_t inside = left_at + left_marker.size();
    const std::size_t right_at = reference_find(text, right_marker, inside, ignore_case);
    return right_at == npos ? std::string() : std::string(text.substr(inside, right_at - inside));
}

// A blank for the purpose of trimming: an ASCII space or the two-byte character A1 A1.
bool is_space(std::string_view character) {
    return character == " " || character == "\xA1\xA1";
}

// Only a ':' that is a whole character splits the line. A ':' byte that is the second byte of a
// two-byte character does not count. Without such a colon, both name and value must be empty.
void check_header_line(std::string_view line) {
    const std::string name = header_name(line);
    const std::string value = header_value(line);
    std::size_t colon = npos;
    for (const Character& c : characters(line))
        if (c.bytes == ":") {
            colon = c.offset;
            break;
        }
    if (colon == npos) {
        CHECK(name.empty() && value.empty());
        return;
    }
    CHECK(name == text::trim(line.substr(0, colon)) && value == text::trim(line.substr(colon + 1)));
    CHECK(reference_find(name, ":", 0, false) == npos);
    for (const std::string& part : {name, value}) {
        const std::vector<Character> chars = characters(part);
        CHECK(chars.empty() || (!is_space(chars.front().bytes) && !is_space(chars.back().bytes)));
    }
}

// Every case variant of "Set-Cookie" is rewritten with the same length. That keeps the size
// unchanged and makes the first case-blind match the same as the exact one.
void check_cookies_from_headers(std::string_view headers) {
    // The request routine's own normalisation before it reads the cookies.
    const std::string normalised = replace_ignoring_case(headers, "Set-Cookie", "Set-Cookie");
    CHECK(normalised.size() == headers.size());
    CHECK(reference_find(normalised, "Set-Cookie", 0, true) ==
          reference_find(normalised, "Set-Cookie", 0, false));
    const std::string cookies = cookies_from_headers(normalised);
    std::size_t setting_lines = 0;
    text::for_each_piece(normalised, text::crlf, [&](std::string_view line) {
        setting_lines += header_name(line) == "Set-Cookie" ? 1 : 0;
        return true;
    });
    CHECK(setting_lines > 0 || cookies.empty());
    // Every Set-Cookie line but the last adds "; " after its pair.
    std::size_t separators = 0;
    // Counts non-overlapping "; " occurrences; `at += 2` steps past each one.
    for (std::size_t at = 0; (at = cookies.find("; ", at)) != std::string::npos; at += 2)
        ++separators;
    CHECK(separators + 1 >= setting_lines);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no flag byte, so there is nothing to test.
    if (size == 0)
        return 0;
    const bool ignore_case = (data[0] & 1) != 0;
    // The upper seven bits less 8, which gives -8 to 119. For example, a flag byte of 0x15 means
    // ignore case with start 2.
    const int start = (data[0] >> 1) - 8;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string_view parts[3];
    for (std::string_view& part : parts) {
        // With no NUL left, find returns npos and the part takes the rest of the input; parts past
        // the end stay empty.
        const std::size_t end = std::min(rest.find('\0'), rest.size());
        part = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    const std::string_view text = parts[0];
    const std::string_view needle = parts[1];
    const std::string_view other = parts[2];

    text::for_each_piece(text, text::crlf, [](std::string_view line) {
        check_header_line(line);
        return true;
    });

    const std::vector<Character> chars = characters(text);
    // The offset of the middle character, so the search starts on a character boundary. For
    // "ab\xB0\xA1c", the characters are at 0, 1, 2 and 4, and the middle is 2.
    const std::size_t middle = chars.empty() ? 0 : chars[chars.size() / 2].offset;
    for (std::size_t from : {std::size_t{0}, middle, text.size()})
        CHECK(find_ignoring_case(text, needle, from) == reference_find(text, needle, from, true));
    // A start past the end must find nothing, even for an empty needle.
    CHECK(find_ignoring_case(text, needle, text.size() + 1) == npos);

    const std::string replaced = replace_ignoring_case(text, needle, other);
    CHECK(replaced == reference_replace(text, needle, other, true));
    // When the needle never matches, the replacement must leave the text as it was.
    if (!needle.empty() && reference_find(text, needle, 0, true) == npos)
        CHECK(replaced == text);

    const std::string between = text_between(text, needle, other, start, ignore_case);
    CHECK(between == reference_between(text, needle, other, start, ignore_case));

    // The same text is read once more as a block of response headers.
    check_cookies_from_headers(text);
    return 0;
}
