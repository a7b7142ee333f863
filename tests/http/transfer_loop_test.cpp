// One-shot requests share a few transfer loops: each caller still gets its
// own answer, and a request in flight holds its socket and nothing more.
#include "http/http_request.h"
#include "http/transfer_loop.h"
#include "support/loopback_server.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::http {
namespace {

using test_support::LoopbackServer;
using test_support::ReceivedRequest;
using test_support::Reply;

/// GETs `url` directly; the body comes back.
std::string get(const std::string& url, RequestReport& report) {
    HttpRequest request;
    request.url = url;
    request.timeout_seconds = 30;
    request.report = &report;
    return http_request(request);
}

int open_descriptors() {
    int count = 0;
    if (DIR* listing = ::opendir("/proc/self/fd")) {
        while (::readdir(listing) != nullptr)
            ++count;
        ::closedir(listing);
    }
    return count;
}

/// Counts the requests a server received; a test waits on it.
struct Arrivals {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t count = 0;

    void one_more() {
        std::lock_guard lock(mutex);
        ++count;
        changed.notify_all();
    }
    /// False when `expected` did not arrive within 30 s.
    bool wait_for(std::size_t expected) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return count >= expected; });
    }
};

// More requests at once than one loop takes, each answered after a pause so
// that they overlap, and each with a page of its own: no answer may reach
// another caller, whichever loop ran it and in whatever order they ended.
TEST(TransferLoop, EveryCallerGetsItsOwnAnswer) {
    LoopbackServer server([](const ReceivedRequest& request) {
        Reply reply = Reply::text("page " + request.target);
        reply.delay = std::chrono::milliseconds(request.target.size() % 7 * 20);
        return reply;
    });
    constexpr int callers = 300;
    std::vector<std::string> bodies(callers);
    std::vector<RequestReport> reports(callers);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i)
        threads.emplace_back(
            [&, i] { bodies[i] = get(server.url("/" + std::to_string(i * 37)), reports[i]); });
    for (std::thread& thread : threads)
        thread.join();
    for (int i = 0; i < callers; ++i) {
        EXPECT_FALSE(reports[i].failed) << i << ": " << reports[i].failure.text();
        EXPECT_EQ(bodies[i], "page /" + std::to_string(i * 37));
    }
    EXPECT_GE(shared_loop_count(), 1);
}

// Requests held open by a server in this same process: every request costs
// its socket plus the server's end of it, and the loops' own wake-up pairs
// are shared. A request with a multi handle of its own would cost two more.
TEST(TransferLoop, RequestInFlightHoldsOnlyItsSocket) {
    constexpr int requests = 256;
    Arrivals arrivals;
    auto server = std::make_unique<LoopbackServer>([&arrivals](const ReceivedRequest&) {
        arrivals.one_more();
        return Reply::hang();
    });
    const int before = open_descriptors();
    std::vector<RequestReport> reports(requests);
    std::vector<std::thread> threads;
    for (int i = 0; i < requests; ++i)
        threads.emplace_back([&, i] { get(server->url("/" + std::to_string(i)), reports[i]); });
    const bool all_sent = arrivals.wait_for(static_cast<std::size_t>(requests));
    const int held = open_descriptors() - before;
    server.reset(); // closes every connection: the requests end at once
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_TRUE(all_sent);
    const int loops_at_most = requests / 64 + 2;
    EXPECT_LE(held, 2 * requests + 2 * loops_at_most) << "descriptors for " << requests;
    EXPECT_GE(held, 2 * requests);
    EXPECT_TRUE(std::all_of(reports.begin(), reports.end(),
                            [](const RequestReport& report) { return report.failed; }));
}

} // namespace
} // namespace kestrova::http
