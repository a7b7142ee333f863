#include "verify/verifier.h"

#include "port/activity_log.h"
#include "port/control_names.h"
#include "port/timestamp.h"
#include "proxylist/list_editing.h"
#include "text/codepage.h"
#include "text/text.h"
#include "verify/timing.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kestrova::verify {

namespace {

struct Texts {
    std::string start = text::gbk("开始验证");
    std::string stop = text::gbk("停止验证");
    std::string pause = text::gbk("暂停验证");
    std::string resume = text::gbk("恢复验证");
    std::string probing = text::gbk("正在验证...");
    std::string usable = text::gbk("可以用");
    std::string unusable = text::gbk("不可用");
};

const Texts& texts() {
    static const Texts instance;
    return instance;
}

/// timestamp_text + message + CR LF: one entry of the activity log.
std::string log_text(std::string_view message) {
    std::string line = port::timestamp_text();
    line.append(message);
    line.append("\r\n");
    return line;
}

/// How long one window operation at the end of a run goes on: at least one
/// row, and more only while its slice lasts.
class EndSlice {
public:
    explicit EndSlice(std::chrono::microseconds length)
        : length_(length), until_(std::chrono::steady_clock::now() + length) {}
    bool goes_on() const {
        return length_.count() > 0 && std::chrono::steady_clock::now() < until_;
    }

private:
    std::chrono::microseconds length_;
    std::chrono::steady_clock::time_point until_;
};

std::string reason_text(const http::Failure& why) {
    using http::LocalFailure;
    if (why.kind == http::FailureKind::probe_page_down)
        return text::gbk("验证页面无应答");
    switch (why.local) {
    case LocalFailure::descriptors:
        return text::gbk("本机文件描述符已用尽");
    case LocalFailure::memory:
        return text::gbk("本机内存或网络缓冲区不足");
    case LocalFailure::local_port:
        return text::gbk("本机没有可用的端口");
    case LocalFailure::no_route:
        return text::gbk("本机没有网络路由");
    case LocalFailure::thread:
        return text::gbk("本机无法创建线程");
    case LocalFailure::curl_handle:
        return text::gbk("本机无法创建请求对象");
    case LocalFailure::none:
        break;
    }
    return text::gbk("验证已停止");
}

std::string notice_text(const RunNotice& notice) {
    switch (notice.kind) {
    case RunNotice::Kind::probe_page_down:
        return text::gbk(" - 注意：本机无法直接打开验证页面 ") + notice.url + text::gbk("（") +
               notice.failure.text() + text::gbk("），失败的代理待页面恢复后重试");
    case RunNotice::Kind::probe_page_back:
        return text::gbk(" - 验证页面已恢复：") + notice.url;
    case RunNotice::Kind::limit_lowered:
        return text::gbk(" - 注意：验证线程数量 ") + text::int_to_text(notice.asked) +
               text::gbk(" 超出本机所能容纳，同时最多验证 ") + text::int_to_text(notice.fits) +
               text::gbk(" 个");
    }
    return {};
}

} // namespace

/// What the verifier and its runs share. Runs hold it, not the verifier, so
/// the engine's runs never keep the verifier alive.
struct Verifier::Shared {
    std::shared_ptr<port::WindowPort> window;
    VerifierOptions options;
    std::weak_ptr<Engine> engine;
    std::atomic<std::int32_t> completed_count{0};
};

/// What each launched row showed before "正在验证...", until its result.
/// Touched only inside window operations, so in the order they run.
class PreviousStatuses {
public:
    void remember(RowId row, std::string status) {
        std::lock_guard lock(mutex_);
        statuses_.try_emplace(row, std::move(status));
    }
    std::string forget(RowId row) {
        std::lock_guard lock(mutex_);
        auto found = statuses_.find(row);
        if (found == statuses_.end())
            return {};
        std::string previous = std::move(found->second);
        statuses_.erase(found);
        return previous;
    }

private:
    std::mutex mutex_;
    std::map<RowId, std::string> statuses_;
};

/// What the dispatcher reads on every pass (the row count, the id of the
/// next row, the thread limit) and each probe reads (its address, the
/// time-out), read in one window operation for the rows ahead, and kept
/// while the window's version holds. While it holds, each answer is what the
/// window itself would give: no row removed, no address written, no box
/// changed; a row index at or past the rows read is always read afresh, so
/// rows appended meanwhile are seen.
class WindowReadings {
public:
    explicit WindowReadings(port::WindowPort& window) : window_(window) {}

    std::size_t row_count() {
        std::lock_guard lock(mutex_);
        // The dispatcher next asks for the row it asked for last, or the one after.
        if (!current() || asked_ + 1 >= end())
            take(asked_);
        return taken_.count;
    }
    std::optional<RowId> row_id(std::size_t index) {
        std::lock_guard lock(mutex_);
        asked_ = index;
        if (!current() || index < taken_.first || index >= end())
            take(index);
        if (index < taken_.first || index >= end())
            return std::nullopt;
        return taken_.ids[index - taken_.first];
    }
    /// Each row's address is kept for one reading: a row tried again reads
    /// it from the window.
    std::string address_of(RowId row) {
        {
            std::lock_guard lock(mutex_);
            auto found = addresses_.find(row);
            if (found != addresses_.end() && current()) {
                std::string address = std::move(found->second);
                addresses_.erase(found);
                return address;
            }
        }
        return window_.read_cell_of(row, port::column::address).value_or("");
    }
    std::string box_text(std::string_view control) {
        std::lock_guard lock(mutex_);
        if (!current())
            take(asked_);
        return control == port::controls::threads_box ? taken_.threads : taken_.timeout;
    }

private:
    static constexpr std::size_t rows_ahead = 1024;
    struct Taken {
        bool valid = false;
        std::uint64_t version = 0;
        std::size_t count = 0;
        std::size_t first = 0;
        std::vector<RowId> ids; ///< of the rows from `first` on
        std::vector<std::string> addresses;
        std::string threads;
        std::string timeout;
    };

    bool current() { return taken_.valid && window_.version() == taken_.version; }
    std::size_t end() const { return taken_.first + taken_.ids.size(); }
    void take(std::size_t first) {
        Taken taken;
        taken.first = first;
        window_.run_if([] { return true; },
                       [&](port::WindowPort& window) {
                           taken.version = window.version();
                           taken.count = window.row_count();
                           taken.threads = window.box_text(port::controls::threads_box);
                           taken.timeout = window.box_text(port::controls::timeout_box);
                           for (std::size_t row = first;
                                row < taken.count && row - first < rows_ahead; ++row) {
                               taken.ids.push_back(window.row_id(row).value_or(0));
                               taken.addresses.push_back(
                                   window.read_cell(row, port::column::address));
                           }
                       });
        if (!taken_.valid || taken_.version != taken.version)
            addresses_.clear();
        for (std::size_t i = 0; i < taken.ids.size(); ++i)
            addresses_.insert_or_assign(taken.ids[i], std::move(taken.addresses[i]));
        taken.addresses.clear();
        taken.valid = true;
        taken_ = std::move(taken);
    }

    port::WindowPort& window_;
    std::mutex mutex_;
    Taken taken_;
    std::size_t asked_ = 0; ///< the row index the dispatcher asked for last
    /// Of rows read and not yet probed, while the version holds.
    std::unordered_map<RowId, std::string> addresses_;
};

/// One run as the main window shows it. What needs no answer is posted to
/// the window, not waited for: each launch, each result (status, log line,
/// progress step) is one window operation, in order with the rest.
class Verifier::WindowRun : public RunHost {
public:
    explicit WindowRun(std::shared_ptr<Shared> shared)
        : shared_(std::move(shared)), window_(*shared_->window) {}

    std::size_t row_count() override { return readings_.row_count(); }
    std::optional<RowId> row_id(std::size_t index) override { return readings_.row_id(index); }
    std::string address_of(RowId row) override { return readings_.address_of(row); }
    std::int32_t thread_limit() override {
        return text::to_int(readings_.box_text(port::controls::threads_box));
    }
    int timeout_seconds() override {
        return probe_timeout_seconds(readings_.box_text(port::controls::timeout_box));
    }

    void probe_launching(RowId row) override {
        window_.post([previous = previous_, row](port::WindowPort& window) {
            previous->remember(row, window.read_cell_of(row, port::column::status).value_or(""));
            window.write_cell_of(row, port::column::status, texts().probing);
        });
    }
    void launch_taken_back(RowId row) override {
        window_.post([previous = previous_, row](port::WindowPort& window) {
            restore_status(window, *previous, row);
        });
    }
    void probe_starting(RowId) override {
        window_.post([](port::WindowPort& window) {
            window.set_progress_maximum(port::controls::progress_bar,
                                        static_cast<int>(window.row_count()));
        });
    }
    void probe_finished(Run&, const ProbeResult& result) override {
        if (result.outcome == ProbeOutcome::untested)
            show_untested(result);
        else
            show_verdict(result);
        if (shared_->options.on_probe_result)
            shared_->options.on_probe_result(result);
        shared_->completed_count += 1;
    }
    void run_ended(Run& run) override;
    void notice(const RunNotice& notice) override { port::log_line(window_, notice_text(notice)); }

private:
    // The line is made here, so its timestamp is the moment of the result.
    void show_verdict(const ProbeResult& result) {
        const std::string& verdict = result.usable() ? texts().usable : texts().unusable;
        std::string line = log_text(text::gbk("IP代理 [") + result.address + "] " + verdict);
        window_.post([previous = previous_, row = result.row, &verdict,
                      line = std::move(line)](port::WindowPort& window) {
            previous->forget(row);
            window.write_cell_of(row, port::column::status, verdict);
            window.append_to_box(port::controls::activity_log, line);
            window.step_progress(port::controls::progress_bar, 1);
        });
    }
    void show_untested(const ProbeResult& result) {
        std::string line = log_text(text::gbk("IP代理 [") + result.address +
                                    text::gbk("] 未验证：") + reason_text(result.failure));
        window_.post([previous = previous_, row = result.row,
                      line = std::move(line)](port::WindowPort& window) {
            restore_status(window, *previous, row);
            window.append_to_box(port::controls::activity_log, line);
            window.step_progress(port::controls::progress_bar, 1);
        });
    }
    // Back to what the row showed before its launch, unless a verdict (of
    // an earlier run's probe) has been written since.
    static void restore_status(port::WindowPort& window, PreviousStatuses& previous, RowId row) {
        std::string status = previous.forget(row);
        if (window.read_cell_of(row, port::column::status) == texts().probing)
            window.write_cell_of(row, port::column::status, status);
    }
    bool purge_and_log(Run& run, const std::function<bool()>& live);
    void renumber();

    std::shared_ptr<Shared> shared_;
    port::WindowPort& window_;
    std::shared_ptr<PreviousStatuses> previous_ = std::make_shared<PreviousStatuses>();
    WindowReadings readings_{window_};
};

// Every step checks, as one operation with the step itself, that the run is
// still live: a stop (or a new run) from the window ends it there.
void Verifier::WindowRun::run_ended(Run& run) {
    auto engine = shared_->engine.lock();
    if (!engine)
        return;
    auto live = [&] { return engine->is_live(run); };
    if (!purge_and_log(run, live) || !live())
        return;
    renumber();
    proxylist::write_proxy_count(window_);
    bool ended = window_.run_if([&] { return engine->settle(run); },
                                [](port::WindowPort& window) {
                                    window.set_caption(port::controls::start_button, texts().start);
                                });
    if (ended && shared_->options.on_run_finished)
        shared_->options.on_run_finished();
}

bool Verifier::WindowRun::purge_and_log(Run& run, const std::function<bool()>& live) {
    bool logged = window_.run_if(live, [&](port::WindowPort& window) {
        port::log_line(window, text::gbk(" - 代理验证完毕！有效代理：") +
                                   text::int_to_text(run.usable()) + text::gbk(" 个 失效代理：") +
                                   text::int_to_text(run.unusable()) + text::gbk(" 个"));
        const std::int32_t page_down = run.untested_page_down();
        if (run.untested() > page_down)
            port::log_line(window, text::gbk(" - 未验证代理：") +
                                       text::int_to_text(run.untested() - page_down) +
                                       text::gbk(" 个（本机原因，未清除）"));
        if (page_down > 0)
            port::log_line(window, text::gbk(" - 未验证代理：") + text::int_to_text(page_down) +
                                       text::gbk(" 个（验证页面无应答，未清除）"));
    });
    if (!logged)
        return false;
    std::int32_t removed = 0;
    for (std::size_t k = window_.row_count(); k > 0;) {
        bool visited = window_.run_if(live, [&](port::WindowPort& window) {
            EndSlice slice(shared_->options.end_slice);
            do {
                --k;
                if (window.remove_row_if(k, port::column::status, texts().unusable))
                    ++removed;
            } while (k > 0 && slice.goes_on());
        });
        if (!visited)
            return false;
        window_.let_messages_through(); // a worker's is empty; a test's may click
    }
    return window_.run_if(live, [&](port::WindowPort& window) {
        port::log_line(window, text::gbk(" - 失效代理已清除！共清除 ") +
                                   text::int_to_text(removed) + text::gbk(" 个 失效代理"));
    });
}

// The numbers 1, 2, 3 ... in display order; the number of rows is read once.
void Verifier::WindowRun::renumber() {
    const std::size_t rows = window_.row_count();
    for (std::size_t row = 0; row < rows;) {
        window_.run_if([] { return true; },
                       [&](port::WindowPort& window) {
                           EndSlice slice(shared_->options.end_slice);
                           do {
                               window.write_cell(
                                   row, port::column::number,
                                   text::int_to_text(static_cast<std::int64_t>(row) + 1));
                               ++row;
                           } while (row < rows && slice.goes_on());
                       });
        window_.let_messages_through();
    }
}

// --- the verifier ------------------------------------------------------------------

std::shared_ptr<Verifier> Verifier::create(std::shared_ptr<port::WindowPort> window,
                                           VerifierOptions options) {
    return std::shared_ptr<Verifier>(new Verifier(std::move(window), std::move(options)));
}

Verifier::Verifier(std::shared_ptr<port::WindowPort> window, VerifierOptions options)
    : shared_(std::make_shared<Shared>()) {
    EngineOptions engine_options;
    engine_options.slot_wait = options.slot_wait;
    engine_options.attempts = options.attempts;
    engine_options.probe_stack_size = options.probe_stack_size;
    engine_options.page_check_spacing = options.page_check_spacing;
    engine_options.page_down_patience = options.page_down_patience;
    engine_options.unseen_page_patience = options.unseen_page_patience;
    engine_options.start_thread = options.start_thread;
    engine_options.probe_capacity = options.probe_capacity;
    engine_options.on_dispatcher_wait = options.on_dispatcher_wait;
    engine_ = Engine::create(std::move(engine_options));
    shared_->window = std::move(window);
    shared_->options = std::move(options);
    shared_->engine = engine_;
}

std::int32_t Verifier::completed_count() const {
    return shared_->completed_count.load();
}

std::int32_t Verifier::usable_count() const {
    auto run = engine_->current();
    return run ? run->usable() : 0;
}

std::int32_t Verifier::unusable_count() const {
    auto run = engine_->current();
    return run ? run->unusable() : 0;
}

void Verifier::click_start_button() {
    shared_->completed_count = 0;
    shared_->window->set_progress_position(port::controls::progress_bar, 0);
    if (engine_->active())
        stop_run();
    else
        start_run();
}

void Verifier::click_pause_button() {
    if (engine_->paused())
        engine_->resume();
    else
        engine_->pause();
    show_pause_state();
}

// "恢复验证" while the engine is paused, else "暂停验证". Only the buttons change
// the engine's pause (a stop clears it), so the caption never trails it.
void Verifier::show_pause_state() {
    shared_->window->set_caption(port::controls::pause_button,
                                 engine_->paused() ? texts().resume : texts().pause);
}

void Verifier::start_run() {
    port::WindowPort& window = *shared_->window;
    // The captions first: a run on an empty list may end before start()
    // has even returned.
    window.set_enabled(port::controls::pause_button, true);
    window.set_caption(port::controls::start_button, texts().stop);
    ProbeConfig config{shared_->options.probe_url, shared_->options.marker_utf8};
    config.direct_check = shared_->options.check_probe_page;
    if (engine_->start(std::make_shared<WindowRun>(shared_), std::move(config)))
        return;
    // Without a dispatcher there is no run.
    window.set_enabled(port::controls::pause_button, false);
    window.set_caption(port::controls::start_button, texts().start);
}

void Verifier::stop_run() {
    port::WindowPort& window = *shared_->window;
    engine_->stop();
    window.set_enabled(port::controls::pause_button, false);
    show_pause_state();
    window.set_caption(port::controls::start_button, texts().start);
}

} // namespace kestrova::verify
