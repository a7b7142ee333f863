/*
 * Implements the window port in memory for tests. Every operation but version() takes one
 * recursive mutex. Rows live in a ProxyRows table, while captions, box texts, enabled flags and
 * progress bars sit in maps keyed by control name, so an unknown name reads as a default rather
 * than failing. Content changes other than status cells bump an atomic version counter. Message
 * boxes, questions and file-dialog requests are recorded in order, and answers are taken from
 * queues the test fills beforehand.
 */
#include "support/memory_window_port.h"

#include "port/control_names.h"
#include "text/codepage.h"
#include "text/text.h"

#include <algorithm>

namespace kestrova::test_support {

namespace controls = port::controls;

namespace {
// The maps use std::less<>, so a string_view key is looked up without building a std::string; a
// missing key yields the caller's default, such as an empty caption, enabled true or a Progress
// with maximum 100.
template <typename Map, typename Value>
Value find_or(const Map& map, std::string_view key, Value fallback) {
    auto it = map.find(key);
    return it == map.end() ? fallback : it->second;
}
} // namespace

std::unique_ptr<MemoryWindowPort> MemoryWindowPort::main_window() {
    auto port = std::make_unique<MemoryWindowPort>();
    using text::gbk;
    port->captions_ = {
        {std::string(controls::proxy_frame), gbk("代理(0)")},
        {std::string(controls::harvest_button), gbk("截取代理")},
        {std::string(controls::add_button), gbk("添加到列表")},
        {std::string(controls::import_button), gbk("导入代理")},
        {std::string(controls::export_button), gbk("导出代理")},
        {std::string(controls::dedup_button), gbk("删除重复")},
        {std::string(controls::clear_button), gbk("清空代理")},
        {std::string(controls::timeout_frame), gbk("设置超时时间")},
        {std::string(controls::threads_frame), gbk("验证线程数量")},
        {std::string(controls::start_button), gbk("开始验证")},
        {std::string(controls::pause_button), gbk("暂停验证")},
    };
    port->boxes_ = {
        {std::string(controls::proxy_input), ""},
        {std::string(controls::timeout_box), "2000"},
        {std::string(controls::threads_box), "30"},
        {std::string(controls::activity_log), ""},
    };
    return port;
}

std::size_t MemoryWindowPort::row_count() {
    std::lock_guard lock(mutex_);
    return rows_.size();
}

std::size_t MemoryWindowPort::append_row() {
    std::lock_guard lock(mutex_);
    return rows_.append();
}

// version_ moves only when rows_.write reports true and the column is not the status column, so
// status updates alone never change version().
void MemoryWindowPort::write_cell(std::size_t row, int column, std::string_view text) {
    std::lock_guard lock(mutex_);
    if (rows_.write(row, column, text) && column != port::column::status)
        ++version_;
}

std::string MemoryWindowPort::read_cell(std::size_t row, int column) {
    std::lock_guard lock(mutex_);
    return rows_.read(row, column);
}

void MemoryWindowPort::remove_row(std::size_t row) {
    std::lock_guard lock(mutex_);
    if (rows_.remove(row))
        ++version_;
}

void MemoryWindowPort::remove_all_rows() {
    std::lock_guard lock(mutex_);
    rows_.clear();
    ++version_;
}

std::optional<RowId> MemoryWindowPort::row_id(std::size_t row) {
    std::lock_guard lock(mutex_);
    return rows_.id_of(row);
}

std::optional<std::string> MemoryWindowPort::read_cell_of(RowId id, int column) {
    std::lock_guard lock(mutex_);
    std::optional<std::size_t> row = rows_.index_of(id);
    if (!row)
        return std::nullopt;
    return rows_.read(*row, column);
}

// An unknown id or a refused write returns false with version_ unchanged; resolving the id and
// writing happen under one lock, so no removal can come between them.
bool MemoryWindowPort::write_cell_of(RowId id, int column, std::string_view text) {
    std::lock_guard lock(mutex_);
    std::optional<std::size_t> row = rows_.index_of(id);
    if (!row || !rows_.write(*row, column, text))
        return false;
    if (column != port::column::status)
        ++version_;
    return true;
}

// The bounds check comes first, so read is reached only for an existing row; the row goes only if
// its cell still equals text exactly, checked and removed under one lock.
bool MemoryWindowPort::remove_row_if(std::size_t row, int column, std::string_view text) {
    std::lock_guard lock(mutex_);
    if (row >= rows_.size() || rows_.read(row, column) != text || !rows_.remove(row))
        return false;
    ++version_;
    return true;
}

std::string MemoryWindowPort::caption(std::string_view control) {
    std::lock_guard lock(mutex_);
    return find_or(captions_, control, std::string());
}

void MemoryWindowPort::set_caption(std::string_view control, std::string_view text) {
    std::lock_guard lock(mutex_);
    captions_.insert_or_assign(std::string(control), std::string(text));
}

std::string MemoryWindowPort::box_text(std::string_view control) {
    std::lock_guard lock(mutex_);
    return find_or(boxes_, control, std::string());
}

// Creates the box if needed and always bumps version_, even when the text is unchanged;
// set_caption and set_enabled never bump it.
void MemoryWindowPort::set_box_text(std::string_view control, std::string_view text) {
    std::lock_guard lock(mutex_);
    boxes_.insert_or_assign(std::string(control), std::string(text));
    ++version_;
}

void MemoryWindowPort::append_to_box(std::string_view control, std::string_view text) {
    std::lock_guard lock(mutex_);
    auto it = boxes_.find(control);
    if (it == boxes_.end())
        it = boxes_.emplace(std::string(control), std::string()).first;
    it->second.append(text);
    ++version_;
}

namespace {
// Where the first `lines` lines of `text` end, their CR LF included.
std::size_t end_of_lines(std::string_view text, std::size_t lines, std::size_t& found) {
    std::size_t end = 0;
    // Each pass consumes one line, up to and past the next CR LF or to the end when none is left.
    // Example: "a\r\nb" ends at 3 then 4, so found is 2; "a\r\n" gives 1, and empty text gives 0.
    for (found = 0; found < lines && end < text.size(); ++found) {
        std::size_t separator = text::find(text, "\r\n", end);
        end = separator == std::string_view::npos ? text.size() : separator + 2;
    }
    return end;
}
} // namespace

std::size_t MemoryWindowPort::box_line_count(std::string_view control) {
    std::lock_guard lock(mutex_);
    auto box = boxes_.find(control);
    std::size_t lines = 0;
    if (box != boxes_.end())
        end_of_lines(box->second, std::string_view::npos, lines);
    return lines;
}

std::string MemoryWindowPort::take_box_lines(std::string_view control, std::size_t lines) {
    std::lock_guard lock(mutex_);
    auto box = boxes_.find(control);
    if (box == boxes_.end())
        return {};
    std::size_t found = 0;
    const std::size_t end = end_of_lines(box->second, lines, found);
    std::string taken = box->second.substr(0, end);
    box->second.erase(0, end);
    return taken;
}

bool MemoryWindowPort::is_enabled(std::string_view control) {
    std::lock_guard lock(mutex_);
    return find_or(enabled_, control, true);
}

void MemoryWindowPort::set_enabled(std::string_view control, bool enabled) {
    std::lock_guard lock(mutex_);
    enabled_.insert_or_assign(std::string(control), enabled);
}

// The progress bar keeps its position inside 0..maximum, as the window's does.
void MemoryWindowPort::set_progress_maximum(std::string_view bar, int maximum) {
    std::lock_guard lock(mutex_);
    Progress& progress = progress_[std::string(bar)];
    // operator[] creates an unknown bar with defaults first; a negative maximum becomes 0, and the
    // position is pulled down, so a bar at 80 given maximum 50 ends at 50.
    progress.maximum = std::max(maximum, 0);
    progress.position = std::min(progress.position, progress.maximum);
}

int MemoryWindowPort::progress_maximum(std::string_view bar) {
    std::lock_guard lock(mutex_);
    return find_or(progress_, bar, Progress{}).maximum;
}

int MemoryWindowPort::progress_position(std::string_view bar) {
    std::lock_guard lock(mutex_);
    return find_or(progress_, bar, Progress{}).position;
}

void MemoryWindowPort::set_progress_position(std::string_view bar, int position) {
    std::lock_guard lock(mutex_);
    Progress& progress = progress_[std::string(bar)];
    // maximum is never negative (clamped on set, 100 by default), so clamp's lower bound never
    // exceeds its upper.
    progress.position = std::clamp(position, 0, progress.maximum);
}

void MemoryWindowPort::step_progress(std::string_view bar, int delta) {
    std::lock_guard lock(mutex_);
    Progress& progress = progress_[std::string(bar)];
    // The sum is taken in long long so a large delta cannot overflow int before clamping; position
    // 90, delta 20 and maximum 100 give 110, clamped to 100.
    long long next = static_cast<long long>(progress.position) + delta;
    progress.position = static_cast<int>(std::clamp<long long>(next, 0, progress.maximum));
}

bool MemoryWindowPort::run_if(const std::function<bool()>& wanted,
                              const std::function<void(WindowPort&)>& steps) {
    // The lock spans both the test and the steps, so no other thread changes the window in
    // between; the recursive mutex lets steps call back into the port.
    std::lock_guard lock(mutex_);
    if (!wanted())
        return false;
    steps(*this);
    return true;
}

std::uint64_t MemoryWindowPort::version() {
    return version_.load();
}

void MemoryWindowPort::post(std::function<void(WindowPort&)> steps) {
    std::lock_guard lock(mutex_);
    steps(*this);
}

void MemoryWindowPort::let_messages_through() {
    // The hook is copied under the lock and run after release, so other threads can use the port
    // meanwhile, and a hook calling set_message_hook replaces the stored function without
    // destroying the running copy.
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        ++messages_let_through_;
        hook = message_hook_;
    }
    if (hook)
        hook();
}

void MemoryWindowPort::message_box(std::string_view text) {
    std::lock_guard lock(mutex_);
    message_boxes_.emplace_back(text);
}

bool MemoryWindowPort::ask_yes_no(std::string_view text) {
    std::lock_guard lock(mutex_);
    questions_.emplace_back(text);
    if (answers_.empty())
        return false;
    bool yes = answers_.front();
    answers_.pop_front();
    return yes;
}

std::optional<std::string> MemoryWindowPort::ask_open_file(const FileDialogRequest& request) {
    return answer_file_dialog(request);
}

std::optional<std::string> MemoryWindowPort::ask_save_file(const FileDialogRequest& request) {
    return answer_file_dialog(request);
}

// Open and save dialogs share one request list and one answer queue, served in call order; a
// queued nullopt and an empty queue both mean cancel.
std::optional<std::string> MemoryWindowPort::answer_file_dialog(const FileDialogRequest& request) {
    std::lock_guard lock(mutex_);
    file_requests_.push_back(request);
    if (file_choices_.empty())
        return std::nullopt;
    std::optional<std::string> choice = std::move(file_choices_.front());
    file_choices_.pop_front();
    return choice;
}

void MemoryWindowPort::set_message_hook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    message_hook_ = std::move(hook);
}

std::size_t MemoryWindowPort::messages_let_through() {
    std::lock_guard lock(mutex_);
    return messages_let_through_;
}

std::vector<std::string> MemoryWindowPort::message_boxes() {
    std::lock_guard lock(mutex_);
    return message_boxes_;
}

std::vector<std::string> MemoryWindowPort::questions() {
    std::lock_guard lock(mutex_);
    return questions_;
}

void MemoryWindowPort::queue_answer(bool yes) {
    std::lock_guard lock(mutex_);
    answers_.push_back(yes);
}

void MemoryWindowPort::queue_file_choice(std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    file_choices_.push_back(std::move(path));
}

std::vector<FileDialogRequest> MemoryWindowPort::file_requests() {
    std::lock_guard lock(mutex_);
    return file_requests_;
}

} // namespace kestrova::test_support
