// The verification engine, without any window: a run walks its rows, launches
// one probe thread per row while fewer probes run than the thread limit, and
// reports each result and the end of the run to its front end (RunHost).
// The rows may also come in while the run goes (a list read as it is
// checked): the run then lasts until its front end says no more will follow.
//
// Start, stop, pause and whether a run is active are the engine's own state.
// At most one dispatcher is ever active: a new run's dispatcher waits for the
// previous one to end. A probe that fails because of this machine gives no
// verdict: its row is tried again later in the run, and reported as untested
// when it still cannot be tested.
//
// Nor is a failure while the probe page itself is down: the engine fetches
// the page directly before the run and again while failures come in, and a
// failure counts against a proxy only when the page answered directly after
// it, and was not seen down since the probe began. Rows whose failure came
// while the page was down wait for it to answer again and are tried anew;
// rows it never answered for are reported untested.
#pragma once

#include "http/failure.h"
#include "http/peer_certificate.h"
#include "port/row_id.h"
#include "verify/body_capture.h"
#include "verify/proxy_protocol.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::verify {

/// The host's identity of one of its rows (the window port's RowId).
using port::RowId;

/// Plain-HTTP home page of a large public web search site that carries the
/// marker. Every run takes the probe address as an option, so tests and
/// benchmarks point it at a loopback server.
inline constexpr const char* probe_url = "http://www.baidu.com/";

/// The probe marker, UTF-8 as the probe page carries it.
inline constexpr const char* probe_marker_utf8 = "百度一下";

enum class ProbeOutcome {
    usable,   ///< the page came back with the marker
    unusable, ///< it did not: the proxy's fault
    untested, ///< this machine, or the probe page, could not test it (see `failure`)
};

/// What became of one row.
struct ProbeResult {
    RowId row = 0;
    std::string address; ///< as the front end gave it
    ProbeOutcome outcome = ProbeOutcome::unusable;
    http::Failure failure{};     ///< why unusable or untested; none when usable
    bool requested = false;      ///< false when no request went out
    std::int64_t elapsed_ms = 0; ///< the request that delivered the marker, else every try's
    std::string protocol{};      ///< usable: the one that worked ("http", "socks5", ...)
    /// Usable, with ProbeConfig::body_limit: the body that delivered the marker.
    std::optional<CapturedBody> body{};
    /// An https:// probe page: the certificate the last try's tunnel showed,
    /// when its TLS hand-shake completed.
    http::PeerCertificate certificate{};

    bool usable() const { return outcome == ProbeOutcome::usable; }
};

/// The page every probe fetches and the text it must contain.
struct ProbeConfig {
    std::string probe_url = verify::probe_url;
    std::string marker_utf8 = probe_marker_utf8;
    /// For bare addresses; an address with a scheme keeps its own.
    ProxyProtocol protocol = ProxyProtocol::http;
    /// Fetch the probe page directly before and during the run, and hold
    /// the failures that come while it is down or not known to be up. Off
    /// for a page that only proxies can reach: every verdict then stands.
    bool direct_check = true;
    /// Above 0: a probe reads on past the marker and hands on the whole
    /// body that delivered it (ProbeResult::body), stopping at this many
    /// bytes. 0: the transfer stops as soon as the marker is found.
    std::size_t body_limit = 0;
};

/// Something a front end should tell its user once.
struct RunNotice {
    enum class Kind {
        probe_page_down, ///< the probe page did not answer directly with the marker
        probe_page_back, ///< it answers again after being down
        limit_lowered,   ///< more probes were asked for than fit
    };
    Kind kind = Kind::probe_page_down;
    std::int32_t asked = 0;  ///< limit_lowered: the thread limit asked for
    std::int32_t fits = 0;   ///< limit_lowered: probes this process can hold
    http::Failure failure{}; ///< probe_page_down: why
    std::string url{};       ///< probe_page_*: the page fetched
    bool before_run = false; ///< probe_page_down: the check before the first result
};

class Run;

/// What a run asks of its front end. Calls come from the dispatcher's and
/// the probes' threads, never with an engine lock held.
class RunHost {
public:
    virtual ~RunHost() = default;

    /// Rows are counted on every pass, so rows added during a run are launched.
    virtual std::size_t row_count() = 0;
    /// Asked for the next fresh row, before it is launched (or, once the probe
    /// page is given up on, reported untested): every row before `index` has
    /// been launched or reported already. Nothing when the row went away.
    virtual std::optional<RowId> row_id(std::size_t index) = 0;
    /// Whether rows may still come beyond row_count(): a front end that reads
    /// its rows while the run goes (a list streamed in) says so until its
    /// input has ended, and calls Engine::rows_arrived() whenever it has more
    /// rows or knows that none will follow. A run does not end while this is
    /// true. Asked on every pass, before the rows are counted.
    virtual bool rows_may_follow() { return false; }
    /// The row's address when its probe begins; "" once the row is gone.
    virtual std::string address_of(RowId row) = 0;
    /// Read on every pass and for every probe.
    virtual std::int32_t thread_limit() = 0;
    virtual int timeout_seconds() = 0;

    /// Before a probe's thread starts (dispatcher thread).
    virtual void probe_launching(RowId) {}
    /// The probe's thread could not start after all.
    virtual void launch_taken_back(RowId) {}
    /// First thing on the probe's thread.
    virtual void probe_starting(RowId) {}
    /// Each row's one result: a verdict, or untested once its tries are used
    /// up. Comes before the probe's slot is freed.
    virtual void probe_finished(Run& run, const ProbeResult& result) = 0;
    /// A run that was not stopped has launched every row and every probe has
    /// reported. The run stays active until this returns (or until
    /// Engine::settle is called for it).
    virtual void run_ended(Run&) {}
    /// The run's dispatcher is done, whether the run ended or was stopped:
    /// nothing more is launched and no row waits for another try.
    virtual void dispatcher_ended(Run&) {}
    virtual void notice(const RunNotice&) {}
};

/// One run: its counts and whether it still has a say.
class Run {
public:
    std::int32_t usable() const { return usable_.load(); }
    std::int32_t unusable() const { return unusable_.load(); }
    std::int32_t untested() const { return untested_.load(); }
    /// Of the untested rows, those the probe page did not answer for.
    std::int32_t untested_page_down() const { return untested_page_down_.load(); }
    /// Direct fetches of the probe page made so far.
    std::int32_t page_checks() const { return page_checks_.load(); }
    bool stop_requested() const { return stop_requested_.load(); }

private:
    friend class Engine;
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Retry {
        RowId row;
        int attempt; ///< the try it will be, from 2
        TimePoint due;
        http::Failure failure; ///< why the last try gave no verdict
        int holds = 0;         ///< times its failure came while the page was down
    };
    /// A failure waiting for the probe page's next direct answer.
    struct HeldFailure {
        ProbeResult result;
        int attempt;
        int holds;
        TimePoint probe_started;
        TimePoint arrived;
    };
    enum class PageState { unknown, up, down };

    std::shared_ptr<RunHost> host_;
    ProbeConfig config_;
    std::atomic<std::int32_t> usable_{0};
    std::atomic<std::int32_t> unusable_{0};
    std::atomic<std::int32_t> untested_{0};
    std::atomic<std::int32_t> untested_page_down_{0};
    std::atomic<std::int32_t> page_checks_{0};
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> pause_requested_{false};
    // Guarded by the engine's mutex:
    std::size_t next_index_ = 0; ///< the next fresh row
    std::int32_t in_flight_ = 0; ///< its probes launched and not yet reported
    std::deque<Retry> retries_;  ///< rows to try again, by due time
    bool settled_ = false;       ///< ended and handed back, or stopped
    bool told_limit_ = false;
    // The probe page, as its direct fetches found it:
    PageState page_ = PageState::unknown;
    bool page_check_running_ = false;
    bool page_ever_up_ = false;
    bool page_down_locally_ = false;        ///< the last fetch failed for this machine's reason
    TimePoint page_check_started_{};        ///< of the running or the last check
    TimePoint last_seen_down_{};            ///< end of the last check that found it down
    TimePoint down_since_{};                ///< first check of the current outage
    std::deque<HeldFailure> awaiting_page_; ///< failures waiting for the next answer
    std::deque<Retry> held_;                ///< rows waiting for the page to answer again
};

/// Why a dispatcher is about to wait.
enum class DispatcherWait {
    slots_full, ///< as many probes run as the limit allows (or the limit is 0 or less)
    paused,
    probes_out,      ///< nothing left to launch now; probes out or rows due for another try
    probe_page_down, ///< the probe page is down: nothing is launched until it answers
    rows_awaited,    ///< no row to launch until the front end has more (rows_may_follow)
};

struct EngineOptions {
    /// How long the dispatcher waits when every slot is taken (a probe that
    /// frees a slot, a stop or a pause wakes it sooner), and how long a row
    /// that could not be tested waits before its next try.
    std::chrono::milliseconds slot_wait{2000};
    /// Tries per row when this machine is the cause, and times a row's
    /// failure may be held because the probe page was down.
    int attempts = 3;
    std::size_t probe_stack_size = 512 * 1024;
    /// Least time between two direct fetches of the probe page while
    /// failures wait for one: a failure's verdict waits about this long, and
    /// a page outage longer than it is always seen.
    std::chrono::milliseconds page_check_spacing{1000};
    /// How long a run waits, with nothing else to do, for a probe page that
    /// is down before its remaining rows are reported untested: when the
    /// page answered earlier in the run, and when it never did.
    std::chrono::milliseconds page_down_patience{60'000};
    std::chrono::milliseconds unseen_page_patience{5'000};
    /// Starts a thread; replaceable so tests can make it fail.
    std::function<bool(std::function<void()>, std::size_t)> start_thread;
    /// How many probes this process can hold at once; by default from the
    /// open-file limit. Asked once per run.
    std::function<std::int32_t()> probe_capacity;
    /// Told on the dispatcher's thread each time it is about to wait, after
    /// it has decided to launch nothing: a test's proof that nothing happens.
    std::function<void(DispatcherWait)> on_dispatcher_wait;
};

class Engine : public std::enable_shared_from_this<Engine> {
public:
    static std::shared_ptr<Engine> create(EngineOptions options = {});

    /// Starts a run; nothing when a run is active or no dispatcher thread
    /// could be started.
    std::shared_ptr<Run> start(std::shared_ptr<RunHost> host, ProbeConfig config);
    /// Stops the active run: nothing more is launched; probes out finish and
    /// report; rows waiting for another try are reported untested.
    void stop();
    /// Holds the active run's dispatcher before its next launch; probes out
    /// go on and report.
    void pause();
    /// Lets the active run's dispatcher go on.
    void resume();
    /// Whether the last of pause() and resume() was a pause, and no stop()
    /// came after it: what a pause button shows. A pause may come while no
    /// run is active; a new run starts unpaused all the same, and its first
    /// resume() only clears this.
    bool paused() const;
    /// A run is dispatching, waiting for its probes, or ending.
    bool active() const;
    /// Wakes the dispatcher of a run whose host said rows may follow: it has
    /// more, or none will follow. Any thread.
    void rows_arrived();
    /// The active run, if any.
    std::shared_ptr<Run> current() const;
    /// Whether `run` is the active run and has not been stopped.
    bool is_live(const Run& run) const;
    /// Ends `run`'s activity when it is live: true when it was. A front end
    /// calls it as one step with showing that no run is active.
    bool settle(Run& run);

    /// Probes launched and not yet finished, of whichever run.
    std::int32_t running_count() const { return running_count_.load(); }

private:
    explicit Engine(EngineOptions options);
    struct Launch {
        RowId row;
        int attempt;
        bool fresh;
        int holds = 0;
    };

    void dispatch(const std::shared_ptr<Run>& run);
    bool pass(const std::shared_ptr<Run>& run, std::int32_t capacity);
    std::optional<Launch> next_launch(Run& run);
    void commit(Run& run, const Launch& launch);
    bool drained(const Run& run) const;
    std::chrono::steady_clock::time_point
    earliest(const Run& run, std::chrono::steady_clock::time_point until) const;
    std::int32_t effective_limit(Run& run, std::int32_t capacity);
    void launch(const std::shared_ptr<Run>& run, const Launch& launch);
    void probe(const std::shared_ptr<Run>& run, const Launch& launch);
    void untested_try(const std::shared_ptr<Run>& run, ProbeResult result, const Launch& launch);
    void report(Run& run, const ProbeResult& result);
    void probe_done(Run& run);
    void abandon_retries(const std::shared_ptr<Run>& run);
    // The probe page (engine_page.cpp):
    void hold_for_page(const std::shared_ptr<Run>& run, Run::HeldFailure held);
    enum class PageTending { go, blocked, gave_up };
    PageTending tend_probe_page(const std::shared_ptr<Run>& run, bool work_left);
    void start_page_check(const std::shared_ptr<Run>& run);
    void page_checked(const std::shared_ptr<Run>& run, Run::TimePoint started,
                      const http::Failure& failure);
    void judge_held_failures(Run& run, Run::TimePoint check_started, bool page_up,
                             std::vector<ProbeResult>& verdicts);
    void hold_row(Run& run, const Run::HeldFailure& held, std::vector<ProbeResult>& untested);
    void give_up_on_page(const std::shared_ptr<Run>& run);
    std::optional<Run::TimePoint> next_page_check(const Run& run) const;
    void wait_for_event(std::uint64_t seen, std::chrono::steady_clock::time_point until);
    void tell_wait(DispatcherWait why);
    void set_paused(bool paused);
    bool wait_while_paused(Run& run);
    void bump();
    std::uint64_t generation() const;
    bool start_thread(std::function<void()> work, std::size_t stack_size);

    const EngineOptions options_;
    std::atomic<std::int32_t> running_count_{0};
    /// Set by a try that found no route; launches check the route first
    /// until a request gets through again.
    std::atomic<bool> route_trouble_{false};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t generation_ = 0; ///< bumped by every event a dispatcher waits for
    std::shared_ptr<Run> current_;
    bool paused_ = false;
    std::mutex dispatcher_baton_; ///< held by the one active dispatcher
};

} // namespace kestrova::verify
