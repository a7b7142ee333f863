// The activity log on the real main window (offscreen): what the port
// appends, what the user does with mouse and keyboard, and how outside tools
// read it.
#include "port/control_names.h"
#include "shell/application.h"
#include "shell/log_view.h"
#include "shell/main_window.h"
#include "shell/qt_text.h"
#include "shell/translations.h"
#include "text/codepage.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMetaProperty>
#include <QScrollBar>
#include <QTest>

using namespace kestrova;
using namespace kestrova::shell;

// Each test gets a new main window from init and loses it in cleanup, because Qt Test calls these
// two slots around every test function; the log and port pointers are set afresh each time and
// only refer to the current window.
class LogViewTest : public QObject {
    Q_OBJECT

private:
    // Owns the window; cleanup resets it, which also destroys the widget that log points at.
    std::unique_ptr<MainWindow> window;
    LogView* log = nullptr;
    // The window's port, through which the tests append text as the program's workers would,
    // rather than writing to the widget itself.
    std::shared_ptr<QtWindowPort> port;

    // Every line ends in "\r\n" and carries its index, so count 300 gives lines numbered 0 to 299;
    // the view shows each break as "\n".
    void append_lines(int count) {
        for (int i = 0; i < count; ++i)
            port->append_to_box(port::controls::activity_log,
                                "[2026-01-01 00:00:00]line " + std::to_string(i) + "\r\n");
    }
    // Mouse events aim at the middle of the character box, so a press lands inside the intended
    // character rather than on its edge.
    QPoint centre_of(qsizetype pos) { return log->character_rect(pos).center(); }

private Q_SLOTS:
    // The window must be both exposed and active before the tests start, since key clicks go to
    // the focused widget. The log is found by its control name, so a renamed control fails here.
    void init() {
        window = std::make_unique<MainWindow>();
        window->show_centred();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        log = window->findChild<LogView*>(qs(port::controls::activity_log));
        QVERIFY(log);
        port = window->port();
    }
    void cleanup() { window.reset(); }

    void appendsScrollTheEndIntoView();
    void theUserSelectsWithMouseAndKeysAndCopies();
    void typingLandsAtTheCaretAndAppendsStillGoToTheEnd();
    void theUserScrollsWithWheelAndKeys();
    void theWholeTextIsThePlainTextProperty();
    void outsideToolsReadTheTextThroughAccessibility();
};

// After 300 lines the view must sit at the end. The text ends in "\n", so character_count() - 2 is
// the last digit of the last line; its box is on screen while character 0 has scrolled out.
void LogViewTest::appendsScrollTheEndIntoView() {
    append_lines(300);
    QVERIFY(log->first_visible_line() > 250);
    QVERIFY(log->caret_visible());
    QVERIFY(!log->character_rect(log->character_count() - 2).isEmpty());
    QVERIFY(log->character_rect(0).isEmpty());

    // Scrolled back by the user, the next append brings the end back.
    log->set_selection(0, 0);
    log->ensure_visible(0);
    QCOMPARE(log->first_visible_line(), 0);
    append_lines(1);
    QVERIFY(log->caret_visible());
    QCOMPARE(log->cursor_position(), log->character_count());
    QVERIFY(log->first_visible_line() > 250);
}

// The port takes code page 936 bytes from text::gbk and the view shows them decoded, so indexOf on
// plain_text gives a character index.
void LogViewTest::theUserSelectsWithMouseAndKeysAndCopies() {
    port->append_to_box(port::controls::activity_log,
                        text::gbk("[2026-01-01 00:00:00]第一行\r\nsecond line\r\n"));
    log->setFocus();
    // A drag from the start of "second" to the end of "line".
    const qsizetype second = log->plain_text().indexOf(QStringLiteral("second"));
    // "second line" has 11 characters, at second to second + 10. The press is 2 px left of the
    // first one's centre and the release 3 px right of the last one's centre, so the drag covers
    // exactly those 11.
    QTest::mousePress(log->viewport(), Qt::LeftButton, {}, centre_of(second) - QPoint(2, 0));
    QTest::mouseMove(log->viewport(), centre_of(second + 10) + QPoint(3, 0));
    QTest::mouseRelease(log->viewport(), Qt::LeftButton, {}, centre_of(second + 10) + QPoint(3, 0));
    QCOMPARE(log->selected_text(), QStringLiteral("second line"));
    QTest::keyClick(log, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("second line"));

    // Keys: from the start, a line and a half.
    QTest::keyClick(log, Qt::Key_Home, Qt::ControlModifier);
    // Ctrl+Home, then Shift+Down and Shift+End select the whole first line, its break and all of
    // the second line. selected_text gives that break as "\n".
    QTest::keyClick(log, Qt::Key_Down, Qt::ShiftModifier);
    QTest::keyClick(log, Qt::Key_End, Qt::ShiftModifier);
    QCOMPARE(log->selected_text(), qs("[2026-01-01 00:00:00]第一行\nsecond line"));
    // Ctrl+Insert must copy just as Ctrl+C did.
    QTest::keyClick(log, Qt::Key_Insert, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), qs("[2026-01-01 00:00:00]第一行\nsecond line"));

    // The right-click menu offers what fits the selection.
    std::unique_ptr<QMenu> menu(log->create_standard_context_menu());
    // Matches the exact text, mnemonic ampersand included, and gives nullptr if there is none; the
    // texts match only because main sets English.
    auto action = [&](const char* text) {
        for (QAction* item : menu->actions())
            if (item->text() == QLatin1String(text))
                return item;
        return static_cast<QAction*>(nullptr);
    };
    QVERIFY(action("&Copy") && action("&Copy")->isEnabled());
    QVERIFY(action("Cu&t")->isEnabled());
    log->set_selection(0, 0);
    menu.reset(log->create_standard_context_menu());
    // With an empty selection Copy is disabled, but Select All still works and selects the whole
    // plain_text.
    QVERIFY(!action("&Copy")->isEnabled());
    action("Select All")->trigger();
    QCOMPARE(log->selected_text(), log->plain_text());

    // A double click takes a word; Ctrl+A everything.
    QTest::mouseDClick(log->viewport(), Qt::LeftButton, {}, centre_of(second + 2));
    QCOMPARE(log->selected_text(), QStringLiteral("second"));
    QTest::keyClick(log, Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(log->selected_text(), log->plain_text());
}

// Ctrl+End puts the caret after "one\n". The typed keys, the Return and the committed input-method
// string all land there, and Backspace removes the last committed character. The port reads the
// box back as code page 936, with the typed Return as "\r\n".
void LogViewTest::typingLandsAtTheCaretAndAppendsStillGoToTheEnd() {
    port->append_to_box(port::controls::activity_log, "one\r\n");
    log->setFocus();
    QTest::keyClick(log, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClicks(log, QStringLiteral("typed"));
    QTest::keyClick(log, Qt::Key_Return);
    QInputMethodEvent chinese;
    chinese.setCommitString(qs("中文"));
    QCoreApplication::sendEvent(log, &chinese);
    QTest::keyClick(log, Qt::Key_Backspace);
    QCOMPARE(port->box_text(port::controls::activity_log), text::gbk("one\r\ntyped\r\n中"));

    // Typing over a selection replaces it; Delete removes after the caret.
    log->set_selection(0, 3);
    // The selection 0..3 is "one", so typing "1" replaces it. Delete then removes the "\n" after
    // the caret, which joins "1" to "typed".
    QTest::keyClicks(log, QStringLiteral("1"));
    QTest::keyClick(log, Qt::Key_Delete);
    QCOMPARE(log->plain_text(), qs("1typed\n中"));
    // The append lands at the end, after "中", wherever the caret is. There is no break before it,
    // so "appended" continues the last line.
    port->append_to_box(port::controls::activity_log, "appended\r\n");
    QCOMPARE(log->plain_text(), qs("1typed\n中appended\n"));

    // Escape is not text: it is the window's (it closes it).
    QTest::keyClick(log, Qt::Key_Escape);
    // The close is awaited by polling. The text is unchanged afterwards, which shows Escape
    // inserted nothing.
    QTRY_VERIFY(!window->isVisible());
    QCOMPARE(log->plain_text(), qs("1typed\n中appended\n"));
}

// 200 lines leave the view at the end, and end_line records that first visible line. One notch up
// (120) must scroll by QApplication::wheelScrollLines lines. Ten notches down (-1200) would go
// past the end, so the view must stop at end_line.
void LogViewTest::theUserScrollsWithWheelAndKeys() {
    append_lines(200);
    const qsizetype end_line = log->first_visible_line();
    // The event is built with both a local and a global position and is sent straight to the
    // viewport, where wheel input arrives.
    QWheelEvent up(QPointF(10, 10), log->viewport()->mapToGlobal(QPointF(10, 10)), QPoint(),
                   QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(log->viewport(), &up);
    QCOMPARE(log->first_visible_line(), end_line - QApplication::wheelScrollLines());
    // The wheel never scrolls past the last line.
    QWheelEvent down(QPointF(10, 10), log->viewport()->mapToGlobal(QPointF(10, 10)), QPoint(),
                     QPoint(0, -1200), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(log->viewport(), &down);
    QCOMPARE(log->first_visible_line(), end_line);

    log->setFocus();
    QTest::keyClick(log, Qt::Key_Home, Qt::ControlModifier);
    QCOMPARE(log->first_visible_line(), 0);
    // Page Down from the top must scroll the view and keep the caret on screen; Ctrl+End then
    // returns to end_line.
    QTest::keyClick(log, Qt::Key_PageDown);
    QVERIFY(log->first_visible_line() > 0);
    QVERIFY(log->caret_visible());
    QTest::keyClick(log, Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(log->first_visible_line(), end_line);
}

// plainText must be the widget's user property. Reading it gives "\n" breaks, with the empty
// middle line kept. A value set through it comes back from the port with its "\r\n" intact, and
// with no trailing break it counts as 2 lines.
void LogViewTest::theWholeTextIsThePlainTextProperty() {
    port->append_to_box(port::controls::activity_log, text::gbk("第一行\r\n\r\nlast"));
    QCOMPARE(log->metaObject()->userProperty().name(), "plainText");
    QCOMPARE(log->property("plainText").toString(), qs("第一行\n\nlast"));
    // setProperty returns true only when the property exists and the write is accepted.
    QVERIFY(log->setProperty("plainText", QStringLiteral("set\r\nfrom outside")));
    QCOMPARE(port->box_text(port::controls::activity_log), "set\r\nfrom outside");
    QCOMPARE(log->line_count(), 2);
}

// Assistive tools must see the log as editable, multi-line text whose value equals plain_text.
void LogViewTest::outsideToolsReadTheTextThroughAccessibility() {
    port->append_to_box(port::controls::activity_log, text::gbk("[2026-01-01 00:00:00]验证\r\n"));
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(log);
    QVERIFY(accessible);
    QCOMPARE(accessible->role(), QAccessible::EditableText);
    QVERIFY(accessible->state().multiLine);
    QVERIFY(accessible->state().editable);
    QCOMPARE(accessible->text(QAccessible::Value), log->plain_text());

    QAccessibleTextInterface* text = accessible->textInterface();
    QVERIFY(text);
    QCOMPARE(text->characterCount(), int(log->character_count()));
    QCOMPARE(text->text(0, text->characterCount()), qs("[2026-01-01 00:00:00]验证\n"));
    // The bracketed prefix is 21 characters long, so offsets 21 to 23 hold the two Chinese
    // characters; each of them counts as one UTF-16 unit.
    QCOMPARE(text->text(21, 23), qs("验证"));
    QCOMPARE(text->cursorPosition(), text->characterCount());
    // Selection 0 runs from 1 to 5, end exclusive, which is the four characters after "[". Reading
    // it back must give the same bounds.
    text->setSelection(0, 1, 5);
    QCOMPARE(log->selected_text(), QStringLiteral("2026"));
    int start = -1;
    int end = -1;
    text->selection(0, &start, &end);
    QCOMPARE(start, 1);
    QCOMPARE(end, 5);
    QVERIFY(!text->characterRect(1).isEmpty());

    QAccessibleEditableTextInterface* editable = accessible->editableTextInterface();
    QVERIFY(editable);
    // Inserting at characterCount adds the text after the final "\n", and replacing 0..1 swaps
    // only the first character.
    editable->insertText(text->characterCount(), QStringLiteral("more"));
    editable->replaceText(0, 1, QStringLiteral("<"));
    QCOMPARE(log->plain_text(), qs("<2026-01-01 00:00:00]验证\nmore"));
}

// QT_QPA_PLATFORM is read when QApplication is built, so it is set first, and prepare_platform
// also runs before that.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    prepare_platform();
    QApplication app(argc, argv);
    // The menu is read by Qt's own English words, whatever the locale.
    kestrova::shell::use_language(kestrova::shell::Language::english);
    LogViewTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "log_view_test.moc"
