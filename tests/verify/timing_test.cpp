#include "text/codepage.h"
#include "verify/timing.h"

#include <cstdint>
#include <gtest/gtest.h>

namespace kestrova::verify {
namespace {

TEST(ProbeTimeout, FromTheTimeOutBox) {
    const struct {
        std::string box;
        int seconds;
    } cases[] = {
        {"2000", 2}, {"2999", 2},   {"1000", 1},     {"999", 1},
        {"1", 1},    {"500", 1},    {"0", 0},        {"", 0},
        {"abc", 0},  {"-1000", -1}, {"-1999", -1},   {"-2000", -2},
        {"-500", 0}, {"12abc", 1},  {"  3000ms", 3}, {text::gbk("２０００"), 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(probe_timeout_seconds(c.box), c.seconds) << c.box;
}

// The command line's milliseconds take the same rule without becoming text;
// beyond the 32-bit range of seconds they saturate.
TEST(ProbeTimeout, FromMilliseconds) {
    const struct {
        std::int64_t ms;
        int seconds;
    } cases[] = {
        {2000, 2},
        {999, 1},
        {1, 1},
        {0, 0},
        {-1, 0},
        {-1000, -1},
        {86'400'000, 86'400},
        {std::int64_t{1} << 62, 2'147'483'647},
    };
    for (const auto& c : cases)
        EXPECT_EQ(probe_timeout_seconds(c.ms), c.seconds) << c.ms;
}

} // namespace
} // namespace kestrova::verify
