/*
 * Turns the time-out box's milliseconds into whole seconds for each request.
 */
#include "verify/timing.h"

#include "text/text.h"

namespace kestrova::verify {

int probe_timeout_seconds(std::int64_t timeout_ms) {
    // 500 ms would otherwise truncate to 0 seconds.
    if (timeout_ms >= 1 && timeout_ms <= 999)
        return 1;
    return text::fraction_to_int(static_cast<double>(timeout_ms) / 1000.0);
}

int probe_timeout_seconds(std::string_view timeout_box_text) {
    return probe_timeout_seconds(std::int64_t{text::to_int(timeout_box_text)});
}

} // namespace kestrova::verify
