// Verification on the real main window (offscreen), driven by its buttons.
#include "proxylist/list_editing.h"
#include "shell/actions.h"
#include "shell/application.h"
#include "shell/main_window.h"
#include "shell/qt_text.h"
#include "shell/settings_file.h"
#include "shell/verification_actions.h"
#include "support/loopback_server.h"
#include "support/window_language.h"
#include "text/codepage.h"

#include <QApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace kestrova;
using namespace kestrova::port;
using namespace kestrova::shell;
using namespace kestrova::verify;
using namespace kestrova::test_support;

class VerifyWindowTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void runOverTwentyLocalProxies();
    void stopAndPauseButtons();
    void clearingTheListMidRunLaunchesNothingMore();
    void probesRunBelowTheWindow();
    void probePageFromTheProgramsOptions();

private:
    std::string add_proxy(ServerLoop& loop, int n, bool good) {
        std::string address = "127.0.1." + std::to_string(n + 1);
        Reply reply = Reply::text(good ? "<p>百度一下</p>" : "<p>nothing</p>");
        reply.delay = std::chrono::milliseconds(50 + 10 * n);
        std::uint16_t port = loop.listen(
            address, 0, simulated_proxy([reply](const ReceivedRequest&) { return reply; }));
        return address + ":" + std::to_string(port);
    }
    void fill(MainWindow& window, const std::vector<std::string>& addresses) {
        auto port = window.port();
        for (const std::string& address : addresses) {
            std::size_t row = port->append_row();
            port->write_cell(row, column::number, std::to_string(row + 1));
            port->write_cell(row, column::address, address);
        }
    }
    // Proxies on loopback in the list, and the buttons connected to a
    // verifier whose probe page the proxies serve.
    std::shared_ptr<Verifier> prepare(MainWindow& window, ServerLoop& loop, int proxies,
                                      bool (*good)(int), const char* thread_limit,
                                      VerifierOptions options = {}) {
        window.show_centred();
        std::vector<std::string> addresses;
        for (int n = 0; n < proxies; ++n)
            addresses.push_back(add_proxy(loop, n, good(n)));
        fill(window, addresses);
        // Nothing serves the probe page directly, only the proxies do: the
        // window is set to take every verdict as it comes.
        options.probe_url =
            "http://127.0.0.1:" + std::to_string(test_support::unused_port("127.0.0.1")) + "/";
        options.check_probe_page = false;
        auto verifier = connect_verification(window, options);
        window.findChild<QLineEdit*>(qs("编辑框_验证线程数量"))->setText(qs(thread_limit));
        return verifier;
    }
    QPushButton* button(MainWindow& window, const char* name) {
        return window.findChild<QPushButton*>(qs(name));
    }
};

void VerifyWindowTest::runOverTwentyLocalProxies() {
    ServerLoop loop;
    MainWindow window;
    auto verifier = prepare(
        window, loop, 20, [](int n) { return n % 4 != 0; }, "8");

    QPushButton* start = button(window, "按钮_开始验证");
    QTest::mouseClick(start, Qt::LeftButton);
    QCOMPARE(start->text(), qs("停止验证"));
    QTRY_COMPARE_WITH_TIMEOUT(start->text(), qs("开始验证"), 20000);

    // Five unusable rows purged, fifteen usable renumbered.
    QCOMPARE(window.rows().rows().size(), std::size_t{15});
    for (std::size_t row = 0; row < 15; ++row) {
        QCOMPARE(window.rows().rows().read(row, column::status), text::gbk("可以用"));
        QCOMPARE(window.rows().rows().read(row, column::number), std::to_string(row + 1));
    }
    QString log = window.findChild<QWidget*>(qs("编辑框_输出"))->property("plainText").toString();
    QCOMPARE(log.count(qs("] 可以用")), 15);
    QCOMPARE(log.count(qs("] 不可用")), 5);
    QVERIFY(log.contains(qs(" - 代理验证完毕！有效代理：15 个 失效代理：5 个\n")));
    QVERIFY(log.contains(qs(" - 失效代理已清除！共清除 5 个 失效代理\n")));
    QCOMPARE(log.count(qs(" - 注意：")), 0);
    auto* bar = window.findChild<QProgressBar*>(qs("进度条1"));
    QCOMPARE(bar->value(), bar->maximum());
    QCOMPARE(bar->maximum(), 20);
    QCOMPARE(window.findChild<QGroupBox*>(qs("分组框1"))->title(), qs("代理(15)"));
    QTRY_COMPARE(verifier->running_count(), 0);
}

void VerifyWindowTest::stopAndPauseButtons() {
    ServerLoop loop;
    MainWindow window;
    auto verifier = prepare(
        window, loop, 6, [](int) { return true; }, "1");

    QPushButton* start = button(window, "按钮_开始验证");
    QPushButton* pause = button(window, "按钮_暂停验证");
    QTest::mouseClick(start, Qt::LeftButton);
    QTest::mouseClick(pause, Qt::LeftButton);
    QCOMPARE(pause->text(), qs("恢复验证"));
    QTest::mouseClick(pause, Qt::LeftButton);
    QCOMPARE(pause->text(), qs("暂停验证"));
    QTest::mouseClick(start, Qt::LeftButton);
    QCOMPARE(start->text(), qs("开始验证"));
    QCOMPARE(pause->text(), qs("暂停验证"));
    QVERIFY(!pause->isEnabled());
    QTRY_COMPARE(verifier->running_count(), 0);
    // A stopped run neither purges nor logs a summary.
    QString log = window.findChild<QWidget*>(qs("编辑框_输出"))->property("plainText").toString();
    QVERIFY(!log.contains(qs("代理验证完毕")));
    QCOMPARE(window.rows().rows().size(), std::size_t{6});
    QTest::mouseClick(start, Qt::LeftButton);
    QVERIFY(pause->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(start->text(), qs("开始验证"), 20000);
}

// The dispatcher keeps what it read of the rows ahead only while the
// window's version holds: once the list is cleared it launches nothing more,
// so no probe reports a row that has gone (its log line would have no
// address).
void VerifyWindowTest::clearingTheListMidRunLaunchesNothingMore() {
    ServerLoop loop;
    MainWindow window;
    auto verifier = prepare(
        window, loop, 40, [](int) { return true; }, "2");
    QPushButton* start = button(window, "按钮_开始验证");
    auto* log = window.findChild<QWidget*>(qs("编辑框_输出"));
    const auto log_text = [log] { return log->property("plainText").toString(); };
    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(log_text().contains(qs("] 可以用")), 20000);
    proxylist::clear_list(*window.port());
    QTRY_COMPARE_WITH_TIMEOUT(start->text(), qs("开始验证"), 20000);
    QTRY_COMPARE(verifier->running_count(), 0);
    const QString text = log_text();
    QCOMPARE(text.count(qs("IP代理 []")), 0);
    QVERIFY(text.count(qs("] 可以用")) < 10);
    QVERIFY(text.contains(qs(" - 代理验证完毕！")));
    QCOMPARE(window.rows().rows().size(), std::size_t{0});
}

// Probes run below the window: ten steps nicer than the UI thread, and as
// batch threads, whose wake-ups never take the processor from it.
void VerifyWindowTest::probesRunBelowTheWindow() {
    std::mutex mutex;
    std::vector<std::pair<int, int>> seen; // scheduling policy and nice value
    VerifierOptions options;
    options.on_probe_result = [&](const ProbeResult&) {
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        std::lock_guard lock(mutex);
        seen.emplace_back(sched_getscheduler(0), errno == 0 ? nice : -100);
    };
    ServerLoop loop;
    MainWindow window;
    auto verifier = prepare(
        window, loop, 3, [](int) { return true; }, "3", options);
    const int window_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    QPushButton* start = button(window, "按钮_开始验证");
    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(start->text(), qs("开始验证"), 20000);
    QTRY_COMPARE(verifier->running_count(), 0);
    std::lock_guard lock(mutex);
    QCOMPARE(seen.size(), std::size_t{3});
    for (const auto& [policy, nice] : seen) {
        QCOMPARE(policy, SCHED_BATCH);
        QCOMPARE(nice, std::min(window_nice + 10, 19));
    }
}

// The probe page, marker and direct check given to the program reach the run:
// one proxy answers the given marker only when asked for the given page, the
// other only ever the default marker; the page is never fetched directly.
void VerifyWindowTest::probePageFromTheProgramsOptions() {
    std::atomic<int> direct_fetches{0};
    ServerLoop loop;
    const std::uint16_t page_port = loop.listen("127.0.0.1", 0, [&](const ReceivedRequest&) {
        ++direct_fetches;
        return Reply::text("<p>kestrova-ok</p>");
    });
    const std::string page = "http://127.0.0.1:" + std::to_string(page_port) + "/kestrova-probe";
    auto add = [&](std::string address, bool knows_the_page) {
        std::uint16_t port = loop.listen(
            address, 0, simulated_proxy([page, knows_the_page](const ReceivedRequest& request) {
                const bool asked_for_it = knows_the_page && request.target == page;
                return Reply::text(asked_for_it ? "<p>kestrova-ok</p>" : "<p>百度一下</p>");
            }));
        return address + ":" + std::to_string(port);
    };
    const std::string knows = add("127.0.1.1", true);
    const std::string default_only = add("127.0.1.2", false);

    const ProbeSettingsChoice choice =
        choose_probe_settings(parse_window_arguments({"--probe-url", page, "--marker",
                                                      "kestrova-ok", "--no-direct-check"}),
                              read_settings_file("/nonexistent/kestrova.ini"));
    QCOMPARE(choice.error, std::string());
    MainWindow window;
    window.show_centred();
    connect_actions(window, choice.settings);
    fill(window, {knows, default_only});

    QPushButton* start = button(window, "按钮_开始验证");
    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(start->text(), qs("开始验证"), 20000);
    QCOMPARE(window.rows().rows().size(), std::size_t{1});
    QCOMPARE(window.rows().rows().read(0, column::address), knows);
    QCOMPARE(window.rows().rows().read(0, column::status), text::gbk("可以用"));
    // A run checks the page directly before it can end: this one did not.
    QCOMPARE(direct_fetches.load(), 0);
}

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    prepare_platform();
    QApplication app(argc, argv);
    kestrova::test_support::show_windows_in_chinese(); // the texts these tests read
    VerifyWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "verify_window_test.moc"
