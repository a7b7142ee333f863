// The rows of a check as its run sees them: the addresses the engine
// launches, which of them have a result, and those never checked. A row is
// an address's index among the list's addresses, in input order. Two kinds:
// the whole list read before the run (ListRows), and a list read while the
// run goes (StreamedRows, streamed_rows.h).
#pragma once

#include "cli/check_results.h"
#include "cli/input_list.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::cli {

/// What rows read during a run tell the run.
struct RowEvents {
    /// More rows are known, or none will follow (any thread).
    std::function<void()> arrived;
    /// An input line that is no address, as it is met (one thread at a time).
    std::function<void(const CheckResult&)> invalid;
};

class CheckRows {
public:
    virtual ~CheckRows() = default;

    /// Addresses known so far; with may_follow(), more may come.
    virtual std::size_t known() = 0;
    virtual bool may_follow() = 0;
    /// The engine asks for row `index` to launch it: every row before it has
    /// been launched. Whether the row is known.
    virtual bool take(std::size_t index) = 0;
    /// The address of a row that has no result yet ("" for any other).
    virtual std::string address_of(std::size_t row) = 0;
    /// Marks `row` as having its result: its 1-based input line, or nothing
    /// when it had a result already.
    virtual std::optional<std::size_t> report(std::size_t row) = 0;
    /// Rows without a result.
    virtual std::size_t unchecked_count() = 0;
    /// Their addresses (code page 936) in input order.
    virtual void for_each_unchecked(const std::function<void(std::string_view)>& address) = 0;

    /// Rows read while the run goes start coming in; `events` say so.
    virtual void start(RowEvents) {}
    /// Reads nothing more from now on, without waiting. Any thread.
    virtual void stop_reading() {}
    /// Stops reading and waits until nothing reads.
    virtual void stop() {}
};

/// The rows of a list read whole before the run. Reading is thread-safe;
/// report() and the unchecked rows are for one thread at a time (the run
/// serialises them).
class ListRows final : public CheckRows {
public:
    /// Both must outlive the rows.
    ListRows(const AddressTable& addresses, const LineNumbers& lines)
        : addresses_(addresses), lines_(lines), reported_(addresses.size()) {}

    std::size_t known() override { return addresses_.size(); }
    bool may_follow() override { return false; }
    bool take(std::size_t index) override { return index < addresses_.size(); }
    std::string address_of(std::size_t row) override { return std::string(addresses_[row]); }
    std::optional<std::size_t> report(std::size_t row) override;
    std::size_t unchecked_count() override;
    void for_each_unchecked(const std::function<void(std::string_view)>& address) override;

    std::size_t size() const { return reported_.size(); }
    bool reported(std::size_t row) const { return reported_[row]; }

private:
    const AddressTable& addresses_;
    const LineNumbers& lines_;
    std::vector<bool> reported_;
};

} // namespace kestrova::cli
