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

} // namespace
} // namespace kestrova::verify
