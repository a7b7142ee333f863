// The judge's static page: a few KB of HTML with a script element and the
// marker, the same bytes on every request, so `kestrova-cli check
// --integrity` can compare what each proxy returns with it.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::judge {

/// The path the judge serves it on.
inline constexpr std::string_view static_page_path = "/static";

/// The page, carrying `marker` (UTF-8, as given) when it is not empty.
std::string static_page(std::string_view marker);

} // namespace kestrova::judge
