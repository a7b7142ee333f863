// The dispatcher's waits as the engine tells them: its explicit signal that
// it has decided to launch nothing, which tests wait for instead of a time.
#pragma once

#include "verify/engine.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace kestrova::verify {

class DispatcherWaits {
public:
    std::function<void(DispatcherWait)> hook() {
        return [this](DispatcherWait why) {
            std::lock_guard lock(mutex_);
            seen_.push_back(why);
            changed_.notify_all();
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }
    /// Waits (up to 20 s) until `times` waits of kind `why` have come after
    /// the first `mark` waits.
    bool wait_for(DispatcherWait why, std::size_t mark, int times = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::count(seen_.begin() + static_cast<std::ptrdiff_t>(mark), seen_.end(),
                              why) >= times;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<DispatcherWait> seen_;
};

} // namespace kestrova::verify
