// The proxy list buttons of the real main window (offscreen), with the file
// dialogs and message boxes answered by script.
#include "list_test_support.h"
#include "port/control_names.h"
#include "shell/actions.h"
#include "shell/application.h"
#include "shell/main_window.h"
#include "shell/qt_text.h"
#include "support/window_language.h"
#include "text/codepage.h"

#include <QAbstractButton>
#include <QAbstractItemModelTester>
#include <QGroupBox>
#include <QPlainTextEdit>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <memory>
#include <random>

using namespace kestrova;
using namespace kestrova::port;
using namespace kestrova::shell;

// Each test runs against a freshly built main window: init creates it and cleanup destroys it, so
// no rows, dialog answers or scratch files carry over from one test to the next.
class ListWindowTest : public QObject {
    Q_OBJECT

private:
    // Looks the button up by its control name through the window and clicks it at once; when the
    // action lets events through while it works, a zero-delay timer set beforehand runs inside
    // this call.
    void click(std::string_view name) {
        QAbstractButton* button = window_->button(name);
        QVERIFY(button);
        QTest::mouseClick(button, Qt::LeftButton);
    }
    // setPlainText replaces whatever the input box held, so each call starts the box afresh.
    void type_proxies(const QString& text) {
        window_->findChild<QPlainTextEdit*>(qs(port::controls::proxy_input))->setPlainText(text);
    }
    // The group box title carries the list's row count, e.g. 代理(2) after two lines are added; it
    // is current as soon as a click returns, so tests read it without waiting.
    QString caption() {
        return window_->findChild<QGroupBox*>(qs(port::controls::proxy_frame))->title();
    }
    QTableView* list() { return window_->findChild<QTableView*>(qs(port::controls::proxy_list)); }
    /// What the list view shows in a column, row by row.
    QStringList shown(int column) {
        QStringList cells;
        // Reads through the view's model, not the port, so it sees only rows the model has already
        // announced to the view; callers wait on rowCount first.
        QAbstractItemModel* model = list()->model();
        for (int row = 0; row < model->rowCount(); ++row)
            cells << model->index(row, column).data().toString();
        return cells;
    }
    QStringList lines(std::initializer_list<const char*> texts) {
        QStringList result;
        for (const char* text : texts)
            result << qs(text);
        return result;
    }

    std::unique_ptr<MainWindow> window_;
    // Shared with the window's port, so the test can queue file choices and afterwards read back
    // the messages and file requests the actions made.
    std::shared_ptr<ScriptedDialogs> dialogs_;
    std::unique_ptr<testing::ScratchFolder> folder_;

private Q_SLOTS:
    void init();
    void cleanup();
    void addMovesTheInputBoxIntoTheList();
    void importAndExportGoThroughTheDialogs();
    void removeDuplicatesReportsAndTheViewFollows();
    void clearEmptiesListAndView();
    void aClearDuringALongAddLeavesTheRestOfTheBatch();
    void aClearDuringRemovingDuplicatesEndsIt();
    void whatArrivesInTheBoxDuringALongAddStays();
    void theViewHearsOfEveryChangeConsistently();
};

void ListWindowTest::init() {
    window_ = std::make_unique<MainWindow>();
    dialogs_ = std::make_shared<ScriptedDialogs>();
    // The scripted dialogs go in before connect_actions and before any click, so the actions'
    // dialogs and message boxes are answered from the script.
    window_->port()->set_dialogs(dialogs_);
    connect_actions(*window_);
    window_->show_centred();
    // Mouse clicks need a shown, exposed window, even on the offscreen platform.
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    folder_ = std::make_unique<testing::ScratchFolder>();
}

void ListWindowTest::cleanup() {
    window_.reset();
    folder_.reset();
}

void ListWindowTest::addMovesTheInputBoxIntoTheList() {
    // Two lines, one with a non-ASCII host part, plus a trailing newline that must not become a
    // third row.
    type_proxies(qs("1.1.1.1:80\n代理:81\n"));
    click(port::controls::add_button);
    // The caption and the emptied box are checked straight after the click; the view's row count
    // is waited for with QTRY because the model announces rows in batches.
    QCOMPARE(caption(), qs("代理(2)"));
    QVERIFY(window_->findChild<QPlainTextEdit*>(qs(port::controls::proxy_input))
                ->toPlainText()
                .isEmpty());
    QTRY_COMPARE(list()->model()->rowCount(), 2);
    // Column 0 numbers rows from 1, column 1 holds the address as typed, and column 2, the status,
    // stays empty for typed lines.
    QCOMPARE(shown(0), lines({"1", "2"}));
    QCOMPARE(shown(1), lines({"1.1.1.1:80", "代理:81"}));
    QCOMPARE(shown(2), lines({"", ""}));
}

void ListWindowTest::importAndExportGoThroughTheDialogs() {
    std::string file = folder_->file("in.txt");
    // One line ends in a bare \n and one in \r\n; both must come in as clean addresses.
    testing::write_file(file, "1.1.1.1:80\n2.2.2.2:81\r\n");
    dialogs_->queue_file_choice(qs(file));
    click(port::controls::import_button);
    QCOMPARE(caption(), qs("代理(2)"));
    // Imported rows get a status in column 2, unlike rows added from the box.
    QTRY_COMPARE(shown(2), lines({"等待验证", "等待验证"}));

    // The chosen name has no extension; the export writes out.txt, with every line ending in \r\n
    // whatever the imported file used.
    dialogs_->queue_file_choice(qs(folder_->file("out")));
    click(port::controls::export_button);
    QCOMPARE(testing::read_file(folder_->file("out.txt")),
             std::string("1.1.1.1:80\r\n2.2.2.2:81\r\n"));
    QCOMPARE(dialogs_->messages(), std::vector<QString>{qs("保存成功！")});

    std::vector<FileDialogRequest> requests = dialogs_->file_requests();
    // One request per click, in order: the import's dialog and then the export's.
    QCOMPARE(requests.size(), 2u);
    QCOMPARE(requests[0].dialog, std::string(port::controls::import_dialog));
    QCOMPARE(requests[1].dialog, std::string(port::controls::export_dialog));
    QVERIFY(!requests[1].confirm_overwrite);
    // The export dialog opens in the scratch folder, the one the imported file came from.
    QCOMPARE(requests[1].initial_directory, folder_->path().string());
}

void ListWindowTest::removeDuplicatesReportsAndTheViewFollows() {
    QString box;
    for (int i = 0; i < 3000; ++i)
        box += QStringLiteral("10.0.%1.%2:80\n").arg(i % 1000 / 100).arg(i % 100);
    type_proxies(box);
    click(port::controls::add_button);
    QTRY_COMPARE(list()->model()->rowCount(), 3000);
    // A selected row while the list shrinks exercises the view with rows removed under a
    // selection.
    list()->selectRow(5);

    click(port::controls::dedup_button);
    QCOMPARE(dialogs_->messages(), std::vector<QString>{qs("共删除2000个重复内容！")});
    QCOMPARE(caption(), qs("代理(1000)"));
    QTRY_COMPARE(list()->model()->rowCount(), 1000);
    QStringList numbers = shown(0);
    QStringList addresses = shown(1);
    // Survivors keep the order of their first appearance and are numbered again from 1 with no
    // gaps.
    for (int row = 0; row < 1000; ++row) {
        QCOMPARE(numbers[row], QString::number(row + 1));
        QCOMPARE(addresses[row], QStringLiteral("10.0.%1.%2:80").arg(row / 100).arg(row % 100));
    }
}

void ListWindowTest::clearEmptiesListAndView() {
    type_proxies(QStringLiteral("a:1\nb:2"));
    click(port::controls::add_button);
    QTRY_COMPARE(list()->model()->rowCount(), 2);
    click(port::controls::clear_button);
    QCOMPARE(caption(), qs("代理(0)"));
    // Both the port's rows and the view's model must be empty, the view without waiting.
    QCOMPARE(window_->port()->row_count(), 0u);
    QCOMPARE(list()->model()->rowCount(), 0);
}

// The add lets messages through after its first slice of work; the timer
// clicks the clear button there, and the add goes on after it.
void ListWindowTest::aClearDuringALongAddLeavesTheRestOfTheBatch() {
    // Large enough that the add needs more than one slice of work, so the zero-delay timer fires
    // in the middle of it.
    const int lines_in_box = 300'000;
    QString box;
    for (int i = 1; i <= lines_in_box; ++i)
        box += QStringLiteral("10.%1.%2.1:80\n").arg(i / 256 % 256).arg(i % 256);
    type_proxies(box);
    bool cleared = false;
    // Runs at the first point the add processes events; the clear removes what had been added so
    // far.
    QTimer::singleShot(0, this, [&] {
        cleared = true;
        click(port::controls::clear_button);
    });
    click(port::controls::add_button);
    // The timer ran inside the click, so the clear really happened during the add.
    QVERIFY(cleared);
    WindowPort& port = *window_->port();
    std::size_t rows = port.row_count();
    // Rows after the clear keep the numbers of their lines in the box: if 20000 lines went in
    // before the clear, the first row is numbered 20001 and 280000 rows remain, the last numbered
    // 300000.
    QVERIFY(rows > 0 && rows < static_cast<std::size_t>(lines_in_box));
    int first = std::stoi(port.read_cell(0, port::column::number));
    QCOMPARE(rows, static_cast<std::size_t>(lines_in_box - first + 1));
    QCOMPARE(port.read_cell(rows - 1, port::column::number), std::to_string(lines_in_box));
    QCOMPARE(caption(), qs("代理(") + QString::number(rows) + QStringLiteral(")"));
    QTRY_COMPARE(list()->model()->rowCount(), static_cast<int>(rows));
}

// A harvest run appending and the user typing while a long add runs: both
// stay in the box, and every line that was there becomes one row.
void ListWindowTest::whatArrivesInTheBoxDuringALongAddStays() {
    const int lines_in_box = 300'000;
    QString box;
    for (int i = 1; i <= lines_in_box; ++i)
        box += QStringLiteral("10.%1.%2.1:80\n").arg(i / 256 % 256).arg(i % 256);
    type_proxies(box);
    auto* input = window_->findChild<QPlainTextEdit*>(qs(port::controls::proxy_input));
    bool arrived = false;
    // During the add, a line is appended to the box as a harvest run would do and text is typed at
    // its end.
    QTimer::singleShot(0, this, [&] {
        arrived = true;
        window_->port()->append_to_box(port::controls::proxy_input, "192.0.2.1:80\r\n");
        input->setFocus();
        input->moveCursor(QTextCursor::End);
        QTest::keyClicks(input, QStringLiteral("typed:81"));
    });
    click(port::controls::add_button);
    QVERIFY(arrived);
    QCOMPARE(window_->port()->row_count(), static_cast<std::size_t>(lines_in_box));
    QCOMPARE(window_->port()->read_cell(lines_in_box - 1, port::column::address),
             std::string("10.147.224.1:80"));
    // The box keeps exactly what arrived during the add, the appended \r\n shown as a newline,
    // while the lines taken into the list are gone from it.
    QCOMPARE(input->toPlainText(), QStringLiteral("192.0.2.1:80\ntyped:81"));
    QCOMPARE(caption(), qs("代理(") + QString::number(lines_in_box) + QStringLiteral(")"));
}

void ListWindowTest::aClearDuringRemovingDuplicatesEndsIt() {
    WindowPort& port = *window_->port();
    // Every address twice in a row, so the first slice of work removes some.
    for (int i = 0; i < 400'000; ++i)
        port.write_cell(port.append_row(), port::column::address, std::to_string(i / 2));
    // Runs after the removal's first slice of work, so the clear lands in the middle of it.
    QTimer::singleShot(0, this, [&] { click(port::controls::clear_button); });
    click(port::controls::dedup_button);
    QCOMPARE(port.row_count(), 0u);
    // Exactly one report still appears, carrying whatever count was removed before the clear.
    QCOMPARE(dialogs_->messages().size(), 1u);
    QVERIFY(dialogs_->messages()[0].startsWith(qs("共删除")));
    QCOMPARE(caption(), qs("代理(0)"));
    QTRY_COMPARE(list()->model()->rowCount(), 0);
}

// The model tells the view of changes in batches; Qt's model tester checks
// every signal against the model, and in the end the view shows the rows.
void ListWindowTest::theViewHearsOfEveryChangeConsistently() {
    ProxyTableModel& model = window_->rows();
    // In QtTest mode every mismatch between the model's signals and its data is reported as a test
    // failure.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // A fixed seed makes the 3000 steps the same sequence on every run.
    std::mt19937 random(5);
    int next = 0;
    for (int step = 0; step < 3000; ++step) {
        std::size_t rows = model.rows().size();
        // Of 100 rolls: 40 append, 30 remove a row, 15 rewrite a number, 1 removes everything, 9
        // let events through so batched announcements reach the view, and 5 announce rows
        // directly; an empty model always appends.
        unsigned roll = random() % 100;
        if (roll < 40 || rows == 0)
            model.write_cell(model.append_row(), port::column::address,
                             "a" + std::to_string(next++));
        else if (roll < 70)
            model.remove_row(random() % rows);
        else if (roll < 85)
            model.write_cell(random() % rows, port::column::number, std::to_string(step));
        else if (roll == 85)
            model.remove_all_rows();
        else if (roll < 95)
            QCoreApplication::processEvents();
        else
            model.announce_rows();
        // Stops at the first failure the tester reported instead of piling up thousands more.
        if (QTest::currentTestFailed())
            return;
    }
    // Waits for pending announcements to arrive; afterwards every cell the view reads must equal
    // the stored row's text.
    QTRY_COMPARE(static_cast<std::size_t>(model.rowCount()), model.rows().size());
    for (int row = 0; row < model.rowCount(); ++row)
        for (int column = 0; column < ProxyRows::column_count; ++column)
            QCOMPARE(model.index(row, column).data().toString(),
                     to_qstring(model.rows().read(static_cast<std::size_t>(row), column)));
}

int main(int argc, char** argv) {
    // Set before the QApplication exists, since the platform plugin is chosen when it is created.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    prepare_platform();
    QApplication app(argc, argv);
    kestrova::test_support::show_windows_in_chinese(); // the texts these tests read
    ListWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "list_window_test.moc"
