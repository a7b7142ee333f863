/*
 * Marks each ListRows row once as reported, gives its input line from the line numbers, and counts
 * or walks the unreported rows in input order.
 */
#include "cli/check_rows.h"

#include <algorithm>

namespace kestrova::cli {

std::optional<std::size_t> ListRows::report(std::size_t row) {
    // An out-of-range row and a row already reported both give nothing, so a second report of one
    // row is dropped.
    if (row >= reported_.size() || reported_[row])
        return std::nullopt;
    reported_[row] = true;
    return lines_.line_of(row);
}

std::size_t ListRows::unchecked_count() {
    return static_cast<std::size_t>(std::count(reported_.begin(), reported_.end(), false));
}

void ListRows::for_each_unchecked(const std::function<void(std::string_view)>& address) {
    for (std::size_t row = 0; row < reported_.size(); ++row)
        if (!reported_[row])
            address(addresses_[row]);
}

} // namespace kestrova::cli
