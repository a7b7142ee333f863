/*
 * Leases due pool rows from a shared store on a background thread and hands them out by index,
 * keeping a window of rows leased ahead of those launched. take claims a leased index, report
 * marks that row's check done, and take_row then moves the row out; rows never reported are the
 * unchecked ones. All state is guarded by mutex_, and store calls also hold the shared store's
 * mutex.
 */
#include "cli/pool_rows.h"

#include "text/codepage.h"

#include <cstdlib>

namespace kestrova::cli {

PoolRows::PoolRows(std::shared_ptr<SharedStore> store, std::string owner, std::size_t read_ahead,
                   pool::Seconds lease_for, std::function<pool::Seconds()> now)
    : store_(std::move(store)), owner_(std::move(owner)), read_ahead_(read_ahead),
      lease_for_(lease_for), now_(std::move(now)) {}

PoolRows::~PoolRows() {
    stop();
}

std::size_t PoolRows::known() {
    std::lock_guard lock(mutex_);
    return leased_;
}

bool PoolRows::may_follow() {
    std::lock_guard lock(mutex_);
    return !ended_;
}

// Taking index 49 raises launched_ to 50, which may shrink the unlaunched part of the window to
// half and wake the leasing thread. An earlier index never lowers launched_.
bool PoolRows::take(std::size_t index) {
    std::lock_guard lock(mutex_);
    if (index >= leased_)
        return false;
    if (index + 1 > launched_) {
        launched_ = index + 1;
        room_.notify_all();
    }
    return true;
}

std::string PoolRows::address_of(std::size_t row) {
    std::lock_guard lock(mutex_);
    auto found = rows_.find(row);
    return found == rows_.end() || found->second.reported ? std::string() : found->second.address;
}

// Only the first report of a known row succeeds, so each result is counted once.
std::optional<std::size_t> PoolRows::report(std::size_t row) {
    std::lock_guard lock(mutex_);
    auto found = rows_.find(row);
    if (found == rows_.end() || found->second.reported)
        return std::nullopt;
    found->second.reported = true;
    return 0; // a pool row has no input line
}

std::size_t PoolRows::unchecked_count() {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [index, entry] : rows_)
        count += entry.reported ? 0 : 1;
    return count;
}

void PoolRows::for_each_unchecked(const std::function<void(std::string_view)>& address) {
    std::lock_guard lock(mutex_);
    for (const auto& [index, entry] : rows_)
        if (!entry.reported)
            address(entry.address);
}

// events_ is set before the thread starts so the thread sees it. Call this once: assigning to a
// joinable std::thread terminates the program.
void PoolRows::start(RowEvents events) {
    events_ = std::move(events);
    thread_ = std::thread([this] { lease_ahead(); });
}

void PoolRows::stop_reading() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    room_.notify_all();
}

void PoolRows::stop() {
    stop_reading();
    if (thread_.joinable())
        thread_.join();
}

// Only a reported row can be taken. Erasing it means it is neither counted nor listed as unchecked
// later, and a second call gives nothing.
std::optional<pool::Row> PoolRows::take_row(std::size_t row) {
    std::lock_guard lock(mutex_);
    auto found = rows_.find(row);
    if (found == rows_.end() || !found->second.reported)
        return std::nullopt;
    pool::Row taken = std::move(found->second.row);
    rows_.erase(found);
    return taken;
}

std::vector<std::int64_t> PoolRows::unreported_ids() {
    std::lock_guard lock(mutex_);
    std::vector<std::int64_t> ids;
    for (const auto& [index, entry] : rows_)
        if (!entry.reported)
            ids.push_back(entry.row.id);
    return ids;
}

std::string PoolRows::problem() {
    std::lock_guard lock(mutex_);
    return problem_;
}

bool PoolRows::store_unavailable() {
    std::lock_guard lock(mutex_);
    return unavailable_;
}

// With read_ahead_ 100, it first asks for 100 rows, then waits until 50 are launched and asks for
// 100 − 50 = 50. A failed lease counts as an empty one: leasing ends with the message kept in
// problem_. stopping_ is seen only between leases.
void PoolRows::lease_ahead() {
    for (;;) {
        std::size_t wanted = 0;
        {
            std::unique_lock lock(mutex_);
            // Lease again once half the window has been launched.
            room_.wait(lock,
                       [this] { return stopping_ || leased_ - launched_ <= read_ahead_ / 2; });
            if (stopping_)
                break;
            wanted = read_ahead_ - (leased_ - launched_);
        }
        std::vector<pool::Row> rows;
        std::string problem;
        bool unavailable = false;
        try {
            std::lock_guard lock(store_->mutex);
            rows = store_->store->lease(owner_, wanted, now_(), lease_for_);
        } catch (const pool::StoreError& error) {
            problem = error.what();
            unavailable = dynamic_cast<const pool::StoreUnavailable*>(&error) != nullptr;
        }
        const bool last = rows.empty();
        {
            std::lock_guard lock(mutex_);
            for (pool::Row& row : rows) {
                std::string address = text::utf8_to_ansi(row.key.proxy());
                rows_.emplace(leased_++, Entry{std::move(row), std::move(address), false});
            }
            if (last) {
                ended_ = true;
                problem_ = problem;
                unavailable_ = unavailable;
            }
        }
        // arrived runs outside mutex_, after every batch including the empty last one.
        if (events_.arrived)
            events_.arrived();
        if (last)
            return;
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
}

// An ASN of 0 is stored as an empty string, and exit_differs as 1, 0 or -1 for unknown;
// pool_result reverses both.
pool::Observation pool_observation(const CheckResult& result) {
    pool::Observation seen;
    seen.outcome = result.outcome == ProbeOutcome::usable ? pool::Observation::Outcome::usable
                   : result.outcome == ProbeOutcome::untested
                       ? pool::Observation::Outcome::untested
                       : pool::Observation::Outcome::unusable;
    seen.milliseconds = result.milliseconds;
    seen.protocol = result.protocol;
    seen.anonymity = result.anonymity;
    seen.exit_address = text::ansi_to_utf8(result.exit_address);
    seen.reason = result.reason;
    seen.integrity = result.integrity;
    seen.tls = result.tls;
    seen.country = result.country;
    seen.asn = result.asn == 0 ? std::string() : std::to_string(result.asn);
    seen.as_org = result.as_org;
    seen.exit_differs = result.exit_differs ? (*result.exit_differs ? 1 : 0) : -1;
    return seen;
}

// Any outcome other than usable or unusable, including none yet, reads as untested. A negative
// stored time becomes 0, and strtoul reads an empty ASN as 0.
CheckResult pool_result(const pool::Row& row) {
    CheckResult result;
    result.address = text::utf8_to_ansi(row.key.proxy());
    result.outcome = row.outcome == "usable"     ? ProbeOutcome::usable
                     : row.outcome == "unusable" ? ProbeOutcome::unusable
                                                 : ProbeOutcome::untested;
    result.milliseconds = std::max<std::int64_t>(row.milliseconds, 0);
    result.protocol = row.protocol;
    result.anonymity = row.anonymity;
    result.exit_address = text::utf8_to_ansi(row.exit_address);
    result.reason = row.outcome.empty() ? "not-checked-yet" : row.reason;
    result.integrity = row.integrity;
    result.tls = row.tls;
    result.country = row.country;
    result.asn = static_cast<std::uint32_t>(std::strtoul(row.asn.c_str(), nullptr, 10));
    result.as_org = row.as_org;
    if (row.exit_differs >= 0)
        result.exit_differs = row.exit_differs == 1;
    return result;
}

} // namespace kestrova::cli
