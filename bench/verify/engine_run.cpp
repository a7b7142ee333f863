/*
 * Runs one verification of the real engine over a farm's proxy list and measures what it costs.
 * run_engine builds one of two fronts: a Verifier over an in-memory window filled by window_with,
 * or an Engine driven by a FarmHost. Both report into a shared Collector. While wait_for_run
 * blocks on the Collector's finish signal and prints progress until the run ends or the time cap
 * passes, a Sampler thread reads the in-flight count every 2 ms. Afterwards the sampler is
 * stopped, an unfinished run is given up, and CPU, memory, the thread drain and the collected
 * probes go into the EngineResult.
 */
#include "engine_run.h"

#include "../support/machine.h"
#include "port/control_names.h"
#include "process_stats.h"
#include "support/memory_window_port.h"
#include "verify/timing.h"
#include "verify/verifier.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <thread>

namespace kestrova::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto sample_interval = std::chrono::milliseconds(2);
// Threads and footprint are read on ticks 0, 5, 10 and so on, which is every 10 ms at the 2 ms
// interval.
constexpr int thread_sample_every = 5; // of the sample intervals
// 500 waits of 20 ms bound the thread drain at 10 s.
constexpr int drain_wait_steps = 500;  // of 20 ms

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Fills the shared main window with one row per proxy, numbered from 1, and writes the thread
// count and time-out into their boxes as text, the way a user would type them.
std::shared_ptr<test_support::MemoryWindowPort> window_with(const std::vector<FarmProxy>& proxies,
                                                            const EngineSettings& settings) {
    std::shared_ptr<test_support::MemoryWindowPort> window =
        test_support::MemoryWindowPort::main_window();
    for (std::size_t i = 0; i < proxies.size(); ++i) {
        const std::size_t row = window->append_row();
        window->write_cell(row, port::column::number, std::to_string(i + 1));
        window->write_cell(row, port::column::address, proxies[i].address);
    }
    window->set_box_text(port::controls::threads_box, std::to_string(settings.threads));
    window->set_box_text(port::controls::timeout_box, std::to_string(settings.timeout_ms));
    return window;
}

/// What the engine reports, from its probe threads.
class Collector {
public:
    explicit Collector(std::size_t expected) { probes_.reserve(expected); }

    // Keeps the parts of a result the benchmark needs and stamps them with the report time. Probe
    // threads call this, so every member takes the mutex.
    void add(const verify::ProbeResult& result) {
        std::lock_guard lock(mutex_);
        probes_.push_back({result.address, result.usable(),
                           result.outcome == verify::ProbeOutcome::untested, result.elapsed_ms,
                           result.failure.name(), Clock::now()});
    }
    /// Notices say when they came, counted from here.
    void start(Clock::time_point started) {
        std::lock_guard lock(mutex_);
        started_ = started;
    }
    void tell(const std::string& line) {
        std::lock_guard lock(mutex_);
        char when[32];
        // Prefixes each notice with the seconds since start, for example "at 3.25 s: ".
        std::snprintf(when, sizeof when, "at %.2f s: ", seconds_between(started_, Clock::now()));
        notices_ += when + line + "\n";
    }
    std::string notices() {
        std::lock_guard lock(mutex_);
        return notices_;
    }
    // The run's finish callback calls this. It records the end time used for wall_seconds and
    // wakes wait_until.
    void finish() {
        std::lock_guard lock(mutex_);
        finished_at_ = Clock::now();
        finished_ = true;
        changed_.notify_all();
    }
    /// True once the run has finished; waits at most until `deadline`.
    bool wait_until(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        // Because of the predicate, a finish that came before the wait still counts, and a
        // spurious wakeup does not end it early.
        return changed_.wait_until(lock, deadline, [this] { return finished_; });
    }
    std::size_t probed() {
        std::lock_guard lock(mutex_);
        return probes_.size();
    }
    Clock::time_point finished_at() {
        std::lock_guard lock(mutex_);
        return finished_at_;
    }
    // Meant to be called once, after the run, because it moves the list out of the collector.
    std::vector<ProbeRecord> take_probes() {
        std::lock_guard lock(mutex_);
        return std::move(probes_);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool finished_ = false;
    Clock::time_point finished_at_;
    // Defaults to construction time, so tell still has a reference point if it is called before
    // start.
    Clock::time_point started_ = Clock::now();
    std::vector<ProbeRecord> probes_;
    std::string notices_;
};

/// What the sampler reads: probes in flight, and probes that have reported.
struct Progress {
    int running = 0;
    std::size_t probed = 0;
};

/// Samples the probes in flight and the process's threads while a run goes on.
class Sampler {
public:
    // progress_ is called from the sampler thread, so what it reads has to be readable
    // concurrently. limit is the thread limit and total is the row count; both feed the idle and
    // first-full figures.
    Sampler(std::function<Progress()> progress, int limit, std::size_t total, bool footprint)
        : progress_(std::move(progress)), limit_(limit), total_(total), footprint_(footprint),
          started_(Clock::now()), thread_([this] { sample(); }) {}
    ~Sampler() { stop(); }

    // The loop sees the flag only after its current sleep, so stopping takes up to about one
    // interval. A second call, such as the one from the destructor, finds the thread no longer
    // joinable.
    void stop() {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // Read these only after stop, because the sampler thread writes them without a lock.
    const RunSamples& samples() const { return samples_; }

private:
    void sample() {
        // Each interval is measured between real clock readings rather than taken as the nominal 2
        // ms, so oversleeping does not skew the integrals.
        auto last = started_;
        for (int tick = 0; !stopping_; ++tick) {
            std::this_thread::sleep_for(sample_interval);
            const auto now = Clock::now();
            add(progress_(), seconds_between(last, now), now);
            last = now;
            if (tick % thread_sample_every == 0) {
                samples_.peak_threads =
                    std::max(samples_.peak_threads, process_status_value("Threads"));
                if (footprint_)
                    sample_footprint();
            }
        }
    }

    // Resident size and descriptors while the most probes are out: the
    // highest readings at that count, since a launched probe opens its
    // socket and touches its stack only once its thread runs.
    void sample_footprint() {
        const int running = progress_().running;
        // Readings taken with fewer probes out than the best count seen so far, or with none out,
        // are ignored.
        if (running < samples_.footprint_running || running == 0)
            return;
        const long resident = process_status_value("VmRSS");
        const long descriptors = open_descriptor_count();
        // A new highest count replaces the earlier readings. For example, going from 28 to 30
        // probes out drops the readings taken at 28.
        if (running > samples_.footprint_running) {
            samples_.footprint_running = running;
            samples_.footprint_resident_kb = resident;
            samples_.footprint_descriptors = descriptors;
            return;
        }
        samples_.footprint_resident_kb = std::max(samples_.footprint_resident_kb, resident);
        samples_.footprint_descriptors = std::max(samples_.footprint_descriptors, descriptors);
    }

    void add(const Progress& progress, double interval, Clock::time_point now) {
        // Example: 30 in flight over a 0.002 s interval adds 0.06 slot-seconds.
        samples_.slot_seconds += progress.running * interval;
        samples_.peak_running = std::max(samples_.peak_running, progress.running);
        // Rows still waiting for a slot: every free slot is the dispatcher's lag.
        const std::size_t launched = progress.probed + static_cast<std::size_t>(progress.running);
        // Example: with limit 30, 25 running and 100 probed of 1000 rows, 125 rows have launched,
        // so 5 free slots over 0.002 s add 0.01 s. Once every row has launched, free slots no
        // longer count.
        if (launched < total_)
            samples_.idle_while_waiting_seconds +=
                std::max(0, limit_ - progress.running) * interval;
        // Set once, at the first tick that finds the limit full. It stays -1 if the limit never
        // fills.
        if (samples_.first_full_seconds < 0 && progress.running >= limit_)
            samples_.first_full_seconds = seconds_between(started_, now);
    }

    std::function<Progress()> progress_;
    const int limit_;
    const std::size_t total_;
    const bool footprint_;
    const Clock::time_point started_;
    std::atomic<bool> stopping_{false};
    RunSamples samples_;
    std::thread thread_; // last: starts once the rest is ready
};

std::shared_ptr<verify::Verifier>
make_verifier(std::shared_ptr<test_support::MemoryWindowPort> window,
              const EngineSettings& settings, const std::shared_ptr<Collector>& collector) {
    verify::VerifierOptions options;
    options.probe_url = settings.probe_url;
    // Both callbacks hold a shared_ptr to the collector, so the collector lives as long as the
    // verifier keeps them.
    options.on_probe_result = [collector](const verify::ProbeResult& result) {
        collector->add(result);
    };
    options.on_run_finished = [collector] { collector->finish(); };
    return verify::Verifier::create(std::move(window), std::move(options));
}

/// The engine's front end for the farm: the rows are the farm's list.
class FarmHost : public verify::RunHost {
public:
    // Copies the addresses so the host does not depend on the caller's list. The time-out box's
    // milliseconds are turned into the engine's whole seconds once, here.
    FarmHost(const std::vector<FarmProxy>& proxies, const EngineSettings& settings,
             std::shared_ptr<Collector> collector)
        : threads_(settings.threads),
          timeout_seconds_(verify::probe_timeout_seconds(settings.timeout_ms)),
          collector_(std::move(collector)) {
        addresses_.reserve(proxies.size());
        for (const FarmProxy& proxy : proxies)
            addresses_.push_back(proxy.address);
    }

    std::size_t row_count() override { return addresses_.size(); }
    // Row ids are list indices, so for an id past the list, address_of's bounds-checked at throws.
    std::optional<verify::RowId> row_id(std::size_t index) override { return index; }
    std::string address_of(verify::RowId row) override { return addresses_.at(row); }
    std::int32_t thread_limit() override { return threads_; }
    int timeout_seconds() override { return timeout_seconds_; }
    void probe_finished(verify::Run&, const verify::ProbeResult& result) override {
        collector_->add(result);
    }
    void run_ended(verify::Run&) override { collector_->finish(); }
    // Turns each notice into a timestamped line. Any kind other than the two named is taken to
    // mean the probe page answers again.
    void notice(const verify::RunNotice& notice) override {
        if (notice.kind == verify::RunNotice::Kind::limit_lowered)
            collector_->tell("limit lowered: asked " + std::to_string(notice.asked) + ", fits " +
                             std::to_string(notice.fits));
        else if (notice.kind == verify::RunNotice::Kind::probe_page_down)
            collector_->tell("probe page down: " + notice.failure.text());
        else
            collector_->tell("probe page answers again");
    }

private:
    std::vector<std::string> addresses_;
    const std::int32_t threads_;
    const int timeout_seconds_;
    std::shared_ptr<Collector> collector_;
};

/// Waits for the end of the run, printing progress; false when the cap ran out.
bool wait_for_run(Collector& collector, const std::function<int()>& running, std::size_t total,
                  const EngineSettings& settings, Clock::time_point started) {
    // Example: with a 600 s cap and 10 s steps, the wait wakes at 10, 20 and so on, printing a
    // line at each wake until the finish. The wake at 600 s ends the wait.
    const auto cap = started + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(settings.time_cap_seconds));
    const auto step = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(settings.progress_every_seconds));
    for (auto next = started + step;; next += step) {
        if (collector.wait_until(std::min(next, cap)))
            return true;
        // The run has not finished at this point, and only reaching the cap, not a progress step,
        // ends the wait unfinished.
        if (Clock::now() >= cap)
            return false;
        std::printf("    engine: %zu of %zu probed, %d in flight, %.0f s\n", collector.probed(),
                    total, running(), seconds_between(started, Clock::now()));
        std::fflush(stdout);
    }
}

/// Waits (bounded) until the probe threads of the run have gone.
void wait_for_threads(long threads_before) {
    // Returns once the thread count is back to its level before the run, or after 10 s either way.
    for (int step = 0; step < drain_wait_steps; ++step) {
        if (process_status_value("Threads") <= threads_before)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace

std::int64_t engine_timeout_ms(std::int64_t box_ms) {
    // Example: when probe_timeout_seconds gives 2, the result is 2000 ms. A result under one
    // second is taken as 15 s, which is 15000 ms.
    const int seconds = verify::probe_timeout_seconds(box_ms);
    return std::int64_t{seconds < 1 ? 15 : seconds} * 1000;
}

long open_descriptor_count() {
    // Counts the entries of /proc/self/fd, skipping "." and "..". Returns -1 when the folder
    // cannot be opened.
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr)
        return -1;
    long count = 0;
    while (dirent* entry = readdir(folder))
        count += entry->d_name[0] != '.';
    closedir(folder);
    return count - 1; // the folder's own descriptor
}

EngineResult run_engine(const std::vector<FarmProxy>& proxies, const EngineSettings& settings) {
    EngineResult result;
    auto collector = std::make_shared<Collector>(proxies.size());
    // Both fronts are built before the reading of what the run costs.
    std::shared_ptr<verify::Verifier> verifier;
    std::shared_ptr<verify::Engine> engine;
    std::shared_ptr<FarmHost> host;
    if (settings.front == EngineFront::window) {
        verifier = make_verifier(window_with(proxies, settings), settings, collector);
    } else {
        verify::EngineOptions options;
        if (settings.page_check_spacing)
            options.page_check_spacing = *settings.page_check_spacing;
        engine = verify::Engine::create(std::move(options));
        host = std::make_shared<FarmHost>(proxies, settings, collector);
    }
    // Exactly one of verifier and engine is set. The lambda captures both by reference, so it
    // follows whichever one is set for the whole call.
    const std::function<int()> running = [&] {
        return verifier ? verifier->running_count() : engine->running_count();
    };
    // The baselines are read after both fronts exist and before the sampler thread starts, so the
    // sampler's own thread is not counted in threads_before.
    const long threads_before = process_status_value("Threads");
    result.peak_resident_reset = reset_peak_resident();
    result.before = {process_status_value("VmRSS"), open_descriptor_count()};
    const double cpu_before = own_cpu_seconds();
    Sampler sampler(
        [&] {
            return Progress{running(), collector->probed()};
        },
        settings.threads, proxies.size(), settings.measure_footprint);
    // Wall time starts here, after the sampler is already running, so its samples cover the very
    // start of the run.
    const auto started = Clock::now();
    collector->start(started);
    if (settings.on_started)
        settings.on_started(started);
    bool started_run = true;
    std::shared_ptr<verify::Run> run;
    if (verifier) {
        verifier->click_start_button();
    } else {
        verify::ProbeConfig config{settings.probe_url, verify::probe_marker_utf8};
        config.direct_check = settings.direct_check;
        run = engine->start(host, std::move(config));
        // A null run from start means the run never began. finished then stays false, and the
        // give-up path calls stop.
        started_run = run != nullptr;
    }
    result.finished =
        started_run && wait_for_run(*collector, running, proxies.size(), settings, started);
    // The sampler stops before an unfinished run is given up, so its figures cover only the waited
    // part.
    sampler.stop();
    if (!result.finished) { // the run is given up
        // On the window front, the same start button is clicked again to give the run up.
        if (verifier)
            verifier->click_start_button();
        else
            engine->stop();
    }
    result.wall_seconds =
        seconds_between(started, result.finished ? collector->finished_at() : Clock::now());
    result.cpu_seconds = own_cpu_seconds() - cpu_before;
    result.peak_resident_kb = process_status_value("VmHWM");
    result.samples = sampler.samples();
    // Waits for the probe threads to go before taking the probes, so reports from threads that end
    // during the drain are in the list.
    wait_for_threads(threads_before);
    result.probes = collector->take_probes();
    result.notices = collector->notices();
    result.started = started;
    // Only the engine front has a Run. On the window front, page_checks and untested_page_down
    // keep their -1 defaults.
    if (run) {
        result.page_checks = run->page_checks();
        result.untested_page_down = run->untested_page_down();
    }
    return result;
}

} // namespace kestrova::bench
