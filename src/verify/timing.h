// The probe's time-out: the time-out box's milliseconds as whole seconds per
// request phase.
#pragma once

#include <string_view>

namespace kestrova::verify {

/// The request time-out in whole seconds per phase for the text of the
/// time-out box (milliseconds): the text-to-integer rule, then ms / 1000
/// truncated toward zero. 1 to 999 ms mean 1 second (not 15); -1 keeps the
/// request object's own time-outs; other values below 1 mean 15 seconds
/// (http_request's rule).
int probe_timeout_seconds(std::string_view timeout_box_text);

} // namespace kestrova::verify
