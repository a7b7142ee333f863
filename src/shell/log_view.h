// The activity log: a multi-line edit box for a text that only grows.
//
// It keeps its text in a TextLines store (about two bytes a character and
// eight a line) and lays out only the lines it shows, so a million lines
// cost their characters and not a text document's blocks. The user can
// select with mouse and keyboard, copy, scroll and type; long lines wrap at
// the right edge; the selection shows only while the box has the focus.
// Its whole text is the `plainText` property and the accessibility text
// interface, as with Qt's own text widgets.
#pragma once

#include "shell/text_lines.h"

#include <QAbstractScrollArea>
#include <QString>
#include <cstddef>

class QMenu;
class QTextLayout;

namespace kestrova::shell {

class LogView : public QAbstractScrollArea {
    Q_OBJECT
    Q_PROPERTY(QString plainText READ plain_text WRITE set_plain_text USER true)

public:
    explicit LogView(QWidget* parent = nullptr);
    ~LogView() override;

    QString plain_text() const;
    void set_plain_text(const QString& text);
    /// Moves the caret to the end (clearing any selection), inserts `text`
    /// there and scrolls the caret into view.
    void append_at_end(const QString& text);

    /// Characters, '\n' between lines counted.
    qsizetype character_count() const { return qsizetype(lines_.size()); }
    qsizetype line_count() const { return qsizetype(lines_.line_count()); }
    QString text(qsizetype from, qsizetype to) const;
    const TextLines& lines() const { return lines_; }

    qsizetype cursor_position() const { return qsizetype(caret_); }
    qsizetype anchor_position() const { return qsizetype(anchor_); }
    bool has_selection() const { return caret_ != anchor_; }
    QString selected_text() const;
    /// Selects from `anchor` to `position` (the caret), clamped to the text.
    void set_selection(qsizetype anchor, qsizetype position);
    /// Replaces the selection (or inserts at the caret) with `text`.
    void insert_text(const QString& text);
    /// Replaces the characters from `from` to `to` with `text`.
    void replace_text(qsizetype from, qsizetype to, const QString& text);

    /// The first line shown (resolving any scrolling still pending).
    qsizetype first_visible_line() const;
    /// Whether the caret's row is inside the box.
    bool caret_visible() const;
    /// The viewport rectangle of the character at `pos` (empty when hidden).
    QRect character_rect(qsizetype pos) const;
    /// The position nearest to a viewport point.
    qsizetype position_at(QPoint point) const;
    /// Scrolls so that `pos` is shown.
    void ensure_visible(qsizetype pos);
    /// The edit menu the box shows on a right click; the caller owns it.
    QMenu* create_standard_context_menu();

public Q_SLOTS:
    void copy() const;
    void cut();
    void paste();
    void select_all();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    /// A place in the wrapped text: a line and a row inside it.
    struct Row {
        std::size_t line = 0;
        int row = 0;
        friend auto operator<=>(const Row&, const Row&) = default;
    };

    void lay_out(QTextLayout& layout, std::size_t line) const;
    int rows_of(std::size_t line) const;
    int row_height() const;
    int page_rows() const;
    int wrap_width() const;
    Row row_of(std::size_t pos) const;
    Row moved(Row from, long long rows) const;
    Row last_top() const;
    void set_top(Row top);
    /// Scrolls the caret into view if an edit asked for it and keeps the top
    /// row inside the text; runs before the box is shown or measured.
    void settle() const;
    void sync_scroll_bar() const;
    void move_caret(std::size_t pos, bool keep_anchor);
    enum class Move {
        previous_char,
        next_char,
        previous_row,
        next_row,
        previous_page,
        next_page,
        start_of_row,
        end_of_row,
        start,
        end
    };
    std::size_t vertical_target(long long rows) const;
    std::size_t target_of(Move move) const;
    bool navigate(const QKeyEvent& event);
    void remove_before_caret();
    void remove_after_caret();
    void changed_text(std::size_t from, std::size_t removed, std::size_t inserted);

    TextLines lines_;
    std::size_t caret_ = 0;
    std::size_t anchor_ = 0;
    mutable int wanted_x_ = -1; ///< where up and down keep the caret, -1 for none
    mutable Row top_;
    mutable bool follow_caret_ = false; ///< scroll the caret into view before showing
    bool selecting_ = false;
    mutable bool syncing_ = false; ///< the scroll bar is being set from the box
};

} // namespace kestrova::shell
