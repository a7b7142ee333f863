// A run's front end for engine tests: rows given up front or handed over
// while the run goes, every result and notice kept.
#pragma once

#include "verify/engine.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kestrova::verify {

/// Keeps every result and notice, and lets a test act on them as they come.
/// Rows may be added during the run; while `rows_follow` is set the run
/// waits for them.
class CollectingHost : public RunHost {
public:
    // With `rows_follow` left false the engine is told at once that the list is complete, so a
    // test that hands over rows later must pass true or call set_rows_follow(true) before the run
    // starts.
    explicit CollectingHost(std::vector<std::string> addresses, bool rows_follow = false)
        : addresses_(std::move(addresses)), rows_follow_(rows_follow) {}

    std::size_t row_count() override {
        std::lock_guard lock(mutex_);
        return addresses_.size();
    }
    // Every index is its own row id and never nullopt, so address_of reads the vector by that id;
    // at() throws for an id past the rows added so far.
    std::optional<RowId> row_id(std::size_t index) override { return index; }
    std::string address_of(RowId row) override {
        std::lock_guard lock(mutex_);
        return addresses_.at(row);
    }
    // Locked because set_rows_follow may change the flag from the test thread while the engine
    // reads it.
    bool rows_may_follow() override {
        std::lock_guard lock(mutex_);
        return rows_follow_;
    }
    std::int32_t thread_limit() override { return 3; }
    int timeout_seconds() override { return 2; }
    // The count is taken under the lock, but on_result runs only after the lock is released, so a
    // callback may call back into this host (add_rows, verdicts) without deadlocking on the
    // non-recursive mutex; notify_all wakes wait_for_results.
    void probe_finished(Run&, const ProbeResult& result) override {
        std::size_t count = 0;
        {
            std::lock_guard lock(mutex_);
            results_.push_back(result);
            count = results_.size();
            changed_.notify_all();
        }
        if (on_result)
            on_result(count);
    }
    void dispatcher_ended(Run&) override {
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }
    // Notices wake no waiter: nothing here waits on them, and on_notice likewise runs outside the
    // lock.
    void notice(const RunNotice& notice) override {
        {
            std::lock_guard lock(mutex_);
            notices_.push_back(notice);
        }
        if (on_notice)
            on_notice(notice);
    }

    /// More rows; the caller then tells the engine (Engine::rows_arrived).
    void add_rows(const std::vector<std::string>& addresses) {
        std::lock_guard lock(mutex_);
        addresses_.insert(addresses_.end(), addresses.begin(), addresses.end());
    }
    void set_rows_follow(bool follow) {
        std::lock_guard lock(mutex_);
        rows_follow_ = follow;
    }
    bool ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    // Returns false if 60 s pass without dispatcher_ended; the predicate also covers an end that
    // came before the wait began.
    bool wait_for_end() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return ended_; });
    }
    // `count` is the running total of results, not new ones since an earlier wait, and is compared
    // with >=.
    bool wait_for_results(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return results_.size() >= count; });
    }
    /// Outcome and reason of each row, by address.
    std::map<std::string, std::string> verdicts() const {
        // Keyed by address, so a later result for the same address replaces an earlier one. For
        // example, a usable result whose failure name is empty becomes "usable " with a trailing
        // space, as the tests expect.
        std::lock_guard lock(mutex_);
        std::map<std::string, std::string> by_address;
        for (const ProbeResult& result : results_) {
            // usable() is checked first; any outcome that is neither usable nor
            // ProbeOutcome::unusable counts as "untested".
            const char* outcome = result.usable()                            ? "usable"
                                  : result.outcome == ProbeOutcome::unusable ? "unusable"
                                                                             : "untested";
            by_address[result.address] = std::string(outcome) + " " + result.failure.name();
        }
        return by_address;
    }
    std::size_t result_count() const {
        std::lock_guard lock(mutex_);
        return results_.size();
    }
    std::vector<RunNotice::Kind> notice_kinds() const {
        std::lock_guard lock(mutex_);
        std::vector<RunNotice::Kind> kinds;
        for (const RunNotice& notice : notices_)
            kinds.push_back(notice.kind);
        return kinds;
    }

    // Called from whichever thread calls probe_finished, with the number of results stored so far,
    // counting this one.
    std::function<void(std::size_t)> on_result;
    std::function<void(const RunNotice&)> on_notice;

private:
    std::vector<std::string> addresses_;
    bool rows_follow_;
    // Mutable so the const accessors can lock it; one mutex guards every field below it and the
    // rows above.
    mutable std::mutex mutex_;
    // Notified for each new result and for the end of the dispatcher.
    std::condition_variable changed_;
    std::vector<ProbeResult> results_;
    std::vector<RunNotice> notices_;
    bool ended_ = false;
};

} // namespace kestrova::verify
