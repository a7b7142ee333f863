// The rows of a `pool check` run as the engine sees them: leased from the
// store a window ahead of the launches by a thread of their own (as
// StreamedRows reads a list), each row kept with its history until its
// result is recorded. The run ends when no row is due any more.
#pragma once

#include "cli/check_rows.h"
#include "pool/store.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace kestrova::cli {

/// A store shared by the threads of a run: one at a time.
struct SharedStore {
    std::unique_ptr<pool::Store> store;
    std::mutex mutex;
};

class PoolRows final : public CheckRows {
public:
    /// Keeps up to `read_ahead` rows leased and not yet launched, each
    /// leased for `lease_for` seconds to `owner`.
    PoolRows(std::shared_ptr<SharedStore> store, std::string owner, std::size_t read_ahead,
             pool::Seconds lease_for, std::function<pool::Seconds()> now);
    ~PoolRows() override;

    std::size_t known() override;
    bool may_follow() override;
    bool take(std::size_t index) override;
    std::string address_of(std::size_t row) override;
    std::optional<std::size_t> report(std::size_t row) override;
    std::size_t unchecked_count() override;
    void for_each_unchecked(const std::function<void(std::string_view)>& address) override;
    void start(RowEvents events) override;
    void stop_reading() override;
    void stop() override;

    /// The pool row of engine row `row`, once reported; it leaves the rows.
    std::optional<pool::Row> take_row(std::size_t row);
    /// The store's ids of the rows leased and never reported (to give back).
    std::vector<std::int64_t> unreported_ids();
    /// Why leasing stopped early ("" when it did not).
    std::string problem();
    /// Whether it stopped because the store could not be reached.
    bool store_unavailable();

private:
    struct Entry {
        pool::Row row;
        std::string address; ///< code page 936, as the engine takes it
        bool reported = false;
    };
    void lease_ahead();

    std::shared_ptr<SharedStore> store_;
    const std::string owner_;
    const std::size_t read_ahead_;
    const pool::Seconds lease_for_;
    const std::function<pool::Seconds()> now_;
    RowEvents events_;
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable room_;
    std::unordered_map<std::size_t, Entry> rows_; ///< leased, not yet taken by the writer
    std::size_t leased_ = 0;                      ///< engine rows so far
    std::size_t launched_ = 0;
    bool ended_ = false;
    bool stopping_ = false;
    std::string problem_;
    bool unavailable_ = false;
};

/// What a check found, as the pool records it (texts in UTF-8).
pool::Observation pool_observation(const CheckResult& result);
/// A pool row as check's formats write it: its last check, with the last
/// known values; a row never checked is "untested", reason "not-checked-yet".
CheckResult pool_result(const pool::Row& row);

} // namespace kestrova::cli
