#include "http/transfer_loop.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrova::http {

namespace {

using Clock = std::chrono::steady_clock;

// libcurl walks every transfer of a multi handle on each pass, and poll()
// every socket: a bounded share per loop keeps a pass cheap while a loop's
// own descriptors (its wake-up pair) are spread over many requests.
constexpr int transfers_per_loop = 128;
constexpr int longest_wait_ms = 1000;

struct Job {
    CURL* easy = nullptr;
    const TransferWatch* watch = nullptr;
    std::size_t slot = 0; ///< its place among the loop's running jobs
    LoopedResult result;
    std::binary_semaphore done{0};
};

class Loop {
public:
    /// A running loop, or null when no multi handle, wake-up pair or thread
    /// could be had (`why` says which).
    static Loop* start(LocalFailure& why);

    /// Hands `job` to the loop's thread.
    void take(Job& job);
    std::atomic<int> load{0}; ///< jobs taken and not yet finished

private:
    Loop() : multi_(curl_multi_init()) {}

    [[noreturn]] void run();
    void admit();
    void collect();
    int watch_clocks();
    void finish(Job& job, LoopedResult result);
    void wait_for_work();

    CURLM* const multi_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::vector<Job*> incoming_; ///< guarded by mutex_
    bool wake_pending_ = false;  ///< guarded by mutex_
    std::vector<Job*> running_;  ///< the loop's thread only
};

Loop* Loop::start(LocalFailure& why) {
    // Loops live as long as the process: requests may still run while it
    // ends, and a loop without work only sleeps.
    auto* loop = new (std::nothrow) Loop();
    why = LocalFailure::memory;
    if (loop == nullptr)
        return nullptr;
    // libcurl makes a multi handle without its wake-up pair when no
    // descriptor is left; such a loop would take new requests late for ever.
    // The wake-up byte sent here only ends the loop's first wait early.
    if (loop->multi_ == nullptr || curl_multi_wakeup(loop->multi_) != CURLM_OK) {
        why = loop->multi_ == nullptr ? LocalFailure::memory : LocalFailure::descriptors;
        if (loop->multi_ != nullptr)
            curl_multi_cleanup(loop->multi_);
        delete loop;
        return nullptr;
    }
    try {
        std::thread([loop] { loop->run(); }).detach();
    } catch (const std::system_error&) {
        why = LocalFailure::thread;
        curl_multi_cleanup(loop->multi_);
        delete loop;
        return nullptr;
    }
    return loop;
}

void Loop::take(Job& job) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        incoming_.push_back(&job);
        wake = !wake_pending_;
        wake_pending_ = true;
    }
    if (wake) {
        work_.notify_one();
        curl_multi_wakeup(multi_);
    }
}

void Loop::run() {
    for (;;) {
        admit();
        int still_running = 0;
        curl_multi_perform(multi_, &still_running);
        collect();
        const int wait_ms = watch_clocks();
        if (running_.empty())
            wait_for_work();
        else
            curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
}

void Loop::wait_for_work() {
    std::unique_lock lock(mutex_);
    work_.wait(lock, [this] { return !incoming_.empty(); });
}

void Loop::admit() {
    std::vector<Job*> arrived;
    {
        std::lock_guard lock(mutex_);
        arrived.swap(incoming_);
        wake_pending_ = false;
    }
    for (Job* job : arrived) {
        curl_easy_setopt(job->easy, CURLOPT_PRIVATE, job);
        if (curl_multi_add_handle(multi_, job->easy) != CURLM_OK) {
            load.fetch_sub(1);
            job->result = {CURLE_OUT_OF_MEMORY, false, LocalFailure::none};
            job->done.release();
            continue;
        }
        job->slot = running_.size();
        running_.push_back(job);
    }
}

void Loop::collect() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        Job* job = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &job);
        const CURLcode code = message->data.result;
        // `message` is gone once the handle leaves the multi handle.
        if (job != nullptr)
            finish(*job, {code, false, LocalFailure::none});
    }
}

/// Lets every transfer move on, ends those out of time, and says how long
/// the loop may wait for activity.
int Loop::watch_clocks() {
    const Clock::time_point now = Clock::now();
    Clock::time_point earliest = Clock::time_point::max();
    for (std::size_t i = 0; i < running_.size();) {
        Job& job = *running_[i];
        job.watch->after_activity(job.watch->context, job.easy);
        const Clock::time_point deadline = job.watch->deadline(job.watch->context);
        if (now >= deadline) {
            finish(job, {CURLE_OPERATION_TIMEDOUT, true, LocalFailure::none});
            continue; // another job took slot i
        }
        earliest = std::min(earliest, deadline);
        ++i;
    }
    if (earliest == Clock::time_point::max())
        return longest_wait_ms;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(earliest - now).count();
    return static_cast<int>(std::clamp<std::int64_t>(left + 1, 1, longest_wait_ms));
}

void Loop::finish(Job& job, LoopedResult result) {
    curl_multi_remove_handle(multi_, job.easy);
    Job* last = running_.back();
    running_[job.slot] = last;
    last->slot = job.slot;
    running_.pop_back();
    load.fetch_sub(1);
    job.result = result;
    job.done.release(); // the job belongs to its caller again from here on
}

class LoopPool {
public:
    /// A loop with room for one more transfer, counted as taken; null and
    /// why when there is none.
    Loop* reserve(LocalFailure& why) {
        std::lock_guard lock(mutex_);
        for (Loop* loop : loops_)
            if (loop->load.load() < transfers_per_loop) {
                loop->load.fetch_add(1);
                return loop;
            }
        Loop* loop = Loop::start(why);
        if (loop == nullptr)
            return nullptr;
        loops_.push_back(loop);
        loop->load.fetch_add(1);
        return loop;
    }

    int count() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(loops_.size());
    }

private:
    std::mutex mutex_;
    std::vector<Loop*> loops_;
};

LoopPool& pool() {
    static auto* shared = new LoopPool(); // outlives every request
    return *shared;
}

} // namespace

LoopedResult run_on_shared_loop(CURL* easy, const TransferWatch& watch) {
    LoopedResult unavailable{CURLE_FAILED_INIT, false, LocalFailure::memory};
    Loop* loop = nullptr;
    try {
        loop = pool().reserve(unavailable.no_loop);
    } catch (const std::bad_alloc&) {
        unavailable.no_loop = LocalFailure::memory;
        return unavailable;
    }
    if (loop == nullptr)
        return unavailable;
    Job job;
    job.easy = easy;
    job.watch = &watch;
    try {
        loop->take(job);
    } catch (const std::bad_alloc&) {
        loop->load.fetch_sub(1);
        return unavailable;
    }
    job.done.acquire();
    return job.result;
}

int shared_loop_count() {
    return pool().count();
}

} // namespace kestrova::http
