// How many probes fit under the open-file limit: a socket each, the shared
// transfer loops' wake-up pairs, and a reserve for the rest of the process.
#include "verify/capacity.h"

#include <gtest/gtest.h>

namespace kestrova::verify {
namespace {

TEST(ProbeCapacity, FitsWhatTheDescriptorsAllow) {
    struct Case {
        std::uint64_t limit, open;
        std::int32_t running, expected;
    };
    const Case cases[] = {
        {1024, 6, 0, 970},       // 986 spare: 970 sockets and 16 for their loops
        {1024, 6 + 65, 64, 970}, // probes out hold their share already
        {100'000, 10, 0, 98'420},
        {40, 6, 0, 1}, // 2 spare: one socket and its loop's share
        {30, 6, 0, 1}, // none spare: still one, so a run never stalls
    };
    for (const Case& c : cases) {
        const std::int32_t fits = probe_capacity_for(c.limit, c.open, c.running);
        EXPECT_EQ(fits, c.expected) << c.limit << " " << c.open << " " << c.running;
        // ... and no more: one probe more would not fit.
        const std::uint64_t room = c.limit - 32 - (c.open - descriptors_for_probes(c.running));
        if (fits > 1) {
            EXPECT_LE(descriptors_for_probes(fits), room);
            EXPECT_GT(descriptors_for_probes(fits + 1), room);
        }
    }
}

} // namespace
} // namespace kestrova::verify
