// The main window's verification: the start/stop and pause/resume buttons
// over the engine, and what a run shows in the window: the status of each
// row, a log line per result, the progress bar, and the end of a run
// (summary, purge of unusable rows, renumbering, caption).
//
// The start button's caption always matches the engine: it reads "停止验证"
// exactly while a run is dispatching or ending. A run that was stopped or
// replaced never writes a caption, purges or logs a summary after its stop.
// The pause button's caption follows the engine's pause: "恢复验证" exactly
// while it is paused.
#pragma once

#include "port/window_port.h"
#include "verify/engine.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kestrova::verify {

struct VerifierOptions {
    std::string probe_url = verify::probe_url;
    std::string marker_utf8 = probe_marker_utf8;
    /// The engine's slot wait (also the wait before a row's next try).
    std::chrono::milliseconds slot_wait{2000};
    std::size_t probe_stack_size = 512 * 1024;
    /// Tries per row when this machine is the cause.
    int attempts = 3;
    /// Fetch the probe page directly before and during a run, and hold the
    /// failures that come while it does not answer (see ProbeConfig).
    bool check_probe_page = true;
    /// The engine's pacing of those fetches and its patience with a page
    /// that is down (see EngineOptions).
    std::chrono::milliseconds page_check_spacing = EngineOptions{}.page_check_spacing;
    std::chrono::milliseconds page_down_patience = EngineOptions{}.page_down_patience;
    std::chrono::milliseconds unseen_page_patience = EngineOptions{}.unseen_page_patience;
    /// The end of a run purges and renumbers in window operations of up to
    /// this long each, letting messages through after each; zero: one row
    /// per operation.
    std::chrono::microseconds end_slice{0};
    /// Called on the probe's thread once each row's result (status, log
    /// line, progress step) has gone to the window, ahead of anything this
    /// thread does there later, and before the probe frees its slot.
    std::function<void(const ProbeResult&)> on_probe_result;
    /// Called when a run has ended: after its purge, renumbering and caption.
    std::function<void()> on_run_finished;
    /// Starts a thread; replaceable so tests can make it fail.
    std::function<bool(std::function<void()>, std::size_t)> start_thread;
    /// Probes this process can hold; by default from the open-file limit.
    std::function<std::int32_t()> probe_capacity;
    /// The engine's test seam: told each time the dispatcher is about to wait.
    std::function<void(DispatcherWait)> on_dispatcher_wait;
};

class Verifier {
public:
    static std::shared_ptr<Verifier> create(std::shared_ptr<port::WindowPort> window,
                                            VerifierOptions options = {});

    /// Click handlers (UI thread).
    void click_start_button();
    void click_pause_button();

    /// The run state's counters, for tests and front ends.
    std::int32_t running_count() const { return engine_->running_count(); }
    std::int32_t completed_count() const;
    /// Of the active run; 0 when none is active.
    std::int32_t usable_count() const;
    std::int32_t unusable_count() const;
    bool run_active() const { return engine_->active(); }

private:
    struct Shared;
    class WindowRun;

    Verifier(std::shared_ptr<port::WindowPort> window, VerifierOptions options);
    void start_run();
    void stop_run();
    void show_pause_state();

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Engine> engine_;
};

} // namespace kestrova::verify
