#include "process/detached_thread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <vector>

namespace kestrova::process {

namespace {
void* run_work(void* argument) {
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(argument));
    (*work)();
    return nullptr;
}
} // namespace

bool start_detached_thread(std::function<void()> work, std::size_t stack_size) {
    auto owned = std::make_unique<std::function<void()>>(std::move(work));
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stack_size > 0)
        pthread_attr_setstacksize(&attributes, stack_size);
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, run_work, owned.get());
    pthread_attr_destroy(&attributes);
    if (error != 0)
        return false;
    owned.release(); // the thread owns it now
    return true;
}

namespace {

/// How long a finished thread waits for more work before it ends.
constexpr auto idle_lifetime = std::chrono::seconds(2);

struct IdleThread {
    std::function<void()> work; ///< handed over under the registry's mutex
    std::condition_variable wake;
};

/// Threads waiting for work, by stack size.
class IdleThreads {
public:
    /// Hands `work` to a waiting thread; false when none waits (then `work`
    /// is left as it was).
    bool hand_over(std::function<void()>& work, std::size_t stack_size) {
        std::lock_guard lock(mutex_);
        auto& waiting = idle_[stack_size];
        if (waiting.empty())
            return false;
        IdleThread* thread = waiting.back();
        waiting.pop_back();
        thread->work = std::move(work);
        thread->wake.notify_one();
        return true;
    }

    /// Runs `work`, then whatever is handed over, until none comes for a while.
    void serve(std::function<void()> work, std::size_t stack_size) {
        IdleThread self;
        while (work) {
            work();
            work = nullptr; // its captures go before the thread waits
            std::unique_lock lock(mutex_);
            idle_[stack_size].push_back(&self);
            if (!self.wake.wait_for(lock, idle_lifetime, [&] { return bool(self.work); })) {
                auto& waiting = idle_[stack_size];
                waiting.erase(std::find(waiting.begin(), waiting.end(), &self));
                return;
            }
            work = std::move(self.work);
            self.work = nullptr;
        }
    }

    std::size_t idle(std::size_t stack_size) {
        std::lock_guard lock(mutex_);
        auto found = idle_.find(stack_size);
        return found == idle_.end() ? 0 : found->second.size();
    }

private:
    std::mutex mutex_;
    std::map<std::size_t, std::vector<IdleThread*>> idle_;
};

IdleThreads& idle_threads() {
    static auto* threads = new IdleThreads(); // outlives the threads that wait in it
    return *threads;
}

} // namespace

bool start_reusable_thread(std::function<void()> work, std::size_t stack_size) {
    if (idle_threads().hand_over(work, stack_size))
        return true;
    return start_detached_thread(
        [work = std::move(work), stack_size]() mutable {
            idle_threads().serve(std::move(work), stack_size);
        },
        stack_size);
}

std::size_t idle_reusable_threads(std::size_t stack_size) {
    return idle_threads().idle(stack_size);
}

} // namespace kestrova::process
