// The ASCII case fold (text/ascii_case.h) under the names http's code uses.
#pragma once

#include "text/ascii_case.h"

namespace kestrova::http {

using text::ascii_lower;
using text::equals_ignoring_ascii_case;
using text::starts_with_ignoring_ascii_case;

} // namespace kestrova::http
