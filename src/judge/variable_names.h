// Header names as CGI variables, the form a plain judge answer uses:
// "X-Forwarded-For" is HTTP_X_FORWARDED_FOR.
#pragma once

#include "text/ascii_case.h"

#include <string>
#include <string_view>

namespace kestrova::judge {

/// `header_name` in upper case (A to Z only) with '-' as '_', without the
/// "HTTP_" in front.
inline std::string variable_form(std::string_view header_name) {
    std::string form(header_name);
    for (char& c : form)
        c = c == '-' ? '_' : text::ascii_upper(c);
    return form;
}

} // namespace kestrova::judge
