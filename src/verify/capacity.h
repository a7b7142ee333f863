// How many probes this process can hold at once.
#pragma once

#include <cstdint>

namespace kestrova::verify {

/// File descriptors `probes` in flight hold: a socket each, and the shared
/// transfer loops' wake-up pairs (two for every 128 probes, counted high).
std::uint64_t descriptors_for_probes(std::uint64_t probes);

/// Probes that fit beside `running` probes already out, from the soft
/// open-file limit and the descriptors open now, keeping a reserve for the
/// rest of the process. At least 1; at most INT32_MAX.
std::int32_t probe_capacity(std::int32_t running);

/// The same from given figures (for tests): `limit` descriptors allowed,
/// `open` open now.
std::int32_t probe_capacity_for(std::uint64_t limit, std::uint64_t open, std::int32_t running);

} // namespace kestrova::verify
