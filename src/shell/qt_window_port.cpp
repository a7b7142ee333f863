/*
 * Implements the window port over the widgets of one window, for callers on any thread. Reads,
 * dialogs and calls that return a result go through with_window, which runs its work through
 * UiThreadBridge::call and waits for the result. Writes go through apply, which runs them at once
 * on the UI thread and otherwise posts a copy of their arguments. Both do nothing once the window
 * is destroyed or detach has run. version_ counts changes to the window's state: edits to line
 * boxes, row removals, writes to any column other than status, destruction and detach. control
 * caches widgets by name behind QPointer.
 */
#include "shell/qt_window_port.h"

#include "shell/core_texts.h"
#include "shell/log_view.h"
#include "shell/qt_text.h"
#include "shell/thread_bridge.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QTextBlock>
#include <algorithm>
#include <climits>
#include <malloc.h>
#include <tuple>
#include <type_traits>

namespace kestrova::shell {

namespace {
// The bar's logical range; the widget shows an empty bar for a maximum of 0
// (Qt would show a busy indicator) and keeps the position inside the range.
const char* const maximum_property = "kestrova_maximum";
const char* const position_property = "kestrova_position";

// Reads the logical value stored on the bar, or the fallback when it was never stored.
int logical(const QProgressBar* bar, const char* property, int fallback) {
    QVariant value = bar->property(property);
    return value.isValid() ? value.toInt() : fallback;
}

// Stores the logical range and sets the widget's range to at least 0..1. A maximum of 0 with
// position 5 therefore clamps the position to 0 and shows an empty bar, not a busy one.
void show_progress(QProgressBar* bar, int maximum, int position) {
    position = std::clamp(position, 0, maximum);
    bar->setProperty(maximum_property, maximum);
    bar->setProperty(position_property, position);
    bar->setRange(0, std::max(maximum, 1));
    bar->setValue(position);
}

// chosen tells a cancelled dialog apart from an empty path. The path is turned into bytes with
// QFile::encodeName, the local file-name encoding.
std::string path_text(const std::optional<QString>& path, bool& chosen) {
    chosen = path.has_value();
    if (!path)
        return {};
    QByteArray local = QFile::encodeName(*path);
    return std::string(local.constData(), static_cast<std::size_t>(local.size()));
}

// Text arguments are copied into their own std::string for posted work, so the work does not point
// into the caller's buffer once the caller has returned. Other arguments are copied as they are.
template <typename T> auto queued_copy(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>)
        return std::string(std::string_view(value));
    else
        return value;
}

// Counts the text bytes an argument carries, for the total passed to the bridge's post.
template <typename T> std::size_t text_bytes(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>)
        return std::string_view(value).size();
    else
        return 0;
}

// Moving the caret to the end clears any selection, so the text is added after the box's content
// and replaces nothing.
void append_at_end(QPlainTextEdit* box, const QString& text) {
    QTextCursor cursor = box->textCursor();
    cursor.movePosition(QTextCursor::End);
    box->setTextCursor(cursor);
    box->insertPlainText(text);
    box->ensureCursorVisible();
}
// The box's caret and view go to its end while its head is taken. Qt's
// plain-text layout walks every line of the document whenever the line it
// holds as the widest is laid out again narrower, and taking the lines in
// view or under the caret puts new lines there to lay out: with a million
// lines in the box, a quarter of a second at a time. Lines away from both
// are never laid out again.
void look_past(QPlainTextEdit& box, const QTextBlock& first_kept) {
    // When every line is taken there is no kept block, so INT_MAX puts any caret or anchor inside
    // the head.
    const int kept_from = first_kept.isValid() ? first_kept.position() : INT_MAX;
    if (box.textCursor().position() < kept_from || box.textCursor().anchor() < kept_from)
        box.moveCursor(QTextCursor::End);
    QScrollBar& bar = *box.verticalScrollBar();
    // Compares the bar's value with the first kept line's number; a view that starts inside the
    // head, or nothing kept at all, jumps to the bottom.
    if (!first_kept.isValid() || bar.value() < first_kept.firstLineNumber())
        bar.setValue(bar.maximum());
}

std::string take_head(QPlainTextEdit& box, std::size_t lines) {
    QTextDocument& document = *box.document();
    const QTextBlock first_kept =
        document.findBlockByNumber(static_cast<int>(std::min<std::size_t>(lines, INT_MAX)));
    look_past(box, first_kept);
    QTextCursor cursor(&document);
    // Inside an edit block a cursor does not lay out the line it lands on.
    cursor.beginEditBlock();
    if (first_kept.isValid())
        cursor.setPosition(first_kept.position(), QTextCursor::KeepAnchor);
    else
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    std::string head = from_qt_lines(cursor.selectedText());
    cursor.removeSelectedText();
    cursor.endEditBlock();
    // What the program took is not the user's to undo, nor kept for it.
    // (Turning undo off for the removal instead would let the document
    // compact its whole text after every other slice: seconds in all.)
    document.clearUndoRedoStacks();
    // An emptied document is cleared completely, and malloc_trim(0) hands free heap memory back to
    // the system.
    if (document.isEmpty()) {
        document.clear();
        // A box that held a million lines leaves hundreds of megabytes
        // free but resident, scattered between the rows made from it.
        malloc_trim(0);
    }
    return head;
}
} // namespace

int bar_maximum(const QProgressBar* bar) {
    return logical(bar, maximum_property, bar->maximum());
}

int bar_position(const QProgressBar* bar) {
    return logical(bar, position_property, std::max(bar->value(), 0));
}

// The bridge singleton is created here, before any worker thread calls the port. The bump lambda
// holds its own copy of version_. Each line box's textChanged bumps it, and the box is the
// context, so the connection ends with the box. With a null window nothing is connected, and every
// call returns its fallback.
QtWindowPort::QtWindowPort(QWidget* window, ProxyTableModel* rows)
    : window_(window), rows_(rows), dialogs_(std::make_shared<QtDialogs>()) {
    UiThreadBridge::instance();
    auto bump = [version = version_] { ++*version; };
    if (!window)
        return;
    QObject::connect(window, &QObject::destroyed, bump);
    for (QLineEdit* box : window->findChildren<QLineEdit*>())
        QObject::connect(box, &QLineEdit::textChanged, box, bump);
}

// Replaced on the UI thread; once the window is gone or detached the call does nothing.
void QtWindowPort::set_dialogs(std::shared_ptr<UserDialogs> dialogs) {
    with_window([&] { dialogs_ = std::move(dialogs); });
}

// The window is checked on the UI thread at the moment the work runs; otherwise fallback is
// returned.
template <typename Result, typename Fn>
Result QtWindowPort::with_window(Result fallback, Fn&& work) {
    return UiThreadBridge::instance().call([&]() -> Result {
        if (!window_ || detached_)
            return fallback;
        return work();
    });
}

template <typename Fn> void QtWindowPort::with_window(Fn&& work) {
    UiThreadBridge::instance().call([&] {
        if (window_ && !detached_)
            work();
    });
}

// Off the UI thread, the posted work keeps the port alive through shared_from_this and checks the
// window only when it runs, so a window closed in between drops it. For set_caption("ab", "xyz")
// the bytes passed to post are 2 + 3 = 5.
template <typename Fn, typename... Args> void QtWindowPort::apply(Fn work, const Args&... args) {
    UiThreadBridge& bridge = UiThreadBridge::instance();
    if (bridge.on_ui_thread()) {
        if (window_ && !detached_)
            work(*this, args...);
        return;
    }
    const std::size_t bytes = (std::size_t{0} + ... + text_bytes(args));
    bridge.post(
        [self = shared_from_this(), work, copies = std::make_tuple(queued_copy(args)...)] {
            if (self->window_ && !self->detached_)
                std::apply([&](const auto&... values) { work(*self, values...); }, copies);
        },
        bytes);
}

// Bumping the version lets anyone comparing versions see that the window is gone.
void QtWindowPort::detach() {
    with_window([&] {
        detached_ = true;
        ++*version_;
    });
}

std::uint64_t QtWindowPort::version() {
    return version_->load();
}

// A cached entry whose widget was destroyed reads as null, and the name is searched for again. The
// window answers to its own name. Names that are not found are not cached, so each lookup repeats
// the search.
QWidget* QtWindowPort::control(std::string_view name) {
    auto known = controls_.find(name);
    if (known != controls_.end() && known->second)
        return known->second;
    QString object_name = qs(name);
    QWidget* widget = window_->objectName() == object_name
                          ? window_.data()
                          : window_->findChild<QWidget*>(object_name);
    if (widget)
        controls_.insert_or_assign(std::string(name), QPointer<QWidget>(widget));
    return widget;
}

std::size_t QtWindowPort::row_count() {
    return with_window(std::size_t{0}, [&] { return rows_ ? rows_->rows().size() : 0; });
}

std::size_t QtWindowPort::append_row() {
    return with_window(std::size_t{0}, [&] { return rows_ ? rows_->append_row() : 0; });
}

// A write to the status column leaves the version as it is; a write to any other column bumps it.
void QtWindowPort::write_cell(std::size_t row, int column, std::string_view text) {
    apply(
        [](QtWindowPort& port, std::size_t row, int column, std::string_view text) {
            if (!port.rows_)
                return;
            port.rows_->write_cell(row, column, text);
            if (column != port::column::status)
                ++*port.version_;
        },
        row, column, text);
}

std::string QtWindowPort::read_cell(std::size_t row, int column) {
    return with_window(std::string(),
                       [&] { return rows_ ? rows_->rows().read(row, column) : std::string(); });
}

// A row index that is out of range is ignored, since by the time posted work runs the row may
// already be gone.
void QtWindowPort::remove_row(std::size_t row) {
    apply(
        [](QtWindowPort& port, std::size_t row) {
            if (port.rows_ && row < port.rows_->rows().size()) {
                port.rows_->remove_row(row);
                ++*port.version_;
            }
        },
        row);
}

void QtWindowPort::remove_all_rows() {
    apply([](QtWindowPort& port) {
        if (port.rows_) {
            port.rows_->remove_all_rows();
            ++*port.version_;
        }
    });
}

std::optional<port::RowId> QtWindowPort::row_id(std::size_t row) {
    return with_window(std::optional<port::RowId>(), [&] {
        return rows_ ? rows_->rows().id_of(row) : std::optional<port::RowId>();
    });
}

std::optional<std::string> QtWindowPort::read_cell_of(port::RowId id, int column) {
    return with_window(std::optional<std::string>(), [&]() -> std::optional<std::string> {
        std::optional<std::size_t> row = rows_ ? rows_->rows().index_of(id) : std::nullopt;
        if (!row)
            return std::nullopt;
        return rows_->rows().read(*row, column);
    });
}

bool QtWindowPort::write_cell_of(port::RowId id, int column, std::string_view text) {
    return with_window(false, [&] {
        std::optional<std::size_t> row = rows_ ? rows_->rows().index_of(id) : std::nullopt;
        if (!row || column < 0 || column >= port::ProxyRows::column_count)
            return false;
        rows_->write_cell(*row, column, text);
        if (column != port::column::status)
            ++*version_;
        return true;
    });
}

// The test and the removal run in one UI-thread call, so the row is removed only if it still holds
// `text` at that moment.
bool QtWindowPort::remove_row_if(std::size_t row, int column, std::string_view text) {
    return with_window(false, [&] {
        if (!rows_ || row >= rows_->rows().size() || rows_->rows().read(row, column) != text)
            return false;
        rows_->remove_row(row);
        ++*version_;
        return true;
    });
}

void QtWindowPort::set_caption(std::string_view name, std::string_view text) {
    apply(
        [](QtWindowPort& port, std::string_view name, std::string_view text) {
            QWidget* widget = port.control(name);
            if (auto* button = qobject_cast<QAbstractButton*>(widget))
                button->setText(shown_text(to_qstring(text)));
            else if (auto* group = qobject_cast<QGroupBox*>(widget))
                group->setTitle(shown_text(to_qstring(text)));
        },
        name, text);
}

// Multi-line boxes return CR LF line breaks; a line box returns its text as it is. Any other
// widget, or an unknown name, gives an empty string.
std::string QtWindowPort::box_text(std::string_view name) {
    return with_window(std::string(), [&] {
        QWidget* widget = control(name);
        if (auto* box = qobject_cast<QPlainTextEdit*>(widget))
            return from_qt_lines(box->toPlainText());
        if (auto* log = qobject_cast<LogView*>(widget))
            return from_qt_lines(log->plain_text());
        if (auto* line = qobject_cast<QLineEdit*>(widget))
            return from_qstring(line->text());
        return std::string();
    });
}

// A line box gets the text appended without any line-break conversion, and only the log passes it
// through shown_text.
void QtWindowPort::append_to_box(std::string_view name, std::string_view text) {
    apply(
        [](QtWindowPort& port, std::string_view name, std::string_view text) {
            QWidget* widget = port.control(name);
            if (auto* box = qobject_cast<QPlainTextEdit*>(widget))
                append_at_end(box, to_qt_lines(text));
            else if (auto* log = qobject_cast<LogView*>(widget))
                log->append_at_end(shown_text(to_qt_lines(text)));
            else if (auto* line = qobject_cast<QLineEdit*>(widget))
                line->setText(line->text() + to_qstring(text));
        },
        name, text);
}

// A trailing empty line is not counted. "a\nb\n" in the log holds three lines with an empty last
// one, which gives 2. A plain-text box's last block has length 1 when empty, because length
// includes the block's separator.
std::size_t QtWindowPort::box_line_count(std::string_view name) {
    return with_window(std::size_t{0}, [&]() -> std::size_t {
        QWidget* widget = control(name);
        if (auto* line = qobject_cast<QLineEdit*>(widget))
            return line->text().isEmpty() ? 0 : 1;
        if (auto* log = qobject_cast<LogView*>(widget)) {
            const TextLines& lines = log->lines();
            return lines.line_count() - (lines.line_length(lines.line_count() - 1) == 0 ? 1 : 0);
        }
        auto* box = qobject_cast<QPlainTextEdit*>(widget);
        if (!box)
            return 0;
        const QTextDocument& document = *box->document();
        return static_cast<std::size_t>(document.blockCount()) -
               (document.lastBlock().length() <= 1 ? 1 : 0);
    });
}

// The lines are taken in the box's own characters, so text the code page
// cannot hold leaves the box all the same (replaced in what is returned).
std::string QtWindowPort::take_box_lines(std::string_view name, std::size_t lines) {
    // A line box gives up its whole text when lines > 0, and nothing otherwise.
    return with_window(std::string(), [&] {
        QWidget* widget = control(name);
        if (auto* line = qobject_cast<QLineEdit*>(widget)) {
            const QString text = lines > 0 ? line->text() : QString();
            line->setText(line->text().mid(text.size()));
            return from_qstring(text);
        }
        // The head ends at the start of line `last`, or at the end when every line is taken.
        // Taking 2 lines from "a\nb\nc" removes "a\nb\n" and returns "a\r\nb\r\n".
        if (auto* log = qobject_cast<LogView*>(widget)) {
            const TextLines& text = log->lines();
            const std::size_t last = std::min(lines, text.line_count());
            const auto end = static_cast<qsizetype>(last < text.line_count() ? text.line_start(last)
                                                                             : text.size());
            const QString head = log->text(0, end);
            log->replace_text(0, end, {});
            return from_qt_lines(head);
        }
        auto* box = qobject_cast<QPlainTextEdit*>(widget);
        return box ? take_head(*box, lines) : std::string();
    });
}

void QtWindowPort::set_enabled(std::string_view name, bool enabled) {
    apply(
        [](QtWindowPort& port, std::string_view name, bool enabled) {
            if (QWidget* widget = port.control(name))
                widget->setEnabled(enabled);
        },
        name, enabled);
}

// The bar keeps its logical position, clamped into the new maximum, and a negative maximum becomes
// 0. Because the clamped position is the one stored, a position of 80 under a maximum set to 50
// becomes 50, and stays 50 if the maximum later goes back to 100.
void QtWindowPort::set_progress_maximum(std::string_view name, int maximum) {
    apply(
        [](QtWindowPort& port, std::string_view name, int maximum) {
            if (auto* bar = qobject_cast<QProgressBar*>(port.control(name)))
                show_progress(bar, std::max(maximum, 0), bar_position(bar));
        },
        name, maximum);
}

void QtWindowPort::set_progress_position(std::string_view name, int position) {
    apply(
        [](QtWindowPort& port, std::string_view name, int position) {
            if (auto* bar = qobject_cast<QProgressBar*>(port.control(name)))
                show_progress(bar, bar_maximum(bar), position);
        },
        name, position);
}

void QtWindowPort::step_progress(std::string_view name, int delta) {
    apply(
        [](QtWindowPort& port, std::string_view name, int delta) {
            auto* bar = qobject_cast<QProgressBar*>(port.control(name));
            if (!bar)
                return;
            // The sum is taken in long long so a large delta cannot overflow int; position 95 with
            // maximum 100 and delta 10 ends at 100.
            long long next = static_cast<long long>(bar_position(bar)) + delta;
            show_progress(bar, bar_maximum(bar),
                          static_cast<int>(std::clamp<long long>(next, 0, bar_maximum(bar))));
        },
        name, delta);
}

// On the UI thread the steps' own calls run directly, and no click can be
// handled before they are done.
bool QtWindowPort::run_if(const std::function<bool()>& wanted,
                          const std::function<void(WindowPort&)>& steps) {
    // wanted and steps run in the same UI-thread call, so the window cannot change between the
    // test and the steps.
    return with_window(false, [&] {
        if (!wanted())
            return false;
        steps(*this);
        return true;
    });
}

// Goes through apply like any write: it runs at once on the UI thread, and otherwise the
// std::function is copied into the posted work.
void QtWindowPort::post(std::function<void(WindowPort&)> steps) {
    apply([](QtWindowPort& port, const std::function<void(WindowPort&)>& steps) { steps(port); },
          steps);
}

// Has an effect only on the UI thread, where it lets pending events, posted port work among them,
// run inside the caller's loop.
void QtWindowPort::let_messages_through() {
    if (UiThreadBridge::instance().on_ui_thread())
        QCoreApplication::processEvents();
}

// Runs on the UI thread and waits there until dialogs_ returns; nothing is shown once the window
// is gone or detached.
void QtWindowPort::message_box(std::string_view text) {
    with_window([&] { dialogs_->message_box(window_, shown_text(to_qt_lines(text))); });
}

bool QtWindowPort::ask_yes_no(std::string_view text) {
    return with_window(
        false, [&] { return dialogs_->ask_yes_no(window_, shown_text(to_qt_lines(text))); });
}

// A cancelled dialog gives nullopt, and a chosen path comes back as local file-name bytes.
std::optional<std::string> QtWindowPort::ask_open_file(const port::FileDialogRequest& request) {
    return with_window(std::optional<std::string>(), [&]() -> std::optional<std::string> {
        bool chosen = false;
        std::string path = path_text(dialogs_->open_file(window_, request), chosen);
        return chosen ? std::optional(path) : std::nullopt;
    });
}

std::optional<std::string> QtWindowPort::ask_save_file(const port::FileDialogRequest& request) {
    return with_window(std::optional<std::string>(), [&]() -> std::optional<std::string> {
        bool chosen = false;
        std::string path = path_text(dialogs_->save_file(window_, request), chosen);
        return chosen ? std::optional(path) : std::nullopt;
    });
}

} // namespace kestrova::shell
