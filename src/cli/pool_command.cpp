/*
 * Runs the pool subcommands over a pool store: add reads a proxy list and adds its addresses in
 * chunks, check leases the rows that are due and runs the shared check engine over them, list
 * prints rows as check formats them with the pool's fields appended, stats prints counts, and
 * remove drops addresses and retired rows. run_pool_command parses the words, sets up broken pipe
 * and interrupt handling, picks one action and turns any StoreError into exit code 1. All time
 * comes from a PoolClock, which tests can shift or speed up. In check, PoolRows hands out leased
 * rows, each result is recorded on its row and queued to a ResultWriter thread that writes
 * batches, and rows never reported are given back when a round ends.
 */
#include "cli/pool_command.h"

#include "cli/check_output.h"
#include "cli/check_run.h"
#include "cli/geo_fields.h"
#include "cli/input_list.h"
#include "cli/interrupts.h"
#include "cli/output_file.h"
#include "cli/pool_options.h"
#include "cli/pool_rows.h"
#include "judge/grading.h"
#include "pool/store.h"
#include "process/open_file_limit.h"
#include "text/codepage.h"
#include "verify/timing.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>
#include <unistd.h>

namespace kestrova::cli {

namespace {

constexpr int exit_ok = 0;
constexpr int exit_input_output = 1;
constexpr int exit_usage = 2;
// Returned when a round left rows untested, so a script can tell a partial check from a complete
// one.
constexpr int exit_untested = 3;

/// How long a second `pool check` on an SQLite pool waits for the first.
constexpr std::chrono::milliseconds checker_wait{3000};
/// Rows leased ahead of the launches: at least this many, else two a thread.
constexpr std::size_t min_lease_ahead = 64;
/// Results are written when this many are waiting, or this long after the first.
constexpr std::size_t batch_rows = 500;
constexpr std::chrono::milliseconds batch_wait{250};
/// A looping checker looks for rows at least this often (rows added meanwhile).
constexpr pool::Seconds longest_sleep = pool::minute;
/// --loop waits this long after the store could not be reached, doubling up
/// to the longest while it stays away.
constexpr std::chrono::milliseconds first_outage_pause{1000};
// With first_outage_pause the waits run 1, 2, 4, 8, 16 and 32 seconds, then stay at 60.
constexpr std::chrono::milliseconds longest_outage_pause{60'000};
/// Addresses added per transaction.
constexpr std::size_t add_chunk = 20'000;

int usage_error(const std::string& message) {
    std::cerr << "kestrova-cli pool: " << message << " (kestrova-cli pool --help shows usage)\n";
    return exit_usage;
}

int failure(const std::string& message) {
    std::cerr << "kestrova-cli pool: " << message << '\n';
    return exit_input_output;
}

/// The pool's clock: the real one, or for tests one that starts at
/// KESTROVA_POOL_NOW (Unix seconds) and runs KESTROVA_POOL_CLOCK_SPEED
/// times as fast as the real one (0: stands still).
class PoolClock {
public:
    // A KESTROVA_POOL_NOW of 0, or one that does not parse, counts as unset and the real time is
    // taken; only a shifted base or a speed other than 1 marks the clock as injected.
    PoolClock() {
        if (const char* now = std::getenv("KESTROVA_POOL_NOW"); now && *now)
            base_ = std::strtoll(now, nullptr, 10);
        if (const char* speed = std::getenv("KESTROVA_POOL_CLOCK_SPEED"); speed && *speed)
            speed_ = std::max(0.0, std::strtod(speed, nullptr));
        injected_ = base_ != 0 || speed_ != 1.0;
        if (base_ == 0)
            base_ = real_now();
    }
    pool::Seconds now() const {
        if (!injected_)
            return real_now();
        // Injected time advances by elapsed steady-clock seconds times speed, floored: at speed
        // 60, 2.5 real seconds add 150 clock seconds.
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started_;
        return base_ + static_cast<pool::Seconds>(std::floor(elapsed.count() * speed_));
    }
    /// The real time that `seconds` of this clock take.
    std::chrono::milliseconds real(pool::Seconds seconds) const {
        // A clock at speed 0 never reaches a later time, so waits fall back to real seconds rather
        // than dividing by zero.
        if (speed_ == 0)
            return std::chrono::seconds(seconds);
        // Rounded up so a sleep never ends before the clock time has passed: 5 clock seconds at
        // speed 3 take 1667 ms.
        return std::chrono::milliseconds(
            static_cast<std::int64_t>(std::ceil(static_cast<double>(seconds) * 1000 / speed_)));
    }

private:
    static pool::Seconds real_now() {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    pool::Seconds base_ = 0;
    double speed_ = 1.0;
    bool injected_ = false;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

std::string time_text(pool::Seconds time) {
    // Zero and negative times mean unset and format to an empty text.
    if (time <= 0)
        return {};
    std::time_t t = static_cast<std::time_t>(time);
    std::tm parts{};
    // Broken down in UTC, which the Z suffix of the format says.
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// --- pool add ---------------------------------------------------------------

int add(const PoolCommand& command, const PoolClock& clock) {
    // The whole input is read into memory before any address reaches the store.
    InputBytes bytes = read_input(command.input);
    if (!bytes.error.empty())
        return failure(bytes.error);
    const std::string input_name = command.input == "-" ? "standard input" : command.input;
    const ProxyList list = proxy_list_from_bytes(std::move(bytes.bytes));
    // Input that is not text fails before the store is opened.
    if (!list.problem.empty())
        return failure(input_name + ": " + list.problem);
    const LineTally tally = list.tally();
    // No usable address is an error; the message tells whether lines were invalid or the input
    // held no addresses at all.
    if (list.addresses.empty())
        return failure(input_name + ": " +
                       (tally.invalid_lines == 0 ? tally.no_addresses()
                                                 : "no addresses; " + tally.invalid_lines_text()));
    if (tally.invalid_lines > 0)
        std::cerr << "kestrova-cli pool add: " << tally.invalid_lines_text() << "; skipped\n";
    auto store = pool::open_store(command.db, true);
    pool::AddCounts total;
    std::vector<pool::Key> keys;
    for (std::size_t i = 0; i < list.addresses.size(); ++i) {
        // Addresses are converted from the list's ANSI text to UTF-8 before they are keyed.
        keys.push_back(pool::Key::of(text::ansi_to_utf8(list.addresses[i])));
        // Every add_chunk addresses, and the remainder at the end, go to the store in one call:
        // 45,000 addresses make calls of 20,000, 20,000 and 5,000.
        if (keys.size() == add_chunk || i + 1 == list.addresses.size()) {
            pool::AddCounts counts = store->add(keys, clock.now());
            total.added += counts.added;
            total.merged += counts.merged;
            keys.clear();
        }
    }
    if (!command.quiet)
        std::cerr << "kestrova-cli pool add: " << total.added << " added, " << total.merged
                  << " known already (merged) in " << store->where() << '\n';
    return exit_ok;
}

// --- pool check -------------------------------------------------------------

/// Writes the checked rows to the store from a thread of its own: a batch
/// when batch_rows wait, or batch_wait after the first, each in one
/// transaction.
class ResultWriter {
public:
    // The thread starts in the initialiser; thread_ is declared last, so every other member exists
    // before write_batches runs.
    explicit ResultWriter(std::shared_ptr<SharedStore> store, std::string owner)
        : store_(std::move(store)), owner_(std::move(owner)), thread_([this] { write_batches(); }) {
    }
    // The destructor finishes too, so rows still pending are written if the owner never called
    // finish; a second finish skips the join.
    ~ResultWriter() { finish(); }

    /// False once writing failed: the run should end.
    bool add(pool::Row row) {
        std::lock_guard lock(mutex_);
        // After a failed write rows are refused, so on_result returns false and the run ends.
        if (!error_.empty())
            return false;
        pending_.push_back(std::move(row));
        // Only a full batch wakes the writer early; smaller ones wait for batch_wait.
        if (pending_.size() >= batch_rows)
            wake_.notify_all();
        return true;
    }
    /// Writes what waits and stops; the error, if writing failed.
    std::string finish() {
        {
            std::lock_guard lock(mutex_);
            finishing_ = true;
            wake_.notify_all();
        }
        if (thread_.joinable())
            thread_.join();
        std::lock_guard lock(mutex_);
        return error_;
    }
    std::size_t written() {
        std::lock_guard lock(mutex_);
        return written_;
    }
    /// Whether writing failed because the store could not be reached.
    bool store_unavailable() {
        std::lock_guard lock(mutex_);
        return unavailable_;
    }

private:
    void write_batches() {
        std::unique_lock lock(mutex_);
        for (;;) {
            // Wakes on a full batch, on finish, or after batch_wait, whichever comes first; a
            // timeout with nothing pending just loops.
            wake_.wait_for(lock, batch_wait,
                           [this] { return finishing_ || pending_.size() >= batch_rows; });
            if (!pending_.empty() && error_.empty()) {
                std::vector<pool::Row> batch;
                // The batch is swapped out and the lock released, so check threads keep adding
                // rows while the store writes.
                batch.swap(pending_);
                lock.unlock();
                std::string error;
                std::size_t written = 0;
                bool unavailable = false;
                try {
                    // The store's own mutex keeps this write apart from leasing and give_back on
                    // the same store.
                    std::lock_guard store_lock(store_->mutex);
                    written = store_->store->write_results(owner_, batch);
                } catch (const pool::StoreError& problem) {
                    error = problem.what();
                    // Only StoreUnavailable marks the error as the store being away, which lets
                    // --loop wait and try again.
                    unavailable = dynamic_cast<const pool::StoreUnavailable*>(&problem) != nullptr;
                }
                lock.lock();
                written_ += written;
                if (!error.empty()) {
                    error_ = error;
                    unavailable_ = unavailable;
                }
                // Loops back without looking at finishing_, so rows added during the write are
                // drained before the thread returns.
                continue;
            }
            if (finishing_)
                return;
        }
    }

    std::shared_ptr<SharedStore> store_;
    const std::string owner_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<pool::Row> pending_;
    std::size_t written_ = 0;
    std::string error_;
    bool unavailable_ = false;
    bool finishing_ = false;
    std::thread thread_;
};

/// This checker's name on its leases: host, process and a random part.
std::string owner_name() {
    char host[256] = {};
    // The buffer starts zeroed and one byte is held back, so a truncated host name still ends in a
    // NUL.
    if (::gethostname(host, sizeof host - 1) != 0)
        std::strcpy(host, "host");
    std::random_device random;
    char tail[16];
    // The random part keeps owner names apart when host and process id repeat.
    std::snprintf(tail, sizeof tail, "%08x", random());
    return std::string(host) + ":" + std::to_string(::getpid()) + ":" + tail;
}

/// Between rounds of --loop: a signal ends the loop.
struct LoopStop {
    std::mutex mutex;
    std::condition_variable changed;
    int signal = 0;
};

void watch_loop_signals(const std::shared_ptr<LoopStop>& stop) {
    set_interrupt_handler(
        [stop](int, int signal) {
            std::lock_guard lock(stop->mutex);
            // Only the first signal is kept; every one wakes a sleeping loop.
            if (stop->signal == 0)
                stop->signal = signal;
            stop->changed.notify_all();
        },
        2);
}

/// Sleeps up to `time` unless a signal comes; the signal, or 0.
int sleep_unless_stopped(const std::shared_ptr<LoopStop>& stop, std::chrono::milliseconds time) {
    std::unique_lock lock(stop->mutex);
    // Returns at once if a signal came before the call, and early if one comes during the wait.
    stop->changed.wait_for(lock, time, [&stop] { return stop->signal != 0; });
    return stop->signal;
}

/// --loop, when the store cannot be reached: says so and waits, longer each
/// time up to longest_outage_pause, unless a signal comes (true then).
bool wait_for_store(const std::shared_ptr<LoopStop>& stop, std::chrono::milliseconds& pause) {
    std::cerr << "kestrova-cli pool check: trying the pool again in " << pause.count() / 1000.0
              << " s\n";
    const bool stopped = sleep_unless_stopped(stop, pause) != 0;
    // The pause doubles after each attempt, capped at longest_outage_pause.
    pause = std::min(pause * 2, longest_outage_pause);
    return stopped;
}

struct RoundResult {
    int code = exit_ok;
    bool stop = false;        ///< the loop ends (a signal, an error)
    bool abandoned = false;   ///< probes may still run: end without destructors
    bool unavailable = false; ///< the error: the store could not be reached
};

/// One run over the rows due now.
RoundResult check_round(const PoolCommand& command, const CheckSettings& base,
                        const std::shared_ptr<SharedStore>& shared, const std::string& owner,
                        const PoolClock& clock) {
    // Twice the thread count, but never under min_lease_ahead: 16 threads lease 64 ahead, 100
    // threads lease 200.
    const std::size_t read_ahead =
        std::max<std::size_t>(min_lease_ahead, static_cast<std::size_t>(base.threads) * 2);
    // Long enough for a window of probes, each with its tries and a judge's.
    const pool::Seconds lease_for =
        10 * pool::minute + 6 * verify::probe_timeout_seconds(base.timeout_ms);
    // Rows are leased read_ahead at a time for lease_for seconds, measured on the pool's clock.
    auto rows = std::make_shared<PoolRows>(shared, owner, read_ahead, lease_for,
                                           [&clock] { return clock.now(); });
    auto writer = std::make_shared<ResultWriter>(shared, owner);
    CheckSettings settings = base;
    const pool::IntervalPolicy policy = command.policy;
    // Each result takes its leased row back from PoolRows; a row no longer held is skipped without
    // ending the run.
    settings.on_result = [rows, writer, &clock, policy](const CheckResult& result) {
        std::optional<pool::Row> row = rows->take_row(result.row);
        if (!row)
            return true;
        // The observation updates the row's history and next due time under the command's interval
        // policy.
        pool::record(*row, pool_observation(result), clock.now(), policy);
        // A false return from the writer ends the check.
        return writer->add(std::move(*row));
    };
    CheckOutcome outcome = run_check(rows, settings, std::cerr);
    RoundResult round;
    // The check's own error comes first; otherwise the writer is flushed, and a leasing problem is
    // reported only when both succeeded.
    std::string error = outcome.error.empty() ? writer->finish() : outcome.error;
    if (outcome.error.empty() && error.empty())
        error = rows->problem();
    round.unavailable = writer->store_unavailable() || rows->store_unavailable();
    try {
        // Rows leased but never reported are handed back at once instead of waiting for their
        // leases to run out.
        std::vector<std::int64_t> left = rows->unreported_ids();
        if (!left.empty()) {
            std::lock_guard lock(shared->mutex);
            shared->store->give_back(owner, left);
        }
    } catch (const pool::StoreUnavailable& problem) {
        // The rows come back to every checker when their leases expire.
        if (error.empty()) {
            error = problem.what();
            round.unavailable = true;
        }
    } catch (const pool::StoreError& problem) {
        if (error.empty())
            error = problem.what();
    }
    // The summary is printed only when the check itself ran without error.
    if (!command.quiet && outcome.error.empty())
        std::cerr << "kestrova-cli pool check: "
                  << summary_text(outcome.figures, outcome.interrupted) << "; " << writer->written()
                  << " written to " << shared->store->where() << '\n';
    round.abandoned = outcome.abandoned;
    if (!error.empty()) {
        failure(error);
        round.code = exit_input_output;
        round.stop = true;
    } else if (outcome.interrupted) {
        // In a loop a signal is an ordinary stop and returns 0; a single run exits with the
        // signal's code, SIGINT when none was recorded.
        round.code =
            command.loop ? exit_ok : exit_code_for_signal(outcome.signal ? outcome.signal : SIGINT);
        round.stop = true;
    } else {
        round.code = outcome.figures.untested > 0 ? exit_untested : exit_ok;
    }
    return round;
}

int check(const PoolCommand& command, const PoolClock& clock) {
    auto shared = std::make_shared<SharedStore>();
    shared->store = pool::open_store(command.db, false);
    // Held until check returns; claim_checker is given checker_wait, the time a second checker
    // waits for the first.
    std::unique_ptr<pool::CheckerClaim> claim = shared->store->claim_checker(checker_wait);
    process::raise_open_file_limit();
    CheckSettings settings = command.check.settings;
    // A database that cannot be read stops the check before any probe.
    std::string geo_error;
    settings.geo = open_geoip_files(command.check.geoip_files, geo_error);
    if (!geo_error.empty())
        return failure("--geoip " + geo_error);
    settings.show_progress = !command.quiet && isatty(STDERR_FILENO);
    settings.verbose = command.check.verbose;
    settings.keep_results = false;
    // With a judge, this machine's own address is learned once before any round; a failure stops
    // before any probe.
    if (!settings.judge_url.empty()) {
        judge::OwnAddress own = judge::own_address(
            settings.judge_url, verify::probe_timeout_seconds(settings.timeout_ms));
        if (!own.error.empty())
            return failure("the judge " + settings.judge_url +
                           " cannot tell this machine's own address: " + own.error);
        settings.own_address = own.address;
    }
    const std::string owner = owner_name();
    auto stop = std::make_shared<LoopStop>();
    int last_code = exit_ok;
    std::chrono::milliseconds outage_pause = first_outage_pause;
    for (;;) {
        watch_loop_signals(stop);
        const pool::Seconds now = clock.now();
        std::optional<pool::Seconds> due;
        try {
            std::lock_guard lock(shared->mutex);
            // Retiring and finding the next due time happen under one lock against the same now.
            shared->store->retire(now, command.policy.retire_after);
            due = shared->store->next_due(now);
        } catch (const pool::StoreUnavailable& problem) {
            // Without --loop an unreachable store propagates to run_pool_command and exits 1.
            if (!command.loop)
                throw;
            failure(problem.what());
            if (wait_for_store(stop, outage_pause))
                return exit_ok;
            continue;
        }
        // No live rows, or none due yet: a single run reports it and returns the last round's
        // code, 0 when no round ran.
        if (!due || *due > now) {
            if (!command.loop) {
                if (!command.quiet)
                    std::cerr << "kestrova-cli pool check: no row is due"
                              << (!due ? std::string(" (the pool has no live rows)")
                                       : " (the next at " + time_text(*due) + ")")
                              << '\n';
                return last_code;
            }
            // Sleeps until the next due time but at most a minute, so rows added meanwhile are
            // found; with no live rows it sleeps the full minute, converted through clock.real for
            // a sped-up test clock.
            const pool::Seconds wait = !due ? longest_sleep : std::min(*due - now, longest_sleep);
            if (sleep_unless_stopped(stop, clock.real(wait)) != 0)
                return exit_ok;
            continue;
        }
        RoundResult round = check_round(command, settings, shared, owner, clock);
        if (round.abandoned)
            std::_Exit(round.code); // probes still run: no destructors under their feet
        // An unreachable store in a loop waits and retries without resetting the pause, so outages
        // back off.
        if (round.unavailable && command.loop) {
            if (wait_for_store(stop, outage_pause))
                return exit_ok;
            continue;
        }
        // A round that reached the store resets the outage pause to one second.
        outage_pause = first_outage_pause;
        last_code = round.code;
        if (round.stop || !command.loop)
            return round.code;
        // A signal that came while the round ran ends the loop after it.
        std::lock_guard lock(stop->mutex);
        if (stop->signal != 0)
            return exit_ok;
    }
}

// --- pool list --------------------------------------------------------------

/// The pool's own fields of a row: name and value (JSON text; "" for null).
std::vector<std::pair<std::string_view, std::string>> pool_fields(const pool::Row& row) {
    auto number = [](std::int64_t value) {
        // Negative values stand for missing ones and become empty, which JSON shows as null.
        return value < 0 ? std::string() : std::to_string(value);
    };
    auto time = [](pool::Seconds value) {
        // Times are quoted as JSON strings; unset ones stay empty.
        return value <= 0 ? std::string() : json_string(time_text(value));
    };
    std::string uptime;
    if (row.uptime >= 0) {
        char text[16];
        std::snprintf(text, sizeof text, "%.3f", row.uptime);
        uptime = text;
    }
    return {{"checks", std::to_string(row.checks)},
            {"successes", std::to_string(row.successes)},
            {"uptime", uptime},
            {"latency_median", number(row.latency_median)},
            {"latency_p95", number(row.latency_p95)},
            {"first_seen", time(row.first_seen)},
            {"last_checked", time(row.last_checked)},
            {"last_usable", time(row.last_usable)},
            {"next_due", row.retired ? std::string() : time(row.next_due)},
            {"retired", time(row.retired)}};
}

/// check's formatted row with the pool's fields after check's: more tsv
/// columns, more members of the JSON object.
std::string with_pool_fields(std::string item, OutputFormat format, const pool::Row& row) {
    // Plain text carries no extra fields, and an empty item stays empty.
    if (format == OutputFormat::txt || item.empty())
        return item;
    std::string more;
    for (const auto& [name, value] : pool_fields(row)) {
        if (format == OutputFormat::tsv) {
            // A time is a JSON string: tsv takes its text.
            const bool quoted = value.size() >= 2 && value.front() == '"';
            // tsv strips the quotes from a quoted value.
            more.append("\t").append(quoted ? value.substr(1, value.size() - 2) : value);
        } else {
            more.append(", \"").append(name).append("\": ").append(value.empty() ? "null" : value);
        }
    }
    // The fields go before the tsv line's newline or before the JSON object's closing brace;
    // without either they are appended at the end.
    const std::size_t at = format == OutputFormat::tsv ? item.rfind('\n') : item.rfind('}');
    item.insert(at == std::string::npos ? item.size() : at, more);
    return item;
}

std::string pool_tsv_header() {
    std::string header = tsv_header();
    // Drops the header's newline so the pool's names continue the same line; the default Row
    // supplies only the names.
    header.pop_back();
    for (const auto& [name, value] : pool_fields(pool::Row{}))
        header.append("\t").append(name);
    return header + '\n';
}

int list(const PoolCommand& command, const PoolClock& clock) {
    auto store = pool::open_store(command.db, false);
    std::string error;
    // Opened before any row is read, so an unwritable target fails before the store is walked.
    OutputFile output = OutputFile::open(command.output, error);
    if (!error.empty())
        return failure(error);
    PieceWriter writer(output);
    if (command.header)
        writer.add(pool_tsv_header());
    ResultFormatter formatter(command.format);
    pool::ListQuery query = command.query;
    query.now = clock.now();
    store->list(query, [&](const pool::Row& row) {
        writer.add(with_pool_fields(formatter.item(pool_result(row)), command.format, row));
        return true;
    });
    writer.add(formatter.closing());
    // Commits only after every piece was written, so a failed write leaves the old file whole.
    error = writer.finish();
    if (error.empty())
        error = output.commit();
    // A closed pipe is no failure: with SIGPIPE ignored, piping into a reader that quits early
    // still exits 0.
    if (!error.empty() && error != std::strerror(EPIPE))
        return failure("cannot write " + output.name() + ": " + error);
    return exit_ok;
}

// --- pool stats, pool remove ------------------------------------------------

int stats(const PoolCommand& command, const PoolClock& clock) {
    auto store = pool::open_store(command.db, false);
    const pool::Seconds now = clock.now();
    pool::Stats stats = store->stats(now);
    std::cout << "pool " << store->where() << '\n'
              << "rows " << stats.rows << " (live " << stats.live << ", retired " << stats.retired
              << ")\n"
              << "last outcome: usable " << stats.usable << ", unusable " << stats.unusable
              << ", untested " << stats.untested << ", never checked " << stats.never_checked
              << '\n'
              << "due now " << stats.due_now << ", leased " << stats.leased;
    // The next due time is shown only when it lies in the future.
    if (stats.next_due > now)
        std::cout << ", next due " << time_text(stats.next_due);
    std::cout << "\nprotocol:";
    if (stats.protocols.empty())
        std::cout << " none";
    for (std::size_t i = 0; i < stats.protocols.size(); ++i)
        std::cout << (i == 0 ? " " : ", ")
                  << (stats.protocols[i].first.empty() ? "(none yet)" : stats.protocols[i].first)
                  << ' ' << stats.protocols[i].second;
    std::cout << '\n';
    return exit_ok;
}

int remove(const PoolCommand& command) {
    std::vector<pool::Key> keys;
    for (const std::string& address : command.addresses)
        keys.push_back(pool::Key::of(address));
    if (!command.from_file.empty()) {
        InputBytes bytes = read_input(command.from_file);
        if (!bytes.error.empty())
            return failure(bytes.error);
        const ProxyList list = proxy_list_from_bytes(std::move(bytes.bytes));
        if (!list.problem.empty())
            return failure(command.from_file + ": " + list.problem);
        if (list.tally().invalid_lines > 0)
            std::cerr << "kestrova-cli pool remove: " << list.tally().invalid_lines_text()
                      << "; skipped\n";
        for (std::size_t i = 0; i < list.addresses.size(); ++i)
            keys.push_back(pool::Key::of(text::ansi_to_utf8(list.addresses[i])));
    }
    auto store = pool::open_store(command.db, false);
    // With no keys the store is not asked to remove anything; retired rows are removed separately.
    std::size_t removed = keys.empty() ? 0 : store->remove(keys);
    std::size_t retired = command.remove_retired ? store->remove_retired() : 0;
    if (!command.quiet) {
        std::cerr << "kestrova-cli pool remove: removed " << removed << " of " << keys.size()
                  << (keys.size() == 1 ? " address" : " addresses");
        if (command.remove_retired)
            std::cerr << " and " << retired << " retired " << (retired == 1 ? "row" : "rows");
        std::cerr << '\n';
    }
    return exit_ok;
}

} // namespace

int run_pool_command(std::span<const std::string> args) {
    PoolWords words = read_pool_words(args);
    if (!words.error.empty())
        return usage_error(words.error);
    if (words.help) {
        std::cout << pool_usage_text();
        return exit_ok;
    }
    // Set before any action, so list writing into a closed pipe gets EPIPE instead of ending the
    // process.
    ignore_broken_pipes();
    watch_interrupts();
    const PoolClock clock;
    try {
        switch (words.command.action) {
        case PoolAction::add:
            return add(words.command, clock);
        case PoolAction::check:
            return check(words.command, clock);
        case PoolAction::list:
            return list(words.command, clock);
        case PoolAction::stats:
            return stats(words.command, clock);
        case PoolAction::remove:
            return remove(words.command);
        }
    } catch (const pool::StoreError& error) {
        // A StoreError from any action, including StoreUnavailable rethrown by a check without
        // --loop, becomes exit code 1.
        return failure(error.what());
    }
    return exit_ok;
}

} // namespace kestrova::cli
