#include "verify/engine.h"

#include "process/detached_thread.h"
#include "verify/capacity.h"
#include "verify/probe.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace kestrova::verify {

using Clock = std::chrono::steady_clock;

std::shared_ptr<Engine> Engine::create(EngineOptions options) {
    return std::shared_ptr<Engine>(new Engine(std::move(options)));
}

Engine::Engine(EngineOptions options) : options_(std::move(options)) {}

// --- state ---------------------------------------------------------------------

std::shared_ptr<Run> Engine::start(std::shared_ptr<RunHost> host, ProbeConfig config) {
    auto run = std::make_shared<Run>();
    run->host_ = std::move(host);
    run->config_ = std::move(config);
    {
        std::lock_guard lock(mutex_);
        if (current_ && !current_->settled_)
            return nullptr;
        current_ = run;
    }
    auto self = shared_from_this();
    if (start_thread([self, run] { self->dispatch(run); }, 0))
        return run;
    // Without a dispatcher there is no run.
    std::lock_guard lock(mutex_);
    run->stop_requested_ = true;
    run->settled_ = true;
    return nullptr;
}

void Engine::stop() {
    {
        std::lock_guard lock(mutex_);
        paused_ = false;
        if (!current_ || current_->settled_)
            return;
        current_->stop_requested_ = true;
        current_->settled_ = true;
        ++generation_;
    }
    changed_.notify_all();
}

void Engine::pause() {
    set_paused(true);
}

void Engine::resume() {
    set_paused(false);
}

bool Engine::paused() const {
    std::lock_guard lock(mutex_);
    return paused_;
}

void Engine::set_paused(bool paused) {
    {
        std::lock_guard lock(mutex_);
        paused_ = paused;
        if (!current_ || current_->settled_)
            return;
        current_->pause_requested_ = paused;
        ++generation_;
    }
    changed_.notify_all();
}

bool Engine::active() const {
    std::lock_guard lock(mutex_);
    return current_ && !current_->settled_;
}

std::shared_ptr<Run> Engine::current() const {
    std::lock_guard lock(mutex_);
    return current_ && !current_->settled_ ? current_ : nullptr;
}

bool Engine::is_live(const Run& run) const {
    std::lock_guard lock(mutex_);
    return current_.get() == &run && !run.settled_;
}

bool Engine::settle(Run& run) {
    std::lock_guard lock(mutex_);
    if (current_.get() != &run || run.settled_)
        return false;
    run.settled_ = true;
    return true;
}

void Engine::bump() {
    {
        std::lock_guard lock(mutex_);
        ++generation_;
    }
    changed_.notify_all();
}

std::uint64_t Engine::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

bool Engine::start_thread(std::function<void()> work, std::size_t stack_size) {
    if (options_.start_thread)
        return options_.start_thread(std::move(work), stack_size);
    return process::start_reusable_thread(std::move(work), stack_size);
}

// --- the dispatcher ------------------------------------------------------------

void Engine::dispatch(const std::shared_ptr<Run>& run) {
    std::lock_guard baton(dispatcher_baton_);
    if (options_.check_probe_page)
        check_probe_page(run);
    const std::int32_t capacity =
        options_.probe_capacity ? options_.probe_capacity() : probe_capacity(running_count_.load());
    while (pass(run, capacity)) {
    }
    if (run->stop_requested()) {
        abandon_retries(run);
    } else {
        run->host_->run_ended(*run);
        settle(*run);
    }
    run->host_->dispatcher_ended(*run);
}

// One pass: launch at most one row, or wait. False when the dispatcher ends:
// stopped, or every row launched and reported.
bool Engine::pass(const std::shared_ptr<Run>& run, std::int32_t capacity) {
    const std::uint64_t seen = generation();
    if (run->stop_requested())
        return false;
    if (run->pause_requested_.load()) {
        tell_wait(DispatcherWait::paused);
        return wait_while_paused(*run);
    }
    std::optional<Launch> next = next_launch(*run);
    if (!next) {
        std::unique_lock lock(mutex_);
        if (drained(*run))
            return false;
        auto until =
            run->retries_.empty() ? Clock::now() + options_.slot_wait : run->retries_.front().due;
        lock.unlock();
        tell_wait(DispatcherWait::probes_out);
        wait_for_event(seen, until);
        return true;
    }
    if (running_count_.load() >= effective_limit(*run, capacity)) {
        tell_wait(DispatcherWait::slots_full);
        wait_for_event(seen, Clock::now() + options_.slot_wait);
        return true;
    }
    launch(run, *next);
    return true;
}

// A retry that is due first, else the next fresh row.
std::optional<Engine::Launch> Engine::next_launch(Run& run) {
    {
        std::lock_guard lock(mutex_);
        if (!run.retries_.empty() && run.retries_.front().due <= Clock::now())
            return Launch{run.retries_.front().row, run.retries_.front().attempt, false};
    }
    std::size_t index = 0;
    {
        std::lock_guard lock(mutex_);
        index = run.next_index_;
    }
    for (std::size_t rows = run.host_->row_count(); index < rows; rows = run.host_->row_count()) {
        if (std::optional<RowId> row = run.host_->row_id(index))
            return Launch{*row, 1, true};
        // The row went away since it was counted: count again.
    }
    return std::nullopt;
}

void Engine::commit(Run& run, const Launch& launch) {
    std::lock_guard lock(mutex_);
    if (launch.fresh)
        ++run.next_index_;
    else
        run.retries_.pop_front();
}

// Every fresh row launched, nothing waiting for another try, nothing out,
// and the probe page checked.
// Called with the mutex held.
bool Engine::drained(const Run& run) const {
    return run.in_flight_ == 0 && run.retries_.empty() && !run.page_check_pending_;
}

std::int32_t Engine::effective_limit(Run& run, std::int32_t capacity) {
    const std::int32_t asked = run.host_->thread_limit();
    if (asked <= capacity)
        return asked;
    bool tell = false;
    {
        std::lock_guard lock(mutex_);
        tell = !std::exchange(run.told_limit_, true);
    }
    if (tell)
        run.host_->notice({RunNotice::Kind::limit_lowered, asked, capacity, {}});
    return capacity;
}

void Engine::launch(const std::shared_ptr<Run>& run, const Launch& next) {
    commit(*run, next);
    RunHost& host = *run->host_;
    if (route_trouble_.load()) {
        // Without a route no thread is spent: the row waits for another try.
        std::string address = host.address_of(next.row);
        if (!address.empty() && !http::has_route_to_proxy(address)) {
            ProbeResult result{next.row, address, ProbeOutcome::untested,
                               http::LocalFailure::no_route};
            untested_try(run, std::move(result), next.attempt);
            return;
        }
    }
    host.probe_launching(next.row);
    running_count_ += 1;
    {
        std::lock_guard lock(mutex_);
        ++run->in_flight_;
    }
    auto self = shared_from_this();
    auto work = [self, run, row = next.row, attempt = next.attempt] {
        self->probe(run, row, attempt);
    };
    if (start_thread(work, options_.probe_stack_size))
        return;
    host.launch_taken_back(next.row);
    ProbeResult result{next.row, {}, ProbeOutcome::untested, http::LocalFailure::thread};
    untested_try(run, std::move(result), next.attempt);
    probe_done(*run);
}

// --- the probes --------------------------------------------------------------------

void Engine::probe(const std::shared_ptr<Run>& run, RowId row, int attempt) {
    RunHost& host = *run->host_;
    host.probe_starting(row);
    std::string address = host.address_of(row);
    ProbeResult result = probe_proxy_address(row, address, run->config_, host.timeout_seconds());
    if (result.outcome == ProbeOutcome::untested) {
        if (result.local_failure == http::LocalFailure::no_route)
            route_trouble_ = true;
        untested_try(run, std::move(result), attempt);
    } else {
        if (result.requested)
            route_trouble_ = false;
        report(*run, result);
    }
    probe_done(*run);
}

// A try that this machine spoiled: the row waits for its next try, unless its
// tries are used up or the run was stopped.
void Engine::untested_try(const std::shared_ptr<Run>& run, ProbeResult result, int attempt) {
    bool queued = false;
    {
        // Under the lock that stop() takes, so a stopped run's dispatcher
        // sees every queued row when it abandons them.
        std::lock_guard lock(mutex_);
        if (attempt < options_.attempts && !run->stop_requested()) {
            run->retries_.push_back(
                {result.row, attempt + 1, Clock::now() + options_.slot_wait, result.local_failure});
            ++generation_;
            queued = true;
        }
    }
    if (queued)
        changed_.notify_all();
    else
        report(*run, result);
}

// The counts first, so a summary after the last report includes every result.
void Engine::report(Run& run, const ProbeResult& result) {
    switch (result.outcome) {
    case ProbeOutcome::usable:
        run.usable_ += 1;
        break;
    case ProbeOutcome::unusable:
        run.unusable_ += 1;
        break;
    case ProbeOutcome::untested:
        run.untested_ += 1;
        break;
    }
    run.host_->probe_finished(run, result);
}

void Engine::probe_done(Run& run) {
    {
        std::lock_guard lock(mutex_);
        running_count_ -= 1;
        --run.in_flight_;
        ++generation_;
    }
    changed_.notify_all();
}

void Engine::abandon_retries(const std::shared_ptr<Run>& run) {
    std::deque<Run::Retry> left;
    {
        std::lock_guard lock(mutex_);
        left.swap(run->retries_);
    }
    for (const Run::Retry& retry : left) {
        ProbeResult result{retry.row, run->host_->address_of(retry.row), ProbeOutcome::untested,
                           retry.failure};
        report(*run, result);
    }
}

// The probe page, fetched once directly on a thread of its own so the first
// launches need not wait for it; the run does not end before it is done.
void Engine::check_probe_page(const std::shared_ptr<Run>& run) {
    const int timeout = run->host_->timeout_seconds();
    auto self = shared_from_this();
    auto work = [self, run, timeout] {
        bool missing_marker = false;
        std::string problem = fetch_probe_page_directly(run->config_, timeout, missing_marker);
        if (!problem.empty() && !run->stop_requested()) {
            RunNotice notice;
            notice.kind = missing_marker ? RunNotice::Kind::probe_page_without_marker
                                         : RunNotice::Kind::probe_page_unreachable;
            notice.detail = problem;
            run->host_->notice(notice);
        }
        {
            std::lock_guard lock(self->mutex_);
            run->page_check_pending_ = false;
            ++self->generation_;
        }
        self->changed_.notify_all();
    };
    {
        std::lock_guard lock(mutex_);
        run->page_check_pending_ = true;
    }
    if (start_thread(std::move(work), 0))
        return;
    std::lock_guard lock(mutex_);
    run->page_check_pending_ = false;
}

// --- waiting -----------------------------------------------------------------------

// Until anything happened since `seen` (a probe ended, a stop, a pause, a
// row waiting for its next try) or `until`. Comparing generations cannot miss
// an event that came between the caller's look and this wait.
void Engine::wait_for_event(std::uint64_t seen, Clock::time_point until) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, until, [&] { return generation_ != seen; });
}

void Engine::tell_wait(DispatcherWait why) {
    if (options_.on_dispatcher_wait)
        options_.on_dispatcher_wait(why);
}

// Blocks until resumed (true) or stopped (false).
bool Engine::wait_while_paused(Run& run) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !run.pause_requested_.load() || run.stop_requested(); });
    return !run.stop_requested();
}

} // namespace kestrova::verify
