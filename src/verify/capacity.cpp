#include "verify/capacity.h"

#include <algorithm>
#include <cstdint>
#include <dirent.h>
#include <limits>
#include <sys/resource.h>

namespace kestrova::verify {

namespace {

/// Descriptors kept for everything but probes: the windows, logs, files.
constexpr std::uint64_t reserved_descriptors = 32;

std::uint64_t open_descriptors() {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr)
        return 0;
    std::uint64_t count = 0;
    while (dirent* entry = readdir(folder))
        count += entry->d_name[0] != '.';
    closedir(folder);
    return count > 0 ? count - 1 : 0; // the folder's own descriptor
}

} // namespace

std::uint64_t descriptors_for_probes(std::uint64_t probes) {
    return probes + (probes + 63) / 64;
}

std::int32_t probe_capacity_for(std::uint64_t limit, std::uint64_t open, std::int32_t running) {
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    // Probes already out hold their share of what is open now.
    std::uint64_t held = descriptors_for_probes(static_cast<std::uint64_t>(std::max(running, 0)));
    std::uint64_t others = open > held ? open - held : 0;
    std::uint64_t spare =
        limit > others + reserved_descriptors ? limit - others - reserved_descriptors : 0;
    // The most probes whose descriptors fit in `spare`.
    std::uint64_t fit = spare - (spare + 64) / 65;
    return static_cast<std::int32_t>(std::clamp<std::uint64_t>(fit, 1, most));
}

std::int32_t probe_capacity(std::int32_t running) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::int32_t>::max();
    return probe_capacity_for(limit.rlim_cur, open_descriptors(), running);
}

} // namespace kestrova::verify
