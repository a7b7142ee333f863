#include "verify/timing.h"

#include "text/text.h"

#include <cstdint>

namespace kestrova::verify {

int probe_timeout_seconds(std::string_view timeout_box_text) {
    std::int32_t ms = text::to_int(timeout_box_text);
    if (ms >= 1 && ms <= 999)
        return 1;
    return text::fraction_to_int(static_cast<double>(ms) / 1000.0);
}

} // namespace kestrova::verify
