// Fuzz target for cookie merging. The input is the old cookie text, a NUL
// byte, and the new one. Checks, for any texts: both variables are written as
// promised (the new one without spaces, the old one the merged text, which
// is returned) and merging is deterministic. For texts that do not end in
// half a character: the merged pieces are unique, hold no spaces and no
// deletions, and each is a piece of the new or the old text; every new piece
// that is no deletion is kept and comes first, in order; an old piece is kept
// only when no new piece has its name and it is the first old piece of that
// name, so a name appears more than once only in new pieces; merging again
// with the same new text changes nothing, nor with nothing new when every
// name appears once.
#include "fuzz_check.h"
#include "http/cookies.h"
#include "text/text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace kestrova::http;
namespace text = kestrova::text;

bool is_deletion(std::string_view piece) {
    return piece.ends_with("=deleted");
}

bool listed(const std::vector<std::string>& list, std::string_view piece) {
    return std::find(list.begin(), list.end(), piece) != list.end();
}

/// True when `text` ends in the first byte of a character cut off: the "; "
/// that merging writes after such a piece reads as the character's second
/// byte and a space, so the piece runs on into the next one.
bool ends_in_half_character(std::string_view text) {
    std::size_t pos = 0;
    while (pos + 1 < text.size())
        pos += text::is_lead_byte(text[pos]) ? 2 : 1;
    return pos + 1 == text.size() && text::is_lead_byte(text.back());
}

std::string merged(std::string old_cookies, std::string new_cookies) {
    return merge_cookies(old_cookies, new_cookies);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = std::min(input.find('\0'), input.size());
    const std::string old_given(input.substr(0, nul));
    const std::string new_given(input.substr(std::min(nul + 1, input.size())));

    std::string old_cookies = old_given;
    std::string new_cookies = new_given;
    const std::string result = merge_cookies(old_cookies, new_cookies);
    CHECK(old_cookies == result);
    CHECK(new_cookies == text::remove_spaces(new_given));
    CHECK(merged(old_given, new_given) == result);
    const std::string old_pieces_text = text::remove_spaces(old_given);

    if (ends_in_half_character(new_cookies) || ends_in_half_character(old_pieces_text))
        return 0;

    const std::vector<std::string> new_pieces = text::split(new_cookies, ";");
    const std::vector<std::string> old_pieces = text::split(old_pieces_text, ";");
    // Splitting drops an empty last piece, which the merged text keeps when
    // other pieces came after it and were dropped as repeats.
    std::vector<std::string> pieces = text::split(result, "; ");
    if (result.ends_with("; "))
        pieces.emplace_back();

    std::vector<std::string> new_names;
    for (const std::string& piece : new_pieces)
        new_names.push_back(cookie_name(piece));

    std::vector<std::string> seen;
    for (const std::string& piece : pieces) {
        CHECK(!listed(seen, piece));
        seen.push_back(piece);
        CHECK(!is_deletion(piece));
        CHECK(text::remove_spaces(piece) == piece);
        CHECK(listed(new_pieces, piece) || listed(old_pieces, piece));
    }

    // The kept new pieces, in order, then the old ones. An empty piece is
    // kept only with a piece after it, so empty ones are left out here.
    std::vector<std::string> filled;
    for (const std::string& piece : pieces)
        if (!piece.empty())
            filled.push_back(piece);
    std::vector<std::string> expected_front;
    for (const std::string& piece : new_pieces)
        if (!piece.empty() && !is_deletion(piece) && !listed(expected_front, piece))
            expected_front.push_back(piece);
    CHECK(filled.size() >= expected_front.size());
    CHECK(std::equal(expected_front.begin(), expected_front.end(), filled.begin()));

    std::vector<std::string> old_names_taken;
    for (std::size_t i = expected_front.size(); i < filled.size(); ++i) {
        const std::string name = cookie_name(filled[i]);
        CHECK(listed(old_pieces, filled[i]));
        CHECK(!listed(new_names, name));
        CHECK(!listed(old_names_taken, name));
        old_names_taken.push_back(name);
        // It is the first old piece of its name.
        const auto first =
            std::find_if(old_pieces.begin(), old_pieces.end(),
                         [&](const std::string& p) { return cookie_name(p) == name; });
        CHECK(*first == filled[i]);
    }

    // New pieces of one name are all kept, but merged again as old pieces
    // only the first of them stays; an empty last piece goes as well.
    std::vector<std::string> names;
    for (const std::string& piece : pieces)
        names.push_back(cookie_name(piece));
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) == names.end())
        CHECK(merged(result, "") ==
              std::string_view(result).substr(0, result.size() - (result.ends_with("; ") ? 2 : 0)));
    CHECK(merged(result, new_given) == result);
    return 0;
}
