// What tampering proxies do to the pages they hand on, for the relays of
// the tests and the benchmark's farm: inject a script element, append bytes
// after the document, or change a single byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::test_support {

enum class Tampering {
    script_injected, ///< a <script> element before </body> (or at the end)
    bytes_appended,  ///< a comment after the document's end
    byte_changed,    ///< the first ASCII letter's case flipped
};

const char* tampering_name(Tampering tampering);
std::optional<Tampering> tampering_named(std::string_view name);

/// The element script_injected adds.
inline constexpr std::string_view injected_script =
    "<script src=\"http://127.0.0.1/miner.js\" async></script>";
/// The bytes bytes_appended adds.
inline constexpr std::string_view appended_bytes = "<!-- served by a helpful proxy -->\n";

/// `page` as the tampering leaves it.
std::string tampered(std::string page, Tampering tampering);

/// An HTTP response (head and body, as one string) with its body tampered
/// and its Content-Length made to fit; a response without a whole head
/// comes back as it is.
std::string tampered_response(std::string response, Tampering tampering);

} // namespace kestrova::test_support
