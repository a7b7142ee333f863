// The probe's time-out: the time-out box's milliseconds as whole seconds per
// request phase.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrova::verify {

/// The request time-out in whole seconds per phase for a time-out of
/// `timeout_ms` milliseconds: ms / 1000 truncated toward zero, saturating at
/// the 32-bit range. 1 to 999 ms mean 1 second (not 15); -1 keeps the request
/// object's own time-outs; other values below 1 mean 15 seconds
/// (http_request's rule).
int probe_timeout_seconds(std::int64_t timeout_ms);

/// The same for the text of the time-out box, read with the text-to-integer
/// rule.
int probe_timeout_seconds(std::string_view timeout_box_text);

} // namespace kestrova::verify
