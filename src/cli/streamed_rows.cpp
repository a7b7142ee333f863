/*
 * Implements StreamedRows. Each piece of input from a ListReader is sorted into addresses, which
 * join the bounded deque ahead_, and invalid lines, which go to the events or are held until
 * start(). Row numbers count through the whole stream: ahead_ holds rows from first_ahead_ onward,
 * take() moves rows up to an index into out_, and report() removes a row from out_ and gives back
 * its line number. The reader thread waits on room_ while the window is full, and take() or
 * stopping wakes it.
 */
#include "cli/streamed_rows.h"

#include "cli/address_form.h"

#include <algorithm>

namespace kestrova::cli {

namespace {

/// Invalid lines held while no address has come yet.
constexpr std::size_t most_held_bytes = std::size_t{1} << 20;

// Prefixes the input's name unless the problem already names it, as "cannot read NAME: ..." does.
// An empty problem stays empty.
std::string problem_text(const ListReader& reader) {
    const std::string& problem = reader.problem();
    if (problem.empty() || problem.starts_with("cannot read "))
        return problem;
    return reader.name() + ": " + problem;
}

} // namespace

// The window is at least one row, so a read_ahead of 0 still lets reading progress.
StreamedRows::StreamedRows(std::unique_ptr<ListReader> reader, std::size_t read_ahead)
    : reader_(std::move(reader)), read_ahead_(std::max<std::size_t>(read_ahead, 1)) {}

StreamedRows::~StreamedRows() {
    stop();
}

// Stops at the first address in the window, at any step other than more, or once the held invalid
// lines pass 1 MiB.
void StreamedRows::read_first_address() {
    for (;;) {
        const ListReader::Step step = read_piece();
        std::lock_guard lock(mutex_);
        if (step != ListReader::Step::more || !ahead_.empty() || held_bytes_ > most_held_bytes)
            return;
    }
}

// One piece of the input: its invalid lines are handed over (or held), then
// its addresses join the window.
ListReader::Step StreamedRows::read_piece() {
    std::vector<Row> rows;
    std::vector<CheckResult> invalid;
    const ListReader::Step step = reader_->read([&](std::size_t number, std::string_view text) {
        const ListLine line = sort_list_line(text);
        tally_.count(line.kind, number);
        if (line.kind == ListLine::Kind::address)
            rows.push_back({std::string(line.text), number});
        else if (line.kind == ListLine::Kind::invalid)
            invalid.push_back(
                invalid_result(std::string(line.text), address_problem_name(line.problem), number));
    });
    // While events_ has no invalid handler, as before start(), the lines are held and their
    // address bytes counted toward the limit.
    for (CheckResult& result : invalid) {
        if (events_.invalid) {
            events_.invalid(result);
        } else {
            held_bytes_ += result.address.size();
            held_invalid_.push_back(std::move(result));
        }
    }
    // A problem ends the input just as its end does, and ended_ never goes back to false.
    const bool last = step == ListReader::Step::ended || step == ListReader::Step::problem;
    {
        std::lock_guard lock(mutex_);
        for (Row& row : rows)
            ahead_.push_back(std::move(row));
        ended_ = ended_ || last;
        if (step == ListReader::Step::problem)
            problem_ = problem_text(*reader_);
    }
    // arrived is called outside the lock, for new rows or for the end. A listener can therefore
    // call known() or take() without locking the mutex a second time.
    if (events_.arrived && (!rows.empty() || last))
        events_.arrived();
    return step;
}

// The held lines go out first, then one arrived call so the engine sees the rows read by
// read_first_address. No thread starts if the input has already ended.
void StreamedRows::start(RowEvents events) {
    events_ = std::move(events);
    for (const CheckResult& result : held_invalid_)
        events_.invalid(result);
    held_invalid_ = {};
    if (events_.arrived)
        events_.arrived();
    if (!input_ended())
        thread_ = std::thread([this] { read_ahead(); });
}

// The reader thread: a piece whenever the window has room.
void StreamedRows::read_ahead() {
    // The thread waits with the lock held only until there is room or a stop. The read itself runs
    // unlocked, so take() and report() are not blocked by a slow input.
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            room_.wait(lock, [&] { return stopping_ || ahead_.size() < read_ahead_; });
            if (stopping_)
                return;
        }
        if (read_piece() != ListReader::Step::more)
            return;
    }
}

// stopping_ is set under the lock before the notify, so a waiter cannot miss it. cancel()
// interrupts a read already under way.
void StreamedRows::stop_reading() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    room_.notify_all();
    reader_->cancel();
}

void StreamedRows::stop() {
    stop_reading();
    if (thread_.joinable())
        thread_.join();
}

// uncancel undoes stop_reading's cancel so the rest can be read. A cancelled step leaves ended_ as
// it was.
ListReader::Step StreamedRows::read_rest(const ListReader::LineFn& line) {
    reader_->uncancel();
    ListReader::Step step = ListReader::Step::more;
    while (step == ListReader::Step::more)
        step = reader_->read(line);
    std::lock_guard lock(mutex_);
    if (step == ListReader::Step::problem)
        problem_ = problem_text(*reader_);
    ended_ = ended_ || step != ListReader::Step::cancelled;
    return step;
}

// Rows read so far: all taken ones plus those waiting. A first_ahead_ of 40 with 10 rows ahead
// gives 50.
std::size_t StreamedRows::known() {
    std::lock_guard lock(mutex_);
    return first_ahead_ + ahead_.size();
}

bool StreamedRows::may_follow() {
    std::lock_guard lock(mutex_);
    return !ended_;
}

bool StreamedRows::input_ended() {
    std::lock_guard lock(mutex_);
    return ended_;
}

std::string StreamedRows::problem() {
    std::lock_guard lock(mutex_);
    return problem_;
}

// Taking is cumulative: every row up to `index` leaves the window. The reader thread is woken only
// when that opened room, and an index not read yet returns false.
bool StreamedRows::take(std::size_t index) {
    bool room = false;
    {
        std::lock_guard lock(mutex_);
        if (index >= first_ahead_ + ahead_.size())
            return false;
        take_through(index);
        room = ahead_.size() < read_ahead_;
    }
    if (room)
        room_.notify_one();
    return true;
}

// With first_ahead_ at 5 and row 7, rows 5, 6 and 7 move into out_. A row already taken moves
// nothing.
void StreamedRows::take_through(std::size_t row) {
    for (; first_ahead_ <= row && !ahead_.empty(); ++first_ahead_) {
        out_.emplace(first_ahead_, std::move(ahead_.front()));
        ahead_.pop_front();
    }
}

// A row is either still ahead or already out. One in neither place, because it was reported or not
// read yet, gives an empty address.
std::string StreamedRows::address_of(std::size_t row) {
    std::lock_guard lock(mutex_);
    if (row >= first_ahead_)
        return row - first_ahead_ < ahead_.size() ? ahead_[row - first_ahead_].address : "";
    auto found = out_.find(row);
    return found == out_.end() ? "" : found->second.address;
}

// Takes through `row` first, so a report finds a row even if it was never passed to take(). The
// line number comes back once; a second report of the same row gives nullopt.
std::optional<std::size_t> StreamedRows::report(std::size_t row) {
    std::lock_guard lock(mutex_);
    take_through(row);
    auto found = out_.find(row);
    if (found == out_.end())
        return std::nullopt;
    const std::size_t line = found->second.line;
    out_.erase(found);
    return line;
}

std::size_t StreamedRows::unchecked_count() {
    std::lock_guard lock(mutex_);
    // Rows not reported yet: those out plus those still in the window.
    return out_.size() + ahead_.size();
}

// Taken rows are listed in row order (the map keeps none), then the window in order, all under the
// lock. The callback must therefore not call back into this object.
void StreamedRows::for_each_unchecked(const std::function<void(std::string_view)>& address) {
    std::lock_guard lock(mutex_);
    std::vector<std::size_t> taken;
    taken.reserve(out_.size());
    for (const auto& [row, unused] : out_)
        taken.push_back(row);
    std::sort(taken.begin(), taken.end());
    for (std::size_t row : taken)
        address(out_.at(row).address);
    for (const Row& row : ahead_)
        address(row.address);
}

} // namespace kestrova::cli
