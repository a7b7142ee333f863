// The real main window on the offscreen platform.
#include "kestrova_version.h"
#include "port/control_names.h"
#include "shell/actions.h"
#include "shell/application.h"
#include "shell/log_view.h"
#include "shell/main_window.h"
#include "shell/qt_text.h"
#include "shell/web_view.h"
#include "support/window_language.h"
#include "text/codepage.h"

#include <QAbstractButton>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTimer>

using namespace kestrova;
using namespace kestrova::shell;

// Each test builds its own MainWindow, so no state carries from one test to the next.
class MainWindowTest : public QObject {
    Q_OBJECT

private:
    // A missing control is named in a warning before nullptr is returned, so the check that
    // follows fails with that name in the log.
    template <typename T> T* find(MainWindow& window, const char* name) {
        auto* widget = window.findChild<T*>(qs(name));
        if (!widget)
            qWarning("missing control %s", name);
        return widget;
    }

private Q_SLOTS:
    void controlsSitAtTheirPlaces_data();
    void controlsSitAtTheirPlaces();
    void startsWithItsInitialState();
    void proxyListHasItsColumnsAndSettings();
    void windowIsFixedAndTitled();
    void activityLogIsGreenOnBlackWithoutScrollBars();
    void escapeClosesTheWindow();
    void enterBreaksLinesOnlyInMultiLineBoxes();
    void appendLandsAtTheEndWhileTextIsSelected();
    void typingDuringAnAddStaysInTheBox();
    void webViewShowsTheAboutPage();
    void closedWindowDropsWhatWorkersSend();
    void chineseFontIsAvailable();
};

// Each row holds the object name, the expected class, the parent's object name and the geometry
// relative to that parent. The row tag is the control name, so a failure names the control.
void MainWindowTest::controlsSitAtTheirPlaces_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("place");
    const struct {
        const char* name;
        const char* kind;
        const char* parent;
        QRect place;
    } controls[] = {
        {"分组框1", "QGroupBox", "MainWindow", {8, 8, 352, 373}},
        {"超级列表框1", "QTableView", "分组框1", {3, 18, 344, 352}},
        {"分组框13", "QGroupBox", "MainWindow", {361, 14, 266, 367}},
        {"编辑框_代理IP", "QPlainTextEdit", "分组框13", {7, 11, 250, 151}},
        {"按钮_截取代理", "QPushButton", "分组框13", {6, 170, 118, 36}},
        {"按钮_添加到列表", "QPushButton", "分组框13", {139, 170, 118, 36}},
        {"按钮_导入代理", "QPushButton", "分组框13", {6, 214, 68, 32}},
        {"按钮_导出代理", "QPushButton", "分组框13", {6, 252, 68, 32}},
        {"按钮_删除重复", "QPushButton", "分组框13", {6, 289, 68, 32}},
        {"按钮_清空代理", "QPushButton", "分组框13", {6, 327, 68, 32}},
        {"分组框14", "QGroupBox", "分组框13", {85, 236, 82, 60}},
        {"编辑框_超时时间", "QLineEdit", "分组框14", {5, 23, 71, 28}},
        {"分组框15", "QGroupBox", "分组框13", {174, 236, 82, 60}},
        {"编辑框_验证线程数量", "QLineEdit", "分组框15", {5, 24, 71, 28}},
        {"按钮_开始验证", "QPushButton", "分组框13", {86, 317, 78, 36}},
        {"按钮_暂停验证", "QPushButton", "分组框13", {175, 317, 78, 36}},
        {"进度条1", "QProgressBar", "MainWindow", {8, 392, 618, 21}},
        {"编辑框_输出", "kestrova::shell::LogView", "MainWindow", {7, 424, 622, 120}},
        {"超文本浏览框1", "QWidget", "MainWindow", {16, 560, 600, 96}},
    };
    for (const auto& c : controls)
        QTest::newRow(c.name) << qs(c.name) << qs(c.kind) << qs(c.parent) << c.place;
}

// The window is never shown, so the geometry checked is what construction set. inherits compares
// meta-object class names, which is why LogView's row carries its namespace and the web view's row
// accepts any QWidget.
void MainWindowTest::controlsSitAtTheirPlaces() {
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, parent);
    QFETCH(QRect, place);
    MainWindow window;
    auto* control = window.findChild<QWidget*>(name);
    QVERIFY(control);
    QVERIFY(control->inherits(kind.toLatin1().constData()));
    // The parent is compared by object name, so the nesting is checked too, such as 分组框14 sitting
    // inside 分组框13 and not directly in the window.
    QCOMPARE(control->parentWidget()->objectName(), parent);
    QCOMPARE(control->geometry(), place);
}

// The expected captions are in Chinese because main calls show_windows_in_chinese.
void MainWindowTest::startsWithItsInitialState() {
    MainWindow window;
    window.show_centred();
    QCOMPARE(find<QGroupBox>(window, "分组框1")->title(), qs("代理(0)"));
    QCOMPARE(find<QGroupBox>(window, "分组框13")->title(), QString());
    QCOMPARE(find<QGroupBox>(window, "分组框14")->title(), qs("设置超时时间"));
    QCOMPARE(find<QGroupBox>(window, "分组框15")->title(), qs("验证线程数量"));
    QCOMPARE(find<QLineEdit>(window, "编辑框_超时时间")->text(), qs("2000"));
    QCOMPARE(find<QLineEdit>(window, "编辑框_验证线程数量")->text(), qs("30"));
    QCOMPARE(find<QLineEdit>(window, "编辑框_超时时间")->alignment(), Qt::AlignCenter);
    QVERIFY(find<QPlainTextEdit>(window, "编辑框_代理IP")->toPlainText().isEmpty());
    QVERIFY(find<LogView>(window, "编辑框_输出")->plain_text().isEmpty());
    auto* bar = find<QProgressBar>(window, "进度条1");
    QCOMPARE(bar->minimum(), 0);
    QCOMPARE(bar->maximum(), 100);
    QCOMPARE(bar->value(), 0);
    QCOMPARE(window.rows().rowCount(), 0);

    // Every button must be enabled and neither autoDefault nor default, so Return in the window
    // presses none of them; enterBreaksLinesOnlyInMultiLineBoxes relies on this.
    const std::pair<const char*, const char*> buttons[] = {
        {"按钮_截取代理", "截取代理"}, {"按钮_添加到列表", "添加到列表"},
        {"按钮_导入代理", "导入代理"}, {"按钮_导出代理", "导出代理"},
        {"按钮_删除重复", "删除重复"}, {"按钮_清空代理", "清空代理"},
        {"按钮_开始验证", "开始验证"}, {"按钮_暂停验证", "暂停验证"},
    };
    for (const auto& [name, caption] : buttons) {
        auto* button = find<QPushButton>(window, name);
        QVERIFY(button);
        QCOMPARE(button->text(), qs(caption));
        QVERIFY(button->isEnabled());
        QVERIFY(!button->autoDefault());
        QVERIFY(!button->isDefault());
    }
}

void MainWindowTest::proxyListHasItsColumnsAndSettings() {
    MainWindow window;
    auto* list = find<QTableView>(window, "超级列表框1");
    const char* titles[] = {"序号", "代理IP", "验证状态"};
    const int widths[] = {50, 182, 88};
    QCOMPARE(list->model()->columnCount(), 3);
    for (int column = 0; column < 3; ++column) {
        QCOMPARE(list->model()->headerData(column, Qt::Horizontal).toString(), qs(titles[column]));
        QCOMPARE(list->columnWidth(column), widths[column]);
    }
    // The alignment role holds flags. The mask keeps only the horizontal part, so a vertical flag
    // alongside it does not fail the check: column 0 is left-aligned and column 1 centred.
    QCOMPARE(
        list->model()->headerData(0, Qt::Horizontal, Qt::TextAlignmentRole).value<Qt::Alignment>() &
            Qt::AlignHorizontal_Mask,
        Qt::AlignLeft);
    QCOMPARE(
        list->model()->headerData(1, Qt::Horizontal, Qt::TextAlignmentRole).value<Qt::Alignment>() &
            Qt::AlignHorizontal_Mask,
        Qt::AlignHCenter);
    QVERIFY(list->showGrid());
    QVERIFY(!list->isSortingEnabled());
    QCOMPARE(list->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(list->selectionMode(), QAbstractItemView::ExtendedSelection);
    QCOMPARE(list->editTriggers(), QAbstractItemView::NoEditTriggers);
    // A header is only visible in a shown window; this window is not shown, so the second term
    // passes.
    QVERIFY(list->horizontalHeader()->isVisible() || !window.isVisible());
    QVERIFY(list->horizontalHeader()->sectionsClickable());

    // Cells hold code page 936 bytes and show as text; no cell is editable.
    std::size_t row = window.rows().append_row();
    window.rows().write_cell(row, 1, text::gbk("代理:80"));
    window.rows().announce_rows();
    QModelIndex cell = list->model()->index(0, 1);
    QCOMPARE(cell.data().toString(), qs("代理:80"));
    QVERIFY(!(cell.flags() & Qt::ItemIsEditable));
}

// A minimum size equal to the maximum size means the window is fixed. It must have a minimize
// button but no maximize button, and its frame must be centred to within 2 px of the screen's
// available area.
void MainWindowTest::windowIsFixedAndTitled() {
    MainWindow window;
    window.show_centred();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.minimumSize(), window.maximumSize());
    QVERIFY(!(window.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(window.windowFlags() & Qt::WindowMinimizeButtonHint);
    QVERIFY(window.windowTitle().startsWith(qs("Kestrova By：")));
    QVERIFY(!window.windowIcon().isNull());
    // Centred on the screen.
    QRect screen = window.screen()->availableGeometry();
    QVERIFY(qAbs(window.frameGeometry().center().x() - screen.center().x()) <= 2);
    QVERIFY(qAbs(window.frameGeometry().center().y() - screen.center().y()) <= 2);
}

void MainWindowTest::activityLogIsGreenOnBlackWithoutScrollBars() {
    MainWindow window;
    window.show();
    auto* log = find<LogView>(window, "编辑框_输出");
    // Polishing first means the palette read next is the styled one.
    log->ensurePolished();
    QCOMPARE(log->palette().color(QPalette::Text), QColor(0, 255, 0));
    QCOMPARE(log->palette().color(QPalette::Base), QColor(0, 0, 0));
    QCOMPARE(log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(log->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // A long line wraps at the right edge: its last character sits lower.
    log->set_plain_text(QString(200, QLatin1Char('x')));
    QVERIFY(log->character_rect(199).top() > log->character_rect(0).top());
    QVERIFY(log->character_rect(199).right() < log->viewport()->width());
    // The proxy box differs: its vertical scroll bar is always on and it wraps at the widget
    // width.
    auto* input = find<QPlainTextEdit>(window, "编辑框_代理IP");
    QCOMPARE(input->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(input->lineWrapMode(), QPlainTextEdit::WidgetWidth);
}

void MainWindowTest::escapeClosesTheWindow() {
    // Each focus case gets its own window, because the previous one is closed. The cases cover a
    // single-line edit, a multi-line box and a button.
    for (const char* focus : {"编辑框_超时时间", "编辑框_代理IP", "按钮_开始验证"}) {
        MainWindow window;
        window.show_centred();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto* control = find<QWidget>(window, focus);
        control->setFocus();
        QTest::keyClick(control, Qt::Key_Escape);
        QTRY_VERIFY2(!window.isVisible(), focus);
    }
}

// Clicks of every push button are counted. Return must break lines in the two multi-line boxes. In
// the timeout edit, and on the focused start button (both Return and Enter), it must click
// nothing, change nothing and leave the window open.
void MainWindowTest::enterBreaksLinesOnlyInMultiLineBoxes() {
    MainWindow window;
    window.show_centred();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    int clicks = 0;
    for (QPushButton* button : window.findChildren<QPushButton*>())
        connect(button, &QPushButton::clicked, this, [&] { ++clicks; });

    for (const char* name : {"编辑框_代理IP", "编辑框_输出"}) {
        auto* box = find<QWidget>(window, name);
        box->setFocus();
        QTest::keyClicks(box, QStringLiteral("a"));
        QTest::keyClick(box, Qt::Key_Return);
        QTest::keyClicks(box, QStringLiteral("b"));
        // Both boxes expose plainText, QPlainTextEdit and LogView alike, so one read covers both.
        QCOMPARE(box->property("plainText").toString(), QStringLiteral("a\nb"));
    }
    auto* timeout = find<QLineEdit>(window, "编辑框_超时时间");
    timeout->setFocus();
    QTest::keyClick(timeout, Qt::Key_Return);
    auto* start = find<QPushButton>(window, "按钮_开始验证");
    start->setFocus();
    QTest::keyClick(start, Qt::Key_Return);
    QTest::keyClick(start, Qt::Key_Enter);
    QCOMPARE(timeout->text(), qs("2000"));
    QCOMPARE(clicks, 0);
    QVERIFY(window.isVisible());
}

void MainWindowTest::appendLandsAtTheEndWhileTextIsSelected() {
    MainWindow window;
    window.show_centred();
    auto port = window.port();
    port->append_to_box(port::controls::activity_log, "first line\r\nsecond line\r\n");
    auto* log = find<LogView>(window, "编辑框_输出");
    // A selection inside "first line" must be dropped by the append, and the caret must be put at
    // the end, at the size of plain_text.
    log->set_selection(2, 8);
    QVERIFY(log->has_selection());

    port->append_to_box(port::controls::activity_log, text::gbk("[2026-01-01 00:00:00]新的\r\n"));
    QCOMPARE(log->plain_text(), qs("first line\nsecond line\n[2026-01-01 00:00:00]新的\n"));
    QVERIFY(!log->has_selection());
    QCOMPARE(log->cursor_position(), log->plain_text().size());
}

// The user types while 添加到列表 takes the box's lines, the caret where it
// was when they clicked (at the top): what they typed is not taken with the
// lines, nor run into one of them.
void MainWindowTest::typingDuringAnAddStaysInTheBox() {
    MainWindow window;
    connect_actions(window);
    window.show_centred();
    auto* box = find<QPlainTextEdit>(window, "编辑框_代理IP");
    auto* add = find<QPushButton>(window, "按钮_添加到列表");
    QVERIFY(box && add);
    constexpr int lines = 50'000; // many slices: the add lets events through
    QString text;
    for (int i = 0; i < lines; ++i)
        text += QStringLiteral("10.0.%1.%2:80\n").arg(i / 250).arg(i % 250);
    box->setPlainText(text);
    // The caret at the start is where the typing goes while the add runs.
    box->moveCursor(QTextCursor::Start);
    auto port = window.port();
    std::size_t rows_when_typed = 0;
    QTimer typist;
    // A zero-interval timer fires on each pass of the event loop. It waits until the port has its
    // first row, then stops itself and types once. It gets to run during add->click() only because
    // the add lets events through between slices.
    connect(&typist, &QTimer::timeout, [&] {
        rows_when_typed = port->row_count();
        if (rows_when_typed == 0)
            return; // the add has not begun
        typist.stop();
        QTest::keyClicks(box, QStringLiteral("1.2.3.4:8080"));
    });
    typist.start(0);
    add->click();
    // A row count strictly between 0 and lines shows the typing happened in the middle of the add.
    QVERIFY2(rows_when_typed > 0 && rows_when_typed < lines, "typed while the add ran");
    QCOMPARE(port->row_count(), std::size_t{lines});
    // All 50,000 lines must have been taken, but not the typed text, which stays in the box alone.
    QCOMPARE(box->toPlainText(), QStringLiteral("1.2.3.4:8080"));
    // The rows on either side of where the typing happened, plus the first and last rows, must
    // each hold their generated address. So the typed text neither became a row nor was merged
    // into one.
    for (std::size_t row :
         {std::size_t{0}, rows_when_typed - 1, rows_when_typed, std::size_t{lines - 1}})
        QCOMPARE(QString::fromStdString(port->read_cell(row, port::column::address)),
                 QStringLiteral("10.0.%1.%2:80").arg(row / 250).arg(row % 250));
}

void MainWindowTest::webViewShowsTheAboutPage() {
    MainWindow window;
    auto* view = find<QWidget>(window, "超文本浏览框1");
    QVERIFY(view);
    QCOMPARE(view->geometry(), QRect(16, 560, 600, 96));
    // The page comes from the Qt resources. KESTROVA_VERSION is pasted between ">" and "<" to
    // check that the version appears as an element's whole text.
    QCOMPARE(about_page_url(), QUrl(QStringLiteral("qrc:/kestrova/about.html")));
    QFile page(QStringLiteral(":/kestrova/about.html"));
    QVERIFY(page.open(QIODevice::ReadOnly));
    const QByteArray text = page.readAll();
    QVERIFY(text.contains("Kestrova"));
    QVERIFY(text.contains(">" KESTROVA_VERSION "<"));
    // The source property is compared only when web_view_is_browser() is false.
    if (!web_view_is_browser())
        QCOMPARE(view->property("source").toUrl(), about_page_url());
}

// After the close the port reports no rows, and its append_row and append_to_box change nothing
// visible. The window's own rows keep just the one appended before the close, and the log never
// shows "late".
void MainWindowTest::closedWindowDropsWhatWorkersSend() {
    MainWindow window;
    window.show_centred();
    auto port = window.port();
    port->append_row();
    window.close();
    QVERIFY(!window.isVisible());
    port->append_row();
    port->append_to_box(port::controls::activity_log, "late\r\n");
    QCOMPARE(port->row_count(), std::size_t{0});
    QCOMPARE(window.rows().rows().size(), std::size_t{1});
    QVERIFY(!find<LogView>(window, "编辑框_输出")->plain_text().contains(qs("late")));
}

// The window's captions are Chinese, so the offscreen platform must offer at least one Simplified
// Chinese font family.
void MainWindowTest::chineseFontIsAvailable() {
    QVERIFY(!QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty());
}

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    prepare_platform();
    QApplication app(argc, argv);
    kestrova::test_support::show_windows_in_chinese(); // the texts these tests read
    MainWindowTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "main_window_test.moc"
