// A request that fails because of this machine says so, so a proxy is never
// blamed for it.
#include "http/http_request.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

namespace kestrova::http {
namespace {

std::size_t open_descriptors() {
    std::size_t count = 0;
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(folder))
            count += entry->d_name[0] != '.';
        closedir(folder);
    }
    return count - 1; // the folder's own
}

// With every descriptor taken, the request cannot open its socket: a local
// failure, not a verdict on the proxy (whose port nobody listens on).
TEST(LocalFailure, NoDescriptorIsThisMachinesFault) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit none_left = before;
    none_left.rlim_cur = open_descriptors();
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
    EXPECT_EQ(report.local_failure, LocalFailure::descriptors) << report.error;

    // With descriptors again, the same refusal is the peer's.
    http_request(request);
    EXPECT_TRUE(report.failed);
    EXPECT_EQ(report.local_failure, LocalFailure::none) << report.error;
}

} // namespace
} // namespace kestrova::http
