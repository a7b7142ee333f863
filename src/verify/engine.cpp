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

void Engine::rows_arrived() {
    bump();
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
    if (run->config_.direct_check)
        start_page_check(run); // the first answer comes while the first probes run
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
    // Asked before the rows are counted: once no more may follow, the count
    // is the last.
    const bool more_rows = run->host_->rows_may_follow();
    std::optional<Launch> next = next_launch(*run);
    const PageTending page =
        run->config_.direct_check ? tend_probe_page(run, next.has_value()) : PageTending::go;
    if (page == PageTending::gave_up)
        return true; // the row picked was reported with the others: pick again
    if (page == PageTending::blocked) {
        // The page is down: nothing is launched until it answers again.
        std::unique_lock lock(mutex_);
        if (!next && !more_rows && drained(*run))
            return false;
        const auto until = earliest(*run, Clock::now() + options_.slot_wait);
        lock.unlock();
        tell_wait(DispatcherWait::probe_page_down);
        wait_for_event(seen, until);
        return true;
    }
    if (!next) {
        std::unique_lock lock(mutex_);
        const bool drained_now = drained(*run);
        if (drained_now && !more_rows)
            return false;
        auto until =
            run->retries_.empty() ? Clock::now() + options_.slot_wait : run->retries_.front().due;
        until = earliest(*run, until);
        lock.unlock();
        tell_wait(drained_now ? DispatcherWait::rows_awaited : DispatcherWait::probes_out);
        wait_for_event(seen, until);
        return true;
    }
    if (running_count_.load() >= effective_limit(*run, capacity)) {
        std::unique_lock lock(mutex_);
        const auto until = earliest(*run, Clock::now() + options_.slot_wait);
        lock.unlock();
        tell_wait(DispatcherWait::slots_full);
        wait_for_event(seen, until);
        return true;
    }
    launch(run, *next);
    return true;
}

// `until`, or the probe page's next direct fetch when that is due sooner.
// Called with the mutex held.
// One already due was not wanted on this pass: a later event brings it.
Clock::time_point Engine::earliest(const Run& run, Clock::time_point until) const {
    if (std::optional<Clock::time_point> check = next_page_check(run))
        if (*check > Clock::now())
            return std::min(until, *check);
    return until;
}

// A retry that is due first, else the next fresh row.
std::optional<Engine::Launch> Engine::next_launch(Run& run) {
    {
        std::lock_guard lock(mutex_);
        if (!run.retries_.empty() && run.retries_.front().due <= Clock::now()) {
            const Run::Retry& retry = run.retries_.front();
            return Launch{retry.row, retry.attempt, false, retry.holds};
        }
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

// Every fresh row launched, nothing waiting for another try or for the
// probe page, nothing out, and no direct fetch of the page under way.
// Called with the mutex held.
bool Engine::drained(const Run& run) const {
    return run.in_flight_ == 0 && run.retries_.empty() && run.awaiting_page_.empty() &&
           run.held_.empty() && !run.page_check_running_;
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
                               http::Failure::of_local(http::LocalFailure::no_route)};
            untested_try(run, std::move(result), next);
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
    auto work = [self, run, next] { self->probe(run, next); };
    if (start_thread(work, options_.probe_stack_size))
        return;
    host.launch_taken_back(next.row);
    ProbeResult result{
        next.row, {}, ProbeOutcome::untested, http::Failure::of_local(http::LocalFailure::thread)};
    untested_try(run, std::move(result), next);
    probe_done(*run);
}

// --- the probes --------------------------------------------------------------------

void Engine::probe(const std::shared_ptr<Run>& run, const Launch& launch) {
    RunHost& host = *run->host_;
    host.probe_starting(launch.row);
    const auto started = Clock::now();
    std::string address = host.address_of(launch.row);
    ProbeResult result =
        probe_proxy_address(launch.row, address, run->config_, host.timeout_seconds());
    if (result.outcome == ProbeOutcome::untested) {
        if (result.failure.local == http::LocalFailure::no_route)
            route_trouble_ = true;
        untested_try(run, std::move(result), launch);
    } else {
        if (result.requested)
            route_trouble_ = false;
        // A failure is the proxy's only if the page was there to be fetched.
        if (result.outcome == ProbeOutcome::unusable && result.requested &&
            run->config_.direct_check)
            hold_for_page(run,
                          {std::move(result), launch.attempt, launch.holds, started, Clock::now()});
        else
            report(*run, result);
    }
    probe_done(*run);
}

// A try that this machine spoiled: the row waits for its next try, unless its
// tries are used up or the run was stopped.
void Engine::untested_try(const std::shared_ptr<Run>& run, ProbeResult result,
                          const Launch& launch) {
    bool queued = false;
    {
        // Under the lock that stop() takes, so a stopped run's dispatcher
        // sees every queued row when it abandons them.
        std::lock_guard lock(mutex_);
        if (launch.attempt < options_.attempts && !run->stop_requested()) {
            run->retries_.push_back({result.row, launch.attempt + 1,
                                     Clock::now() + options_.slot_wait, result.failure,
                                     launch.holds});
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
        if (result.failure.kind == http::FailureKind::probe_page_down)
            run.untested_page_down_ += 1;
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

// A stopped run's rows that wait for another try, or for the probe page,
// are reported untested.
void Engine::abandon_retries(const std::shared_ptr<Run>& run) {
    std::deque<Run::Retry> left;
    std::deque<Run::HeldFailure> awaiting;
    {
        std::lock_guard lock(mutex_);
        left.swap(run->retries_);
        awaiting.swap(run->awaiting_page_);
        for (Run::Retry& held : run->held_)
            left.push_back(std::move(held));
        run->held_.clear();
    }
    for (const Run::Retry& retry : left) {
        ProbeResult result{retry.row, run->host_->address_of(retry.row), ProbeOutcome::untested,
                           retry.failure};
        report(*run, result);
    }
    for (Run::HeldFailure& held : awaiting) {
        held.result.outcome = ProbeOutcome::untested;
        held.result.failure = {http::FailureKind::probe_page_down,
                               "stopped before the probe page answered again"};
        report(*run, held.result);
    }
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
