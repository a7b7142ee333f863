// The engine's watch on the probe page. A failed probe says nothing about its
// proxy while the page itself may be down, so its verdict waits for the
// page's next direct answer:
// - the answer must come from a fetch that began after the failure came in,
//   and must carry the marker;
// - no direct fetch may have found the page down since the probe began.
// Otherwise the row waits until the page answers again and is tried anew. At
// most one direct fetch runs at a time, and they begin at least
// `page_check_spacing` apart, only while failures wait or the page is down.
#include "verify/engine.h"
#include "verify/probe.h"

#include <algorithm>
#include <utility>

namespace kestrova::verify {

using Clock = std::chrono::steady_clock;

void Engine::hold_for_page(const std::shared_ptr<Run>& run, Run::HeldFailure held) {
    {
        std::lock_guard lock(mutex_);
        if (!run->stop_requested()) {
            run->awaiting_page_.push_back(std::move(held));
            ++generation_;
            changed_.notify_all();
            return;
        }
    }
    // A stopped run's dispatcher has reported what waited; this one too.
    held.result.outcome = ProbeOutcome::untested;
    held.result.failure = {http::FailureKind::probe_page_down,
                           "stopped before the probe page answered again"};
    report(*run, held.result);
}

// When the next direct fetch may begin; nothing when none is wanted.
// Called with the mutex held.
std::optional<Clock::time_point> Engine::next_page_check(const Run& run) const {
    if (!run.config_.direct_check || run.page_check_running_)
        return std::nullopt;
    const bool wanted = !run.awaiting_page_.empty() || run.page_ == Run::PageState::down;
    if (!wanted)
        return std::nullopt;
    return run.page_check_started_ + options_.page_check_spacing;
}

// On every pass: starts the page's next direct fetch when one is due, and
// gives up on a page that stayed down too long with nothing else to do.
// Blocked while the page is down: nothing is launched then. A page this
// machine could not fetch (no route, no descriptor) blocks nothing: the
// rows meet the same trouble and are untested for their own reason.
Engine::PageTending Engine::tend_probe_page(const std::shared_ptr<Run>& run, bool work_left) {
    bool start = false;
    bool give_up = false;
    bool blocking = false;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        const bool down = run->page_ == Run::PageState::down;
        blocking = down && !run->page_down_locally_;
        const bool held = !run->held_.empty() || !run->awaiting_page_.empty();
        const bool launchable = work_left || !run->retries_.empty();
        std::optional<Clock::time_point> due = next_page_check(*run);
        const auto patience =
            run->page_ever_up_ ? options_.page_down_patience : options_.unseen_page_patience;
        // Patience first: a page that takes longer to fail than the spacing
        // would otherwise always have its next fetch due, and never be
        // given up on.
        if (down && !run->page_check_running_ && run->in_flight_ == 0 &&
            now - run->down_since_ >= patience)
            give_up = blocking ? held || launchable : held && !launchable;
        if (!give_up && due && *due <= now && (held || launchable || !down))
            start = true;
    }
    if (start)
        start_page_check(run);
    if (give_up) {
        give_up_on_page(run);
        return PageTending::gave_up;
    }
    return blocking ? PageTending::blocked : PageTending::go;
}

// One direct fetch on a thread of its own, so launches need not wait for it
// (on the dispatcher's own thread when no thread can be had).
void Engine::start_page_check(const std::shared_ptr<Run>& run) {
    const int timeout = run->host_->timeout_seconds();
    Clock::time_point started = Clock::now();
    {
        std::lock_guard lock(mutex_);
        run->page_check_running_ = true;
        run->page_check_started_ = started;
        run->page_checks_ += 1;
    }
    auto self = shared_from_this();
    auto work = [self, run, timeout, started] {
        http::Failure failure = fetch_probe_page_directly(run->config_, timeout);
        self->page_checked(run, started, failure);
    };
    if (!start_thread(work, 0))
        work();
}

void Engine::page_checked(const std::shared_ptr<Run>& run, Clock::time_point started,
                          const http::Failure& failure) {
    std::vector<ProbeResult> verdicts;
    std::optional<RunNotice> notice;
    {
        std::lock_guard lock(mutex_);
        if (!run->stop_requested()) {
            const Run::PageState before = run->page_;
            const bool up = !failure;
            if (up && before == Run::PageState::down)
                notice = RunNotice{RunNotice::Kind::probe_page_back};
            if (!up && before != Run::PageState::down) {
                notice = RunNotice{RunNotice::Kind::probe_page_down};
                notice->failure = failure;
                notice->before_run = before == Run::PageState::unknown;
                run->down_since_ = started;
            }
            if (notice)
                notice->url = run->config_.probe_url;
            run->page_ = up ? Run::PageState::up : Run::PageState::down;
            run->page_down_locally_ = failure.is_local();
            run->page_ever_up_ = run->page_ever_up_ || up;
            if (!up)
                run->last_seen_down_ = Clock::now();
            judge_held_failures(*run, started, up, verdicts);
        }
    }
    if (notice)
        run->host_->notice(*notice);
    // The fetch counts as under way until its verdicts are out, so the run
    // cannot end before them.
    for (const ProbeResult& verdict : verdicts)
        report(*run, verdict);
    {
        std::lock_guard lock(mutex_);
        run->page_check_running_ = false;
        ++generation_;
    }
    changed_.notify_all();
}

// The failures that came in before this fetch began are decided now; the
// later ones wait for the next. Called with the mutex held.
void Engine::judge_held_failures(Run& run, Clock::time_point check_started, bool page_up,
                                 std::vector<ProbeResult>& verdicts) {
    std::deque<Run::HeldFailure> later;
    for (Run::HeldFailure& held : run.awaiting_page_) {
        if (held.arrived > check_started)
            later.push_back(std::move(held));
        else if (page_up && run.last_seen_down_ < held.probe_started)
            verdicts.push_back(std::move(held.result));
        else
            hold_row(run, held, verdicts);
    }
    run.awaiting_page_.swap(later);
    if (!page_up)
        return;
    // The page answers: the rows held for it go again at once.
    const auto now = Clock::now();
    for (Run::Retry& retry : run.held_) {
        retry.due = now;
        run.retries_.push_front(std::move(retry));
    }
    run.held_.clear();
}

// A row whose failure came while the page was down waits for it, unless it
// has waited as often as a row may: then it is untested.
// Called with the mutex held.
void Engine::hold_row(Run& run, const Run::HeldFailure& held, std::vector<ProbeResult>& untested) {
    http::Failure why{http::FailureKind::probe_page_down};
    if (held.holds + 1 >= options_.attempts) {
        ProbeResult result = held.result;
        result.outcome = ProbeOutcome::untested;
        result.failure = std::move(why);
        untested.push_back(std::move(result));
        return;
    }
    run.held_.push_back(
        {held.result.row, held.attempt, Clock::now(), std::move(why), held.holds + 1});
}

// The page stayed down with nothing else to do: every row that waits, and
// every row not launched yet, is reported untested, and the run ends.
void Engine::give_up_on_page(const std::shared_ptr<Run>& run) {
    std::deque<Run::Retry> waiting;
    std::deque<Run::HeldFailure> awaiting;
    std::size_t first_fresh = 0;
    {
        std::lock_guard lock(mutex_);
        for (Run::Retry& retry : run->held_)
            waiting.push_back(std::move(retry));
        for (Run::Retry& retry : run->retries_)
            waiting.push_back(std::move(retry));
        run->held_.clear();
        run->retries_.clear();
        awaiting.swap(run->awaiting_page_);
        first_fresh = run->next_index_;
    }
    RunHost& host = *run->host_;
    const http::Failure down{http::FailureKind::probe_page_down};
    for (const Run::Retry& retry : waiting)
        report(*run, {retry.row, host.address_of(retry.row), ProbeOutcome::untested,
                      retry.failure.is_local() ? retry.failure : down});
    for (Run::HeldFailure& held : awaiting)
        report(*run, {held.result.row, held.result.address, ProbeOutcome::untested, down});
    std::size_t index = first_fresh;
    for (; index < host.row_count() && !run->stop_requested(); ++index)
        if (std::optional<RowId> row = host.row_id(index))
            report(*run, {*row, host.address_of(*row), ProbeOutcome::untested, down});
    std::lock_guard lock(mutex_);
    run->next_index_ = std::max(run->next_index_, index);
    ++generation_;
}

} // namespace kestrova::verify
