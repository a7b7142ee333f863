// Whether an address (a probe page, a judge, a harvest page) is one the request
// layer can send.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::http {

/// Why `url` is no absolute http or https address the request layer can send,
/// in Kestrova's own words (never a library's); "" when it is one.
std::string url_problem(std::string_view url);

} // namespace kestrova::http
