/*
 * A log box built on a scroll area. Its text sits in lines_, a store of '\n'-separated UTF-16 with
 * lookups by line, and a caret and an anchor are offsets into it. top_ is the first visible
 * wrapped row. Every layout question is answered by laying out single lines with a fresh
 * QTextLayout on demand. Edits go through replace_text, which shifts the caret and anchor via
 * changed_text. Moves go through move_caret, which sets follow_caret_ so the next settle scrolls
 * the caret into view. settle brings top_ back into range and is run before painting, geometry
 * queries and scrolling. An accessibility interface exposes the same text and selection.
 */
#include "shell/log_view.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextLayout>
#include <QWheelEvent>
#include <algorithm>
#include <climits>
#include <memory>

namespace kestrova::shell {

namespace {

// Gap in pixels from the viewport's top and left edges to the text; wrap_width takes it off both
// sides.
constexpr int margin = 4;

// Views the QString's own UTF-16 buffer without copying, so the view lasts only as long as that
// string does unchanged; callers pass it straight on.
std::u16string_view utf16(const QString& text) {
    return {reinterpret_cast<const char16_t*>(text.utf16()), std::size_t(text.size())};
}

QString qstring(std::u16string_view text) {
    return QString(reinterpret_cast<const QChar*>(text.data()), qsizetype(text.size()));
}

// The words of Qt's own text boxes' menus, in Qt's translations of them.
QString edit_menu_text(const char* text) {
    // translate returns the source text as it is when no Qt translation is loaded.
    return QCoreApplication::translate("QWidgetTextControl", text);
}

// Line breaks typed, pasted or set from outside become the store's '\n'.
QString normalised(QString text) {
    // \r\n is folded first, so a Windows line ending becomes one '\n'. A lone '\r' stays as it is.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return text;
}

// True for key presses that give printable characters without Ctrl or Meta, so shortcuts and
// control characters such as Tab or Escape are not inserted. Surrogate halves pass, so characters
// outside the BMP arrive as pairs.
bool typed_text(const QKeyEvent& event) {
    const QString text = event.text();
    if (text.isEmpty() || event.modifiers() & (Qt::ControlModifier | Qt::MetaModifier))
        return false;
    return std::all_of(text.begin(), text.end(),
                       [](QChar c) { return c.isPrint() || c.isSurrogate(); });
}

} // namespace

// --- accessibility -------------------------------------------------------------

class LogViewAccessible : public QAccessibleWidget,
                          public QAccessibleTextInterface,
                          public QAccessibleEditableTextInterface {
public:
    explicit LogViewAccessible(LogView* view)
        : QAccessibleWidget(view, QAccessible::EditableText) {}

    // Answers only for LogView objects and returns nullptr for everything else, leaving those to
    // other factories or Qt's defaults.
    static QAccessibleInterface* create(const QString& class_name, QObject* object) {
        auto* view = qobject_cast<LogView*>(object);
        if (!view || class_name != QLatin1String(LogView::staticMetaObject.className()))
            return nullptr;
        return new LogViewAccessible(view);
    }

    // Handing out this object as the text and editable-text interfaces is what lets assistive
    // tools read and edit the box as text.
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        if (type == QAccessible::EditableTextInterface)
            return static_cast<QAccessibleEditableTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    // The Value text is the whole content; name, description and the rest come from the widget.
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value)
            return view()->plain_text();
        return QAccessibleWidget::text(kind);
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.editable = true;
        state.multiLine = true;
        state.selectableText = true;
        return state;
    }

    // QAccessibleTextInterface
    void selection(int index, int* start, int* end) const override {
        *start = *end = 0;
        // There is at most one selection, index 0, and a collapsed caret reports none. Offsets are
        // clamped to int because the interface counts in int while the view uses qsizetype.
        if (index != 0 || !view()->has_selection())
            return;
        *start = clamp(std::min(view()->anchor_position(), view()->cursor_position()));
        *end = clamp(std::max(view()->anchor_position(), view()->cursor_position()));
    }
    int selectionCount() const override { return view()->has_selection() ? 1 : 0; }
    void addSelection(int start, int end) override { view()->set_selection(start, end); }
    // Removing the selection collapses it onto the caret, not the anchor.
    void removeSelection(int index) override {
        if (index == 0)
            view()->set_selection(view()->cursor_position(), view()->cursor_position());
    }
    void setSelection(int index, int start, int end) override {
        if (index == 0)
            view()->set_selection(start, end);
    }
    int cursorPosition() const override { return clamp(view()->cursor_position()); }
    // Setting the cursor also drops any selection, since anchor and caret go to the same offset.
    void setCursorPosition(int position) override { view()->set_selection(position, position); }
    QString text(int start, int end) const override { return view()->text(start, end); }
    int characterCount() const override { return clamp(view()->character_count()); }
    QRect characterRect(int offset) const override {
        QRect rect = view()->character_rect(offset);
        if (rect.isEmpty())
            return rect;
        // The interface wants screen coordinates; an empty rect, meaning the character is off
        // screen, is passed on unmapped.
        return QRect(view()->viewport()->mapToGlobal(rect.topLeft()), rect.size());
    }
    // -1 for points outside the viewport.
    int offsetAtPoint(const QPoint& point) const override {
        QPoint local = view()->viewport()->mapFromGlobal(point);
        if (!view()->viewport()->rect().contains(local))
            return -1;
        return clamp(view()->position_at(local));
    }
    // Scrolling to end first and then start leaves start in view when the substring is taller than
    // the page.
    void scrollToSubstring(int start, int end) override {
        view()->ensure_visible(end);
        view()->ensure_visible(start);
    }
    // No text attributes are reported; the attribute run is the single offset.
    QString attributes(int offset, int* start, int* end) const override {
        *start = *end = offset;
        return {};
    }

    // QAccessibleEditableTextInterface
    void deleteText(int start, int end) override { view()->replace_text(start, end, {}); }
    void insertText(int offset, const QString& text) override {
        view()->replace_text(offset, offset, text);
    }
    void replaceText(int start, int end, const QString& text) override {
        view()->replace_text(start, end, text);
    }

private:
    LogView* view() const { return static_cast<LogView*>(widget()); }
    // Keeps offsets in int range, negatives becoming 0.
    static int clamp(qsizetype value) {
        return int(std::clamp<qsizetype>(value, 0, std::numeric_limits<int>::max()));
    }
};

// --- the box -------------------------------------------------------------------

LogView::LogView(QWidget* parent) : QAbstractScrollArea(parent) {
    // A function-local static runs this only once, so the factory is installed once per process,
    // by the first LogView built.
    static const bool factory_installed = [] {
        QAccessible::installFactory(&LogViewAccessible::create);
        return true;
    }();
    (void)factory_installed;
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    // Lines wrap to the viewport width, so there is never anything to scroll sideways.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

LogView::~LogView() = default;

QString LogView::plain_text() const {
    return qstring(lines_.view());
}

// Resets the caret, selection, scroll position and remembered column. follow_caret_ is cleared so
// the view stays at the top. TextUpdated tells assistive tools that the whole text changed.
void LogView::set_plain_text(const QString& text) {
    lines_.clear();
    lines_.append(utf16(normalised(text)));
    caret_ = anchor_ = 0;
    top_ = {};
    wanted_x_ = -1;
    follow_caret_ = false;
    viewport()->update();
    if (QAccessible::isActive()) {
        QAccessibleEvent reset(this, QAccessible::TextUpdated);
        QAccessible::updateAccessibility(&reset);
    }
}

// The caret jumps to the new end, dropping any selection, and through follow_caret_ the next
// settle scrolls there, which keeps the log following its newest lines. The insert event reports
// the old length as the offset.
void LogView::append_at_end(const QString& text) {
    const std::size_t end = lines_.size();
    const QString added = normalised(text);
    lines_.append(utf16(added));
    caret_ = anchor_ = lines_.size();
    wanted_x_ = -1;
    follow_caret_ = true;
    viewport()->update();
    if (QAccessible::isActive()) {
        QAccessibleTextInsertEvent inserted(this, int(end), added);
        QAccessible::updateAccessibility(&inserted);
    }
}

// Both ends are clamped, `to` to no less than `from`. With 10 characters, text(8, 20) returns the
// last 2 and text(5, 3) returns empty.
QString LogView::text(qsizetype from, qsizetype to) const {
    from = std::clamp<qsizetype>(from, 0, character_count());
    to = std::clamp<qsizetype>(to, from, character_count());
    return qstring(lines_.view().substr(std::size_t(from), std::size_t(to - from)));
}

QString LogView::selected_text() const {
    return text(qsizetype(std::min(caret_, anchor_)), qsizetype(std::max(caret_, anchor_)));
}

// anchor and position may come in either order; both are clamped to the text, and move_caret keeps
// the anchor just set.
void LogView::set_selection(qsizetype anchor, qsizetype position) {
    anchor_ = std::size_t(std::clamp<qsizetype>(anchor, 0, character_count()));
    move_caret(std::size_t(std::clamp<qsizetype>(position, 0, character_count())), true);
}

// Replaces the selection, or inserts at the caret when there is none, and leaves the caret just
// after the new text. For example, selection 3..7 replaced by "ab" puts caret and anchor at 5. The
// text is normalised here too, so its length matches what replace_text stores.
void LogView::insert_text(const QString& text) {
    const std::size_t from = std::min(caret_, anchor_);
    const QString added = normalised(text);
    replace_text(qsizetype(from), qsizetype(std::max(caret_, anchor_)), added);
    caret_ = anchor_ = from + std::size_t(added.size());
    wanted_x_ = -1;
    follow_caret_ = true;
}

// Offsets are clamped, end to no less than start. The removal event goes out before erasing so the
// removed text can still be read; the insert event goes out after.
void LogView::replace_text(qsizetype from, qsizetype to, const QString& text) {
    const auto start = std::size_t(std::clamp<qsizetype>(from, 0, character_count()));
    const auto end = std::size_t(std::clamp<qsizetype>(to, qsizetype(start), character_count()));
    const QString added = normalised(text);
    if (QAccessible::isActive() && end > start) {
        QAccessibleTextRemoveEvent removed(this, int(start), this->text(from, to));
        QAccessible::updateAccessibility(&removed);
    }
    lines_.erase(start, end - start);
    lines_.insert(start, utf16(added));
    changed_text(start, end - start, std::size_t(added.size()));
    if (QAccessible::isActive() && !added.isEmpty()) {
        QAccessibleTextInsertEvent inserted(this, int(start), added);
        QAccessible::updateAccessibility(&inserted);
    }
}

// Maps an old offset into the new text. Offsets before the edit stay, those after move by inserted
// minus removed, and those inside the removed span land on the end of the inserted text. With from
// 5, removed 3 and inserted 1, offset 4 stays 4, 9 becomes 7 and 6 becomes 6.
void LogView::changed_text(std::size_t from, std::size_t removed, std::size_t inserted) {
    auto shift = [&](std::size_t pos) {
        if (pos < from)
            return pos;
        if (pos >= from + removed)
            return pos - removed + inserted;
        return from + inserted;
    };
    caret_ = shift(caret_);
    anchor_ = shift(anchor_);
    viewport()->update();
}

// --- layout --------------------------------------------------------------------

int LogView::row_height() const {
    // At least 1 so the divisions by the row height elsewhere never divide by zero.
    return std::max(1, fontMetrics().lineSpacing());
}

int LogView::wrap_width() const {
    return std::max(1, viewport()->width() - 2 * margin);
}

// Whole rows that fit below the top margin, at least 1; a 200 px viewport with 16 px rows gives
// (200 - 4) / 16 = 12.
int LogView::page_rows() const {
    return std::max(1, (viewport()->height() - margin) / row_height());
}

// Wraps one stored line to the viewport width, at word boundaries or inside a word too long for a
// row. Rows are placed row_height apart, so every row has the same height the scrolling arithmetic
// assumes.
void LogView::lay_out(QTextLayout& layout, std::size_t line) const {
    layout.setText(qstring(lines_.line(line)));
    layout.setFont(font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    layout.beginLayout();
    const int height = row_height();
    for (int row = 0;; ++row) {
        QTextLine text_line = layout.createLine();
        if (!text_line.isValid())
            break;
        text_line.setLineWidth(wrap_width());
        text_line.setPosition(QPointF(0, row * height));
    }
    layout.endLayout();
}

// An empty line still takes one row and needs no layout.
int LogView::rows_of(std::size_t line) const {
    if (lines_.line_length(line) == 0)
        return 1;
    QTextLayout layout;
    lay_out(layout, line);
    return std::max(1, layout.lineCount());
}

// Row pairs a stored line with a wrapped row inside it; when the layout gives no row for the
// column, row 0 is used.
LogView::Row LogView::row_of(std::size_t pos) const {
    const std::size_t line = lines_.line_of(pos);
    QTextLayout layout;
    lay_out(layout, line);
    QTextLine text_line = layout.lineForTextPosition(int(pos - lines_.line_start(line)));
    return {line, text_line.isValid() ? text_line.lineNumber() : 0};
}

// Walks rows forward or back across line boundaries, laying out one line at a time, and stops at
// the first or last row of the text. Moving +4 from row 1 of a 3-row line first spends 2 rows to
// reach row 0 of the next line, then ends at that line's row 2 if it has 3 or more rows.
LogView::Row LogView::moved(Row at, long long rows) const {
    while (rows > 0) {
        const int last = rows_of(at.line) - 1;
        if (at.row + rows <= last)
            return {at.line, at.row + int(rows)};
        if (at.line + 1 >= lines_.line_count())
            return {at.line, last};
        rows -= last - at.row + 1;
        at = {at.line + 1, 0};
    }
    while (rows < 0) {
        if (at.row + rows >= 0)
            return {at.line, at.row + int(rows)};
        if (at.line == 0)
            return {0, 0};
        rows += at.row + 1;
        at = {at.line - 1, rows_of(at.line - 1) - 1};
    }
    return at;
}

// The lowest top that still fills the page: the last row moved back by one row less than a page.
// With fewer rows than a page this is {0, 0}.
LogView::Row LogView::last_top() const {
    const std::size_t last = lines_.line_count() - 1;
    return moved({last, rows_of(last) - 1}, -(page_rows() - 1));
}

// Settles first so top_ and the scroll bar start valid, then clamps the requested top so scrolling
// cannot pass the end.
void LogView::set_top(Row top) {
    settle();
    top_ = std::min(top, last_top());
    sync_scroll_bar();
    viewport()->update();
}

// Const because painting and geometry queries call it, so the state it changes must be mutable. It
// brings top_ back inside the text after removals. If a caret move is pending, it scrolls just
// enough that the caret row becomes the first or last visible row. It then clamps to last_top.
void LogView::settle() const {
    if (top_.line >= lines_.line_count())
        top_ = {lines_.line_count() - 1, 0};
    top_.row = std::min(top_.row, rows_of(top_.line) - 1);
    if (follow_caret_) {
        follow_caret_ = false;
        const Row caret = row_of(caret_);
        if (caret < top_)
            top_ = caret;
        else if (moved(top_, page_rows() - 1) < caret)
            top_ = moved(caret, -(page_rows() - 1));
    }
    top_ = std::min(top_, last_top());
    sync_scroll_bar();
}

// The scroll bar counts lines; the box itself scrolls by rows of wrapped text.
void LogView::sync_scroll_bar() const {
    // syncing_ marks changes made from here, so scrollContentsBy, which Qt calls when the value
    // changes, does not reset top_.row to 0. The bar's maximum is last_top's line, capped with the
    // value at INT_MAX.
    QScrollBar* bar = verticalScrollBar();
    syncing_ = true;
    bar->setRange(0, int(std::min<std::size_t>(last_top().line, INT_MAX)));
    bar->setPageStep(page_rows());
    bar->setValue(int(std::min<std::size_t>(top_.line, INT_MAX)));
    syncing_ = false;
}

// Runs when the user moves the bar. Its value is a line number, so the top becomes that line's
// first row, clamped to last_top.
void LogView::scrollContentsBy(int, int) {
    if (syncing_)
        return;
    top_ = std::min(Row{std::size_t(std::max(0, verticalScrollBar()->value())), 0}, last_top());
    viewport()->update();
}

qsizetype LogView::first_visible_line() const {
    settle();
    return qsizetype(top_.line);
}

// True when the caret's row lies between top_ and the page's last row, both included.
bool LogView::caret_visible() const {
    settle();
    const Row caret = row_of(caret_);
    return !(caret < top_) && !(moved(top_, page_rows() - 1) < caret);
}

// Places caret_ at pos for one settle to reuse its follow-caret scrolling, then restores it, so
// the box scrolls without moving the caret or selection.
void LogView::ensure_visible(qsizetype pos) {
    const std::size_t kept = caret_;
    caret_ = std::size_t(std::clamp<qsizetype>(pos, 0, character_count()));
    follow_caret_ = true;
    settle();
    caret_ = kept;
    viewport()->update();
}

// Empty rect when pos lies above the top or below the viewport. The loop walks down from the top
// and stops once past the bottom, so lines far below are never laid out. The width is that of the
// character at pos, or 1 pixel at a line end.
QRect LogView::character_rect(qsizetype pos) const {
    settle();
    pos = std::clamp<qsizetype>(pos, 0, character_count());
    const Row target = row_of(std::size_t(pos));
    if (target < top_)
        return {};
    const int height = row_height();
    int y = margin - top_.row * height;
    for (std::size_t line = top_.line; line < target.line; ++line) {
        y += rows_of(line) * height;
        if (y >= viewport()->height())
            return {};
    }
    y += target.row * height;
    if (y >= viewport()->height())
        return {};
    QTextLayout layout;
    lay_out(layout, target.line);
    const int column = int(std::size_t(pos) - lines_.line_start(target.line));
    QTextLine text_line = layout.lineAt(target.row);
    const int x = int(text_line.cursorToX(column));
    const int next = column < layout.text().size() ? int(text_line.cursorToX(column + 1)) : x;
    return QRect(margin + x, y, std::max(1, next - x), height);
}

// y is clamped into the viewport, so points above or below pick the first or last visible row.
// Lines are walked from the top until one contains that y, and the last line takes anything below
// the text.
qsizetype LogView::position_at(QPoint point) const {
    settle();
    const int height = row_height();
    const int bottom = std::clamp(point.y(), 0, viewport()->height());
    int y = margin - top_.row * height;
    for (std::size_t line = top_.line;; ++line) {
        const int rows = rows_of(line);
        if (bottom < y + rows * height || line + 1 == lines_.line_count()) {
            QTextLayout layout;
            lay_out(layout, line);
            // Clamped for points below the last line's rows.
            const int row = std::clamp((bottom - y) / height, 0, layout.lineCount() - 1);
            const int column = layout.lineAt(row).xToCursor(point.x() - margin);
            return qsizetype(lines_.line_start(line)) + column;
        }
        y += rows * height;
    }
}

// --- painting --------------------------------------------------------------------

void LogView::paintEvent(QPaintEvent*) {
    // Settles first so a pending caret scroll or a shortened text is reflected. Each visible line
    // is laid out and drawn with its selected part as a format range, and the loop stops at the
    // first line that starts below the viewport.
    settle();
    QPainter painter(viewport());
    painter.fillRect(viewport()->rect(), palette().brush(QPalette::Base));
    painter.setPen(palette().color(QPalette::Text));
    const bool focused = hasFocus();
    const std::size_t selected_from = std::min(caret_, anchor_);
    const std::size_t selected_to = std::max(caret_, anchor_);
    QTextCharFormat selected;
    selected.setBackground(palette().brush(QPalette::Active, QPalette::Highlight));
    selected.setForeground(palette().brush(QPalette::Active, QPalette::HighlightedText));
    const int height = row_height();
    int y = margin - top_.row * height;
    for (std::size_t line = top_.line; line < lines_.line_count() && y < viewport()->height();
         ++line) {
        QTextLayout layout;
        lay_out(layout, line);
        const std::size_t start = lines_.line_start(line);
        const std::size_t end = start + lines_.line_length(line);
        QList<QTextLayout::FormatRange> selections;
        // The selection shows only while the box has the focus.
        if (focused && selected_from < end && selected_to > start) {
            const std::size_t from = std::max(selected_from, start);
            const std::size_t to = std::min(selected_to, end);
            selections.append({int(from - start), int(to - from), selected});
        }
        layout.draw(&painter, QPointF(margin, y), selections);
        if (focused && caret_ >= start && caret_ <= end)
            layout.drawCursor(&painter, QPointF(margin, y), int(caret_ - start));
        // Advances by the line's row count, one for an empty line.
        y += std::max(1, layout.lineCount()) * height;
    }
}

void LogView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // Resizing changes wrapping and the page size, so top_ and the scroll bar are recomputed.
    settle();
}

void LogView::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        viewport()->update();
}

// Caret and selection are drawn only with focus, so gaining or losing it needs a repaint.
void LogView::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    viewport()->update();
}

void LogView::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}

// --- the user ------------------------------------------------------------------

void LogView::move_caret(std::size_t pos, bool keep_anchor) {
    // The scroll is deferred through follow_caret_ to the next settle, which painting or the next
    // query runs.
    caret_ = std::min(pos, lines_.size());
    if (!keep_anchor)
        anchor_ = caret_;
    follow_caret_ = true;
    viewport()->update();
}

void LogView::copy() const {
    if (has_selection())
        QGuiApplication::clipboard()->setText(selected_text());
}

// Removes only what was copied; without a selection nothing happens.
void LogView::cut() {
    copy();
    if (has_selection())
        insert_text({});
}

void LogView::paste() {
    const QString text = QGuiApplication::clipboard()->text();
    if (!text.isEmpty())
        insert_text(text);
}

// Also scrolls to the end through move_caret's follow_caret_.
void LogView::select_all() {
    anchor_ = 0;
    move_caret(lines_.size(), true);
}

// The character before or after the caret, a surrogate pair as one.
void LogView::remove_before_caret() {
    if (caret_ == 0)
        return;
    std::size_t from = caret_ - 1;
    if (from > 0 && QChar::isLowSurrogate(lines_.view()[from]) &&
        QChar::isHighSurrogate(lines_.view()[from - 1]))
        --from;
    // With the anchor one character back, inserting nothing deletes that span; a caret at 5 after
    // a surrogate pair deletes 3..5.
    anchor_ = from;
    insert_text({});
}

void LogView::remove_after_caret() {
    if (caret_ >= lines_.size())
        return;
    std::size_t to = caret_ + 1;
    if (to < lines_.size() && QChar::isHighSurrogate(lines_.view()[caret_]) &&
        QChar::isLowSurrogate(lines_.view()[to]))
        ++to;
    anchor_ = to;
    insert_text({});
}

// wanted_x_ holds the pixel column where a run of up and down moves began, and every later move
// aims at it, so passing through short lines does not pull the caret left for good. It is mutable
// because this method is const.
std::size_t LogView::vertical_target(long long rows) const {
    const Row from = row_of(caret_);
    QTextLayout layout;
    lay_out(layout, from.line);
    if (wanted_x_ < 0)
        wanted_x_ =
            int(layout.lineAt(from.row).cursorToX(int(caret_ - lines_.line_start(from.line))));
    const Row to = moved(from, rows);
    lay_out(layout, to.line);
    return lines_.line_start(to.line) + std::size_t(layout.lineAt(to.row).xToCursor(wanted_x_));
}

// Returns the new caret offset without moving the caret; navigate decides whether to keep the
// anchor.
std::size_t LogView::target_of(Move move) const {
    const long long page = page_rows();
    switch (move) {
    case Move::previous_char:
        return caret_ > 0 ? caret_ - 1 : 0;
    case Move::next_char:
        return std::min(caret_ + 1, lines_.size());
    case Move::previous_row:
        return vertical_target(-1);
    case Move::next_row:
        return vertical_target(1);
    case Move::previous_page:
        return vertical_target(-page);
    case Move::next_page:
        return vertical_target(page);
    case Move::start_of_row:
    case Move::end_of_row: {
        const Row row = row_of(caret_);
        QTextLayout layout;
        lay_out(layout, row.line);
        QTextLine text_line = layout.lineAt(row.row);
        auto column = std::size_t(text_line.textStart());
        if (move == Move::end_of_row) {
            column += std::size_t(text_line.textLength());
            // A wrapped row ends before the blank that broke it.
            if (row.row + 1 < layout.lineCount() && column > 0)
                --column;
        }
        return lines_.line_start(row.line) + column;
    }
    case Move::start:
        return 0;
    // Falls through to the shared return of the text length.
    case Move::end:
        break;
    }
    return lines_.size();
}

bool LogView::navigate(const QKeyEvent& event) {
    struct Key {
        Move move;
        QKeySequence::StandardKey plain;
        QKeySequence::StandardKey selecting;
    };
    static constexpr Key keys[] = {
        {Move::previous_char, QKeySequence::MoveToPreviousChar, QKeySequence::SelectPreviousChar},
        {Move::next_char, QKeySequence::MoveToNextChar, QKeySequence::SelectNextChar},
        {Move::previous_row, QKeySequence::MoveToPreviousLine, QKeySequence::SelectPreviousLine},
        {Move::next_row, QKeySequence::MoveToNextLine, QKeySequence::SelectNextLine},
        {Move::previous_page, QKeySequence::MoveToPreviousPage, QKeySequence::SelectPreviousPage},
        {Move::next_page, QKeySequence::MoveToNextPage, QKeySequence::SelectNextPage},
        {Move::start_of_row, QKeySequence::MoveToStartOfLine, QKeySequence::SelectStartOfLine},
        {Move::end_of_row, QKeySequence::MoveToEndOfLine, QKeySequence::SelectEndOfLine},
        {Move::start, QKeySequence::MoveToStartOfDocument, QKeySequence::SelectStartOfDocument},
        {Move::end, QKeySequence::MoveToEndOfDocument, QKeySequence::SelectEndOfDocument},
    };
    for (const Key& key : keys) {
        // The selecting sequence is tested before the plain one, so a Shift move extends the
        // selection.
        const bool select = event.matches(key.selecting);
        if (!select && !event.matches(key.plain))
            continue;
        const std::size_t target = target_of(key.move);
        // Up and down keep the column they started from; other moves forget it.
        if (key.move < Move::previous_row || key.move > Move::next_page)
            wanted_x_ = -1;
        move_caret(target, select);
        return true;
    }
    return false;
}

// Clipboard and select-all shortcuts are tried before navigation and editing. Keys not handled are
// ignored, so they go on to the parent.
void LogView::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy)) {
        copy();
    } else if (event->matches(QKeySequence::Cut)) {
        cut();
    } else if (event->matches(QKeySequence::Paste)) {
        paste();
    } else if (event->matches(QKeySequence::SelectAll)) {
        select_all();
    } else if (navigate(*event)) {
    } else if (event->key() == Qt::Key_Backspace && !(event->modifiers() & ~Qt::ShiftModifier)) {
        // Backspace with no modifier, or with Shift only.
        has_selection() ? insert_text({}) : remove_before_caret();
    } else if (event->matches(QKeySequence::Delete)) {
        has_selection() ? insert_text({}) : remove_after_caret();
    } else if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Return and Enter insert '\n' whatever modifiers are held.
        insert_text(QStringLiteral("\n"));
    } else if (typed_text(*event)) {
        insert_text(event->text());
    } else {
        event->ignore();
        return;
    }
    event->accept();
}

// Only committed text is inserted; preedit text is not shown.
void LogView::inputMethodEvent(QInputMethodEvent* event) {
    if (!event->commitString().isEmpty())
        insert_text(event->commitString());
    event->accept();
}

QVariant LogView::inputMethodQuery(Qt::InputMethodQuery query) const {
    switch (query) {
    case Qt::ImEnabled:
        return true;
    case Qt::ImCursorRectangle:
        return character_rect(cursor_position());
    case Qt::ImCursorPosition:
        // Position and surrounding text are relative to the stored line holding the caret, not the
        // whole log.
        return int(caret_ - lines_.line_start(lines_.line_of(caret_)));
    case Qt::ImSurroundingText:
        return qstring(lines_.line(lines_.line_of(caret_)));
    case Qt::ImCurrentSelection:
        return selected_text();
    default:
        return QAbstractScrollArea::inputMethodQuery(query);
    }
}

void LogView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    selecting_ = true;
    wanted_x_ = -1;
    // Shift-click extends from the existing anchor, a plain click collapses it, and selecting_
    // marks a drag for mouseMoveEvent.
    move_caret(std::size_t(position_at(event->position().toPoint())),
               event->modifiers() & Qt::ShiftModifier);
}

void LogView::mouseMoveEvent(QMouseEvent* event) {
    if (!selecting_ || !(event->buttons() & Qt::LeftButton))
        return;
    const QPoint point = event->position().toPoint();
    // Dragging above or below the viewport scrolls one row per move event while the selection
    // follows the pointer.
    if (point.y() < 0)
        set_top(moved(top_, -1));
    else if (point.y() > viewport()->height())
        set_top(moved(top_, 1));
    move_caret(std::size_t(position_at(point)), true);
}

void LogView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        selecting_ = false;
}

// A double click selects the word under the pointer.
void LogView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return;
    const std::size_t pos = std::size_t(position_at(event->position().toPoint()));
    const std::size_t line = lines_.line_of(pos);
    const std::u16string_view text = lines_.line(line);
    const std::size_t start = lines_.line_start(line);
    // Letters and digits by QChar make up a word; spaces, punctuation and surrogate halves end it.
    auto word = [&](std::size_t i) { return QChar(text[i]).isLetterOrNumber(); };
    std::size_t from = pos - start;
    std::size_t to = from;
    while (from > 0 && word(from - 1))
        --from;
    while (to < text.size() && word(to))
        ++to;
    anchor_ = start + from;
    move_caret(start + to, true);
}

// Each action is enabled only when it would do something; Delete removes the selection without
// touching the clipboard. The caller owns the menu.
QMenu* LogView::create_standard_context_menu() {
    auto* menu = new QMenu(this);
    const bool selected = has_selection();
    menu->addAction(edit_menu_text("Cu&t"), this, &LogView::cut)->setEnabled(selected);
    menu->addAction(edit_menu_text("&Copy"), this, &LogView::copy)->setEnabled(selected);
    menu->addAction(edit_menu_text("&Paste"), this, &LogView::paste)
        ->setEnabled(!QGuiApplication::clipboard()->text().isEmpty());
    menu->addAction(edit_menu_text("Delete"), this, [this] { insert_text({}); })
        ->setEnabled(selected);
    menu->addSeparator();
    menu->addAction(edit_menu_text("Select All"), this, &LogView::select_all)
        ->setEnabled(character_count() > 0);
    return menu;
}

void LogView::contextMenuEvent(QContextMenuEvent* event) {
    // The unique_ptr deletes the menu once exec returns.
    std::unique_ptr<QMenu> menu(create_standard_context_menu());
    menu->exec(event->globalPos());
}

void LogView::wheelEvent(QWheelEvent* event) {
    // angleDelta counts eighths of a degree, and 120 is one standard notch, so a notch scrolls
    // wheelScrollLines rows, and turning the wheel away moves the top up. Small touchpad deltas
    // round to 0 and are ignored so a parent can take them.
    const int steps = event->angleDelta().y() * QApplication::wheelScrollLines() / 120;
    if (steps == 0) {
        event->ignore();
        return;
    }
    set_top(moved(top_, -steps));
    event->accept();
}

} // namespace kestrova::shell
