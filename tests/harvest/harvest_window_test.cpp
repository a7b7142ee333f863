// The real harvest window on the offscreen platform.
#include "harvest/harvest_control_names.h"
#include "page_server.h"
#include "port/control_names.h"
#include "port/timestamp.h"
#include "shell/application.h"
#include "shell/harvest_actions.h"
#include "shell/harvest_window.h"
#include "shell/main_window.h"
#include "shell/qt_text.h"
#include "support/memory_window_port.h"
#include "support/window_language.h"
#include "text/codepage.h"
#include "text/text.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

using namespace kestrova;
using namespace kestrova::port;
using namespace kestrova::shell;
using namespace std::chrono_literals;
using harvest_test::pages;
using harvest_test::Reply;
using test_support::LoopbackServer;
using test_support::MemoryWindowPort;
namespace names = harvest::controls;

// Qt Test runs each private slot as a test in declaration order, calling init before and cleanup
// after each one. This single fixture object lives across all the tests, so memory_main_ is shared
// by every window that open() creates.
class HarvestWindowTest : public QObject {
    Q_OBJECT

private:
    /// Opens the harvest window for an in-memory main window.
    HarvestWindow& open() {
        // open_harvest_window hands back a reference, and current_harvest_window later finds the
        // same window so cleanup can delete it. A failed expose only warns, so the test goes on
        // and fails at a later check instead of here.
        HarvestWindow& window = open_harvest_window(memory_main_);
        if (!QTest::qWaitForWindowExposed(&window))
            qWarning("harvest window not exposed");
        return window;
    }
    // Looks the child up by object name through qs. A miss is logged with the name and returns
    // null, so the failure that follows can be traced to the control.
    template <typename T> T* find(QWidget& window, const char* name) {
        auto* widget = window.findChild<T*>(qs(name));
        if (!widget)
            qWarning("missing control %s", name);
        return widget;
    }
    /// The log entry of one page; `note` (UTF-8) follows the count.
    static std::string entry(const std::string& address, int count, const char* note = "") {
        // Builds the exact bytes the main window's log is expected to hold for one page. The
        // literal parts go through text::gbk, while the address and count are appended as they
        // are. Each entry ends in CR LF and carries the timestamp of the clock pinned in init, so
        // entry(url, 2) is one page that gave two matches.
        return text::gbk("[2026-05-01 12:00:00]探测到地址：[") + address +
               text::gbk("]\r\n共有代理数量：") + std::to_string(count) + text::gbk(note) + "\r\n";
    }
    // Only visible top-level widgets that carry the harvest window's object name are counted. Each
    // bool adds 0 or 1.
    static int harvest_windows_on_screen() {
        int count = 0;
        for (QWidget* widget : QApplication::topLevelWidgets())
            count += widget->objectName() == qs(names::window) && widget->isVisible();
        return count;
    }

    // An in-memory main-window port that open() connects the harvest window to. Tests that need a
    // real MainWindow pass their own port instead.
    std::shared_ptr<MemoryWindowPort> memory_main_ = MemoryWindowPort::main_window();

private Q_SLOTS:
    void init() {
        // A fixed clock makes the log timestamps predictable. cleanup restores it by passing an
        // empty function.
        set_clock([] { return LocalTime{2026, 5, 1, 12, 0, 0}; });
    }
    void cleanup() {
        // Deletes any window a test left open, so the next test starts with no current harvest
        // window. Tests that close their window themselves leave nothing here.
        if (HarvestWindow* window = current_harvest_window())
            delete window;
        set_clock({});
    }

    void controlsSitAtTheirPlaces_data();
    void controlsSitAtTheirPlaces();
    void startsWithItsInitialState();
    void windowIsFixedUntitledOwnerlessAndCentred();
    void escapeClosesAndDeletesTheWindow();
    void enterBreaksLinesOnlyInTheSourceList();
    void secondClickBringsTheOpenWindowToTheFront();
    void harvestFillsTheMainWindow();
    void harvestMatchesPastNulAndLogsAPageCutAtTheSizeLimit();
    void closingTheWindowMidRunLetsTheRunFinish();
};

// One row per control, keyed by its object name. Each rect is in its parent's coordinates, so 编辑框1
// at (8, 16) is measured inside 分组框1.
void HarvestWindowTest::controlsSitAtTheirPlaces_data() {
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
        {"分组框1", "QGroupBox", "HarvestWindow", {8, 8, 392, 184}},
        {"编辑框1", "QPlainTextEdit", "分组框1", {8, 16, 376, 152}},
        {"分组框2", "QGroupBox", "HarvestWindow", {8, 192, 392, 65}},
        {"编辑框2", "QLineEdit", "分组框2", {8, 19, 296, 36}},
        {"按钮1", "QPushButton", "分组框2", {312, 18, 72, 36}},
        {"进度条1", "QProgressBar", "HarvestWindow", {408, 15, 32, 241}},
    };
    for (const auto& c : controls)
        QTest::newRow(c.name) << qs(c.name) << qs(c.kind) << qs(c.parent) << c.place;
}

void HarvestWindowTest::controlsSitAtTheirPlaces() {
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, parent);
    QFETCH(QRect, place);
    // The window is built but never shown, so the geometry checked is the one set at construction.
    HarvestWindow window;
    auto* control = window.findChild<QWidget*>(name);
    QVERIFY(control);
    // inherits takes a C string class name, hence the Latin-1 conversion.
    QVERIFY(control->inherits(kind.toLatin1().constData()));
    QCOMPARE(control->parentWidget()->objectName(), parent);
    QCOMPARE(control->geometry(), place);
}

void HarvestWindowTest::startsWithItsInitialState() {
    HarvestWindow& window = open();
    QCOMPARE(find<QGroupBox>(window, "分组框1")->title(), qs("获取地址（一行一个）"));
    QCOMPARE(find<QGroupBox>(window, "分组框2")->title(), qs("正则表达式"));

    // Five page addresses, CR LF between them and none after the last.
    const std::string sources = window.port()->box_text(names::source_list);
    // Checking for exactly five pieces and no trailing CR LF together pins the layout of the
    // initial list.
    const std::vector<std::string> lines = text::split(sources, text::crlf);
    QCOMPARE(lines.size(), std::size_t{5});
    QVERIFY(!sources.ends_with("\r\n"));
    for (const std::string& line : lines)
        QVERIFY2(line.starts_with("https://") && line.ends_with(".txt"), line.c_str());
    auto* source_list = find<QPlainTextEdit>(window, "编辑框1");
    QCOMPARE(source_list->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);

    QCOMPARE(window.port()->box_text(names::pattern), std::string(R"(\d+\.\d+\.\d+\.\d+\:\d+)"));
    auto* button = find<QPushButton>(window, "按钮1");
    QCOMPARE(button->text(), qs("开始获取"));
    QVERIFY(button->isEnabled());
    // With both autoDefault and default off, Return pressed in the window cannot trigger the
    // button; enterBreaksLinesOnlyInTheSourceList relies on this.
    QVERIFY(!button->autoDefault());
    QVERIFY(!button->isDefault());

    // The bar starts at the range 0 to 100; a harvest run later sets the maximum to the page
    // count, as harvestFillsTheMainWindow shows.
    auto* bar = find<QProgressBar>(window, "进度条1");
    QCOMPARE(bar->orientation(), Qt::Vertical);
    QCOMPARE(bar->minimum(), 0);
    QCOMPARE(bar->maximum(), 100);
    QCOMPARE(bar->value(), 0);
    QVERIFY(!bar->isTextVisible());
}

void HarvestWindowTest::windowIsFixedUntitledOwnerlessAndCentred() {
    HarvestWindow& window = open();
    QVERIFY(window.isWindow());
    QVERIFY(!window.parentWidget());
    QCOMPARE(window.windowModality(), Qt::NonModal);
    QVERIFY(window.windowTitle().isEmpty());
    QCOMPARE(window.size(), QSize(451, 259));
    // Equal minimum and maximum sizes make the window fixed. The centring check allows 2 px either
    // way for rounding.
    QCOMPARE(window.minimumSize(), window.maximumSize());
    QVERIFY(!(window.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(window.windowFlags() & Qt::WindowMinimizeButtonHint);
    QRect screen = window.screen()->availableGeometry();
    QVERIFY(qAbs(window.frameGeometry().center().x() - screen.center().x()) <= 2);
    QVERIFY(qAbs(window.frameGeometry().center().y() - screen.center().y()) <= 2);
}

void HarvestWindowTest::escapeClosesAndDeletesTheWindow() {
    // Each pass opens a fresh window with a different control focused. The QPointer turns null
    // once the window is deleted, so QTRY keeps polling until the deferred deletion has run.
    for (const char* focus : {"编辑框1", "编辑框2", "按钮1"}) {
        QPointer<HarvestWindow> window = &open();
        auto* control = find<QWidget>(*window, focus);
        control->setFocus();
        QTest::keyClick(control, Qt::Key_Escape);
        QTRY_VERIFY2(window.isNull(), focus);
        QVERIFY(!current_harvest_window());
    }
}

void HarvestWindowTest::enterBreaksLinesOnlyInTheSourceList() {
    HarvestWindow& window = open();
    // Return in the pattern box, and both Return and Enter on the focused button, must cause no
    // click, leave the pattern unchanged and keep the window open.
    QSignalSpy clicks(window.start_button(), &QAbstractButton::clicked);
    auto* sources = find<QPlainTextEdit>(window, "编辑框1");
    sources->clear();
    sources->setFocus();
    QTest::keyClicks(sources, QStringLiteral("a"));
    QTest::keyClick(sources, Qt::Key_Return);
    QTest::keyClicks(sources, QStringLiteral("b"));
    // QPlainTextEdit reports the typed line break as "\n".
    QCOMPARE(sources->toPlainText(), QStringLiteral("a\nb"));

    auto* pattern = find<QLineEdit>(window, "编辑框2");
    pattern->setFocus();
    QTest::keyClick(pattern, Qt::Key_Return);
    window.start_button()->setFocus();
    QTest::keyClick(window.start_button(), Qt::Key_Return);
    QTest::keyClick(window.start_button(), Qt::Key_Enter);
    QCOMPARE(pattern->text(), QStringLiteral(R"(\d+\.\d+\.\d+\.\d+\:\d+)"));
    QCOMPARE(clicks.count(), 0);
    QVERIFY(window.isVisible());
}

void HarvestWindowTest::secondClickBringsTheOpenWindowToTheFront() {
    MainWindow main;
    // Wires the main window's harvest button to open the harvest window, as the application does.
    connect_harvest_actions(main);
    main.show_centred();
    QVERIFY(QTest::qWaitForWindowExposed(&main));
    QAbstractButton* harvest_button = main.button(port::controls::harvest_button);

    harvest_button->click();
    QPointer<HarvestWindow> harvest = current_harvest_window();
    QVERIFY(harvest);
    QVERIFY(QTest::qWaitForWindowExposed(harvest));
    // Minimising the window and moving activation to main forces the second click to restore and
    // raise the existing window.
    harvest->showMinimized();
    QTRY_VERIFY(harvest->isMinimized());
    main.activateWindow();
    QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(&main));

    harvest_button->click();
    // The second click reuses the same object, and exactly one harvest window stays visible.
    QCOMPARE(current_harvest_window(), harvest.data());
    QVERIFY(!harvest->isMinimized());
    QVERIFY(harvest->isVisible());
    QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(harvest.data()));
    QCOMPARE(harvest_windows_on_screen(), 1);

    // Once closed, the next click opens a new window with the initial texts.
    harvest->findChild<QLineEdit*>(qs(names::pattern))->setText(QStringLiteral("typed"));
    harvest->close();
    QTRY_VERIFY(harvest.isNull());
    harvest_button->click();
    QVERIFY(current_harvest_window());
    QCOMPARE(current_harvest_window()->port()->box_text(names::pattern),
             std::string(R"(\d+\.\d+\.\d+\.\d+\:\d+)"));
}

void HarvestWindowTest::harvestFillsTheMainWindow() {
    // /a holds two addresses and /b holds one, so the expected counts are 2 and 1.
    LoopbackServer server(pages(
        {{"/a", Reply::text("1.2.3.4:80 x 5.6.7.8:8080")}, {"/b", Reply::text("9.9.9.9:99")}}));
    MainWindow main;
    connect_harvest_actions(main);
    main.show_centred();
    main.button(port::controls::harvest_button)->click();
    HarvestWindow* harvest = current_harvest_window();
    QVERIFY(harvest);
    harvest->findChild<QPlainTextEdit*>(qs(names::source_list))
        ->setPlainText(qs(server.url("/a") + "\n" + server.url("/b")));

    harvest->start_button()->click();

    auto* bar = harvest->findChild<QProgressBar*>(qs(names::progress_bar));
    // The bar's maximum becomes the number of sources and its value counts the finished pages; the
    // test waits up to 20 s. Log entries follow source order, and each match lands in the proxy
    // input followed by CR LF.
    QTRY_COMPARE_WITH_TIMEOUT(bar->value(), 2, 20000);
    QCOMPARE(bar->maximum(), 2);
    QCOMPARE(main.port()->box_text(port::controls::activity_log),
             entry(server.url("/a"), 2) + entry(server.url("/b"), 1));
    QCOMPARE(main.port()->box_text(port::controls::proxy_input),
             std::string("1.2.3.4:80\r\n5.6.7.8:8080\r\n9.9.9.9:99\r\n"));
}

// A match that holds a NUL byte reaches the real input box whole (the NUL as
// '?'), and so do the matches after it.
void HarvestWindowTest::harvestMatchesPastNulAndLogsAPageCutAtTheSizeLimit() {
    // The length of 26 keeps the embedded NUL bytes. /long never ends, so the fetch stops at
    // max_body.
    LoopbackServer server(
        pages({{"/nul", Reply::text(std::string("a\0b 1.2.3.4:80\0 5.6.7.8:80", 26))},
               {"/long", Reply::endless("9.9.9.9:99 ")}}));
    MainWindow main;
    main.show_centred();
    harvest::HarvestSettings settings;
    settings.fetch.max_body = 1100;
    // Opened on the real main window's port with custom settings, rather than through open().
    HarvestWindow& harvest = open_harvest_window(main.port(), settings);
    find<QPlainTextEdit>(harvest, "编辑框1")
        ->setPlainText(qs(server.url("/nul") + "\n" + server.url("/long")));
    // The first alternative matches "a\0b", so /nul yields 3 matches.
    find<QLineEdit>(harvest, "编辑框2")->setText(qs(R"(a.b|\d+\.\d+\.\d+\.\d+:\d+)"));

    harvest.start_button()->click();

    auto* bar = find<QProgressBar>(harvest, std::string(names::progress_bar).c_str());
    QTRY_COMPARE_WITH_TIMEOUT(bar->value(), 2, 20000);
    QCOMPARE(main.port()->box_text(port::controls::activity_log),
             entry(server.url("/nul"), 3) +
                 entry(server.url("/long"), 100,
                       "（页面超过 1100 字节 的大小上限，只读取了前 1100 字节）"));
    std::string long_page;
    for (int i = 0; i < 100; ++i)
        long_page += "9.9.9.9:99\r\n";
    // In the input box the NUL byte appears as '?'.
    QCOMPARE(main.port()->box_text(port::controls::proxy_input),
             "a?b\r\n1.2.3.4:80\r\n5.6.7.8:80\r\n" + long_page);
}

void HarvestWindowTest::closingTheWindowMidRunLetsTheRunFinish() {
    Reply slow = Reply::text("1.2.3.4:80");
    // The 300 ms delay keeps later pages pending, so the window can be closed after the first
    // entry while the run is still going.
    slow.delay = 300ms;
    LoopbackServer server(pages({{"/", slow}}));
    MainWindow main;
    main.show_centred();
    QPointer<HarvestWindow> harvest = &open_harvest_window(main.port());
    const std::string url = server.url("/");
    harvest->findChild<QPlainTextEdit*>(qs(names::source_list))
        ->setPlainText(qs(url + "\n" + url + "\n" + url));

    harvest->start_button()->click();
    auto log = [&] { return main.port()->box_text(port::controls::activity_log); };
    // The test waits for exactly one entry and then closes the window.
    QTRY_COMPARE_WITH_TIMEOUT(log(), entry(url, 1), 20000);
    harvest->close();
    QTRY_VERIFY(harvest.isNull());

    // The remaining two pages are still logged, and their matches still reach the main window
    // after the harvest window is gone.
    QTRY_COMPARE_WITH_TIMEOUT(log(), entry(url, 1) + entry(url, 1) + entry(url, 1), 20000);
    QTRY_COMPARE(main.port()->box_text(port::controls::proxy_input),
                 std::string("1.2.3.4:80\r\n1.2.3.4:80\r\n1.2.3.4:80\r\n"));
}

int main(int argc, char** argv) {
    // The platform is chosen when QApplication is constructed, so the variable must be set before
    // that.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    prepare_platform();
    QApplication app(argc, argv);
    kestrova::test_support::show_windows_in_chinese(); // the texts these tests read
    HarvestWindowTest test;
    // qExec runs every private slot of the fixture.
    return QTest::qExec(&test, argc, argv);
}
#include "harvest_window_test.moc"
