// The wait routine of the described dispatcher: a wait in units that lets a
// window's messages through. The engine waits on its own condition instead
// (verify/engine.h); this stays with the tests that pin the routine down.
#pragma once

#include <cstdint>

namespace kestrova::port {
class WindowPort;
} // namespace kestrova::port

namespace kestrova::verify {

/// The due time of wait_with_events in 100-nanosecond steps (negative:
/// relative): amount times the unit's factor in double precision, truncated
/// toward zero. Units: 0 ms, 1 µs, 2 s, 3 min, 4 h, 5 days, any other code k
/// means k ms.
std::int64_t wait_due_time(std::int32_t amount, std::int32_t unit);

/// Waits for `amount` of `unit`; a due time of zero or above returns at once.
/// With `ui` (on the UI thread) pending messages are let through while it
/// waits, so the windows stay responsive.
void wait_with_events(std::int32_t amount, std::int32_t unit, port::WindowPort* ui = nullptr);

} // namespace kestrova::verify
