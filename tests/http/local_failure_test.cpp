// A request that fails because of this machine says so, so a proxy is never
// blamed for it.
#include "http/http_request.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kestrova::http {
namespace {

// The lowest descriptor number free now: a limit there leaves none to open,
// whatever gaps lie below the highest one in use.
rlim_t lowest_free_descriptor() {
    const int probe = ::dup(0);
    ::close(probe);
    return static_cast<rlim_t>(probe);
}

// With every descriptor taken, the request cannot open its socket: a local
// failure, not a verdict on the proxy (whose port nobody listens on).
TEST(LocalFailure, NoDescriptorIsThisMachinesFault) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit none_left = before;
    none_left.rlim_cur = lowest_free_descriptor();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none_left), 0);
    RequestReport report;
    HttpRequest request;
    request.url = "http://127.0.0.1:9/";
    request.proxy = "127.0.0.1:9";
    request.timeout_seconds = 2;
    request.report = &report;
    http_request(request);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_TRUE(report.failed);
    EXPECT_EQ(report.failure.local, LocalFailure::descriptors) << report.failure.text();

    // With descriptors again, the same refusal is the peer's.
    http_request(request);
    EXPECT_TRUE(report.failed);
    EXPECT_EQ(report.failure.local, LocalFailure::none) << report.failure.text();
}

} // namespace
} // namespace kestrova::http
