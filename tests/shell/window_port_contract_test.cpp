// One body of tests for every implementation of the window port: the
// in-memory window and the real main window (offscreen).
#include "port/control_names.h"
#include "shell/application.h"
#include "shell/log_view.h"
#include "shell/main_window.h"
#include "shell/qt_text.h"
#include "shell/qt_window_port.h"
#include "shell/thread_bridge.h"
#include "support/memory_window_port.h"
#include "support/window_language.h"
#include "text/codepage.h"
#include "text/text.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace kestrova::shell {
namespace {

using text::gbk;

// Snapshot of one progress bar. It stays at zeros when QtPort cannot find the bar.
struct Progress {
    int maximum = 0;
    int position = 0;
};

// A window under test: the port; what the test sets up and looks at besides
// the port (the user's side of the window); and a way to let the UI thread
// serve calls from workers while the test thread waits for them.
struct PortUnderTest {
    virtual ~PortUnderTest() = default;
    // The port is owned by the PortUnderTest object and lives as long as it does.
    virtual port::WindowPort& port() = 0;
    virtual std::string caption(std::string_view control) = 0;
    virtual void set_box_text(std::string_view control, std::string_view text) = 0;
    virtual bool is_enabled(std::string_view control) = 0;
    virtual Progress progress(std::string_view bar) = 0;
    // Runs on the test thread. Returns once done() is true or 30 seconds have passed; running out
    // of time just returns and leaves the failure to the test's own checks.
    virtual void serve_until(const std::function<bool()>& done) = 0;
};

struct MemoryPort : PortUnderTest {
    // The in-memory window is built the way the main window starts, so it carries the same initial
    // texts the contract test expects.
    std::unique_ptr<test_support::MemoryWindowPort> window =
        test_support::MemoryWindowPort::main_window();
    port::WindowPort& port() override { return *window; }
    std::string caption(std::string_view control) override { return window->caption(control); }
    void set_box_text(std::string_view control, std::string_view text) override {
        window->set_box_text(control, text);
    }
    bool is_enabled(std::string_view control) override { return window->is_enabled(control); }
    Progress progress(std::string_view bar) override {
        return {window->progress_maximum(bar), window->progress_position(bar)};
    }
    void serve_until(const std::function<bool()>& done) override {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Only polls every millisecond, with nothing run in between, until the workers report done
        // or 30 seconds have passed.
        while (!done() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

struct QtPort : PortUnderTest {
    // A real MainWindow. Its widgets are found by object names equal to the port's control names.
    std::unique_ptr<MainWindow> window = std::make_unique<MainWindow>();
    port::WindowPort& port() override { return *window->port(); }
    template <typename Widget> Widget* find(std::string_view name) {
        auto* widget = window->findChild<Widget*>(qs(name));
        // A missing widget records a non-fatal failure and yields null, so callers fall back to an
        // empty string, false or zero progress.
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    std::string caption(std::string_view control) override {
        // Frames are group boxes, so those are looked up quietly first. Only the button lookup is
        // expected to succeed.
        if (auto* group = window->findChild<QGroupBox*>(qs(control)))
            return from_qstring(group->title());
        auto* button = find<QAbstractButton>(control);
        return button ? from_qstring(button->text()) : std::string();
    }
    void set_box_text(std::string_view control, std::string_view text) override {
        // A single-line box is tried first; otherwise the multi-line box gets the text through
        // to_qt_lines instead of to_qstring.
        if (auto* line = window->findChild<QLineEdit*>(qs(control)))
            line->setText(to_qstring(text));
        else if (auto* box = find<QPlainTextEdit>(control))
            box->setPlainText(to_qt_lines(text));
    }
    bool is_enabled(std::string_view control) override {
        auto* widget = find<QWidget>(control);
        return widget && widget->isEnabled();
    }
    Progress progress(std::string_view bar) override {
        auto* widget = find<QProgressBar>(bar);
        return widget ? Progress{bar_maximum(widget), bar_position(widget)} : Progress{};
    }
    void serve_until(const std::function<bool()>& done) override {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < limit)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
};

using Factory = std::function<std::unique_ptr<PortUnderTest>()>;

struct Implementation {
    const char* name;
    Factory make;
};

// Lets gtest print a parameter by its name rather than as raw bytes.
void PrintTo(const Implementation& implementation, std::ostream* out) {
    *out << implementation.name;
}

class WindowPortContract : public ::testing::TestWithParam<Implementation> {
protected:
    // Each test gets a fresh window, so no state carries over between tests or implementations.
    void SetUp() override { under_test = GetParam().make(); }
    port::WindowPort& port() { return under_test->port(); }
    std::string caption(std::string_view control) { return under_test->caption(control); }
    void set_box_text(std::string_view control, std::string_view text) {
        under_test->set_box_text(control, text);
    }
    bool is_enabled(std::string_view control) { return under_test->is_enabled(control); }
    // Always reads the main progress bar, the only one these tests touch.
    Progress progress() { return under_test->progress(port::controls::progress_bar); }

    // Runs `work` on `threads` worker threads at once while the UI serves.
    // Writes may return before they are done; each worker's last read comes
    // after them, so once it returns they are done.
    void run_workers(int threads, const std::function<void(int)>& work) {
        std::atomic<int> finished{0};
        std::vector<std::thread> workers;
        for (int i = 0; i < threads; ++i)
            workers.emplace_back([&, i] {
                work(i);
                // Its result is thrown away; the call is made only for the ordering the comment
                // above describes.
                port().row_count();
                ++finished;
            });
        // The test thread serves calls while it waits. Joining before every worker has counted
        // itself finished could leave their reads unserved.
        under_test->serve_until([&] { return finished.load() == threads; });
        for (std::thread& worker : workers)
            worker.join();
    }

    std::unique_ptr<PortUnderTest> under_test;
};

TEST_P(WindowPortContract, StartsWithTheMainWindowsInitialTexts) {
    // The expected captions go through gbk, so they are compared as code page 936 bytes, the form
    // the port returns.
    const std::map<std::string_view, std::string> captions = {
        {port::controls::proxy_frame, gbk("代理(0)")},
        {port::controls::harvest_button, gbk("截取代理")},
        {port::controls::add_button, gbk("添加到列表")},
        {port::controls::import_button, gbk("导入代理")},
        {port::controls::export_button, gbk("导出代理")},
        {port::controls::dedup_button, gbk("删除重复")},
        {port::controls::clear_button, gbk("清空代理")},
        {port::controls::timeout_frame, gbk("设置超时时间")},
        {port::controls::threads_frame, gbk("验证线程数量")},
        {port::controls::start_button, gbk("开始验证")},
        {port::controls::pause_button, gbk("暂停验证")},
    };
    for (const auto& [control, caption] : captions)
        EXPECT_EQ(this->caption(control), caption) << control;
    // Initial values: a time-out of 2000, 30 threads, empty input and log boxes, both buttons
    // enabled, no rows, and a bar of 0 out of 100.
    EXPECT_EQ(port().box_text(port::controls::timeout_box), "2000");
    EXPECT_EQ(port().box_text(port::controls::threads_box), "30");
    EXPECT_EQ(port().box_text(port::controls::proxy_input), "");
    EXPECT_EQ(port().box_text(port::controls::activity_log), "");
    EXPECT_TRUE(is_enabled(port::controls::start_button));
    EXPECT_TRUE(is_enabled(port::controls::pause_button));
    EXPECT_EQ(port().row_count(), 0u);
    EXPECT_EQ(progress().maximum, 100);
    EXPECT_EQ(progress().position, 0);
}

TEST_P(WindowPortContract, RowsAppendReadWriteAndRemove) {
    for (int i = 0; i < 3; ++i) {
        // append_row returns the new row's index, which is the current row count: 0, 1, 2.
        std::size_t row = port().append_row();
        EXPECT_EQ(row, static_cast<std::size_t>(i));
        EXPECT_EQ(port().read_cell(row, port::column::status), "");
        port().write_cell(row, port::column::address, "10.0.0." + std::to_string(i) + ":80");
    }
    port().remove_row(1);
    ASSERT_EQ(port().row_count(), 2u);
    EXPECT_EQ(port().read_cell(1, port::column::address), "10.0.0.2:80");

    // Cells that do not exist read as empty and take no writes.
    port().write_cell(5, port::column::address, "x");
    port().write_cell(0, 3, "x");
    port().remove_row(7);
    EXPECT_EQ(port().row_count(), 2u);
    EXPECT_EQ(port().read_cell(5, port::column::address), "");
    EXPECT_EQ(port().read_cell(0, -1), "");

    port().remove_all_rows();
    EXPECT_EQ(port().row_count(), 0u);
}

TEST_P(WindowPortContract, RowIdsSurviveOtherRowsComingAndGoing) {
    for (int i = 0; i < 4; ++i)
        port().write_cell(port().append_row(), port::column::address, "row" + std::to_string(i));
    // Ids are taken while the rows sit at indexes 2 and 1, and are then followed as rows are
    // removed in front of them.
    port::RowId third = *port().row_id(2);
    port::RowId second = *port().row_id(1);
    port().remove_row(0);
    EXPECT_EQ(port().row_id(1), third);
    port().remove_row(0);
    // Once its row is gone, an id reads as no value at all rather than as an empty cell.
    EXPECT_FALSE(port().read_cell_of(second, port::column::address).has_value());
    EXPECT_EQ(port().row_id(0), third);
    EXPECT_FALSE(port().row_id(2).has_value());

    // Ids are never reused, not even after the list was emptied.
    port().remove_all_rows();
    // After emptying, the new row is at index 0 again, but it gets a new id.
    port().append_row();
    EXPECT_NE(*port().row_id(0), third);
    EXPECT_FALSE(port().read_cell_of(third, port::column::address).has_value());
}

TEST_P(WindowPortContract, CellsOfARowFollowItById) {
    for (int i = 0; i < 3; ++i)
        port().write_cell(port().append_row(), port::column::address, "row" + std::to_string(i));
    port::RowId last = *port().row_id(2);
    port().remove_row(0);
    EXPECT_EQ(port().read_cell_of(last, port::column::address), "row2");
    // Writing by id lands in the row's current place: it was appended at index 2 and is at index 1
    // after the removal.
    EXPECT_TRUE(port().write_cell_of(last, port::column::status, "done"));
    EXPECT_EQ(port().read_cell(1, port::column::status), "done");
    // Column 3 does not exist, so writing it by id reports failure.
    EXPECT_FALSE(port().write_cell_of(last, 3, "x"));

    port().remove_all_rows();
    EXPECT_FALSE(port().read_cell_of(last, port::column::address).has_value());
    EXPECT_FALSE(port().write_cell_of(last, port::column::status, "late"));
}

TEST_P(WindowPortContract, RemovesARowOnlyWhenItsCellMatches) {
    const std::string unusable = gbk("不可用");
    // Three statuses: the exact text, a different one, and the exact text with a trailing space.
    for (const std::string& status : {unusable, gbk("可以用"), unusable + " "}) {
        std::size_t row = port().append_row();
        port().write_cell(row, port::column::status, status);
    }
    // Only an exact match removes a row. Row 1 differs, row 2 has the extra space, and row 3 does
    // not exist.
    EXPECT_FALSE(port().remove_row_if(1, port::column::status, unusable));
    EXPECT_FALSE(port().remove_row_if(2, port::column::status, unusable));
    EXPECT_FALSE(port().remove_row_if(3, port::column::status, unusable));
    EXPECT_TRUE(port().remove_row_if(0, port::column::status, unusable));
    ASSERT_EQ(port().row_count(), 2u);
    EXPECT_EQ(port().read_cell(0, port::column::status), gbk("可以用"));
}

TEST_P(WindowPortContract, TextsCrossAsCodePage936WithCrLf) {
    // Texts pass the port as code page 936 bytes and must come back byte for byte.
    const std::string caption = gbk("代理(12)");
    port().set_caption(port::controls::proxy_frame, caption);
    EXPECT_EQ(this->caption(port::controls::proxy_frame), caption);

    // The empty line between two breaks has to survive the round trip as well.
    const std::string lines = gbk("第一行\r\n1.2.3.4:80\r\n\r\n最后");
    set_box_text(port::controls::proxy_input, lines);
    EXPECT_EQ(port().box_text(port::controls::proxy_input), lines);
    // Appending adds the text as given after the existing text, with no break inserted.
    port().append_to_box(port::controls::proxy_input, "\r\n5.6.7.8:3128\r\n");
    EXPECT_EQ(port().box_text(port::controls::proxy_input), lines + "\r\n5.6.7.8:3128\r\n");

    // Full-width digits come back unchanged; the box does not normalise what it holds.
    set_box_text(port::controls::timeout_box, gbk("１２ 秒"));
    EXPECT_EQ(port().box_text(port::controls::timeout_box), gbk("１２ 秒"));

    std::size_t row = port().append_row();
    port().write_cell(row, port::column::status, gbk("正在验证..."));
    EXPECT_EQ(port().read_cell(row, port::column::status), gbk("正在验证..."));
}

// Adding to the list takes the input box a slice of lines at a time.
TEST_P(WindowPortContract, TakingLinesFromABoxTakesThemWithTheirBreaks) {
    // Each case gives the box text, its line count, how many lines to take, and what comes out. A
    // final break adds no line ("a:1\r\n\r\nc:3\r\n" has 3), while "\r\n" alone is one empty line.
    const struct {
        std::string box;
        std::size_t lines;
        std::size_t take;
        std::string taken;
    } cases[] = {
        {"", 0, 3, ""},
        {"\r\n", 1, 3, "\r\n"},
        {"a:1\r\nb:2", 2, 1, "a:1\r\n"},
        {"a:1\r\nb:2", 2, 2, "a:1\r\nb:2"},
        {"a:1\r\n\r\nc:3\r\n", 3, 2, "a:1\r\n\r\n"},
        {"a:1\r\n\r\nc:3\r\n", 3, 9, "a:1\r\n\r\nc:3\r\n"},
        {gbk("代理:1\r\n代理:2\r\n"), 2, 1, gbk("代理:1\r\n")},
        {"x", 1, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.box);
        set_box_text(port::controls::proxy_input, c.box);
        EXPECT_EQ(port().box_line_count(port::controls::proxy_input), c.lines);
        // Taken lines keep their breaks. Asking for more than there are (9 of 3) takes everything,
        // and asking for 0 takes nothing.
        EXPECT_EQ(port().take_box_lines(port::controls::proxy_input, c.take), c.taken);
        // Whatever is taken comes off the front, so the box keeps exactly the rest of its text.
        EXPECT_EQ(port().box_text(port::controls::proxy_input), c.box.substr(c.taken.size()));
    }
}

TEST_P(WindowPortContract, ButtonsEnableAndDisable) {
    port().set_enabled(port::controls::pause_button, false);
    EXPECT_FALSE(is_enabled(port::controls::pause_button));
    port().set_enabled(port::controls::pause_button, true);
    EXPECT_TRUE(is_enabled(port::controls::pause_button));
}

TEST_P(WindowPortContract, ProgressPositionStaysInsideTheRange) {
    const auto bar = port::controls::progress_bar;
    // The position stays within 0..maximum: 4 stepped by 1 gives 5, 50 clamps to 10, and -3 clamps
    // to 0.
    port().set_progress_maximum(bar, 10);
    port().set_progress_position(bar, 4);
    port().step_progress(bar, 1);
    EXPECT_EQ(progress().position, 5);
    port().set_progress_position(bar, 50);
    EXPECT_EQ(progress().position, 10);
    port().set_progress_position(bar, -3);
    EXPECT_EQ(progress().position, 0);
    port().set_progress_position(bar, 8);
    // Lowering the maximum pulls the position down with it: 8 becomes 3, and a maximum of 0 forces
    // the position to 0.
    port().set_progress_maximum(bar, 3);
    EXPECT_EQ(progress().maximum, 3);
    EXPECT_EQ(progress().position, 3);
    port().set_progress_maximum(bar, 0);
    EXPECT_EQ(progress().maximum, 0);
    EXPECT_EQ(progress().position, 0);
}

TEST_P(WindowPortContract, ConcurrentAppendsGiveWholeLines) {
    constexpr int threads = 8;
    constexpr int lines_each = 1000;
    // 8 workers write 1000 lines each, so exactly 8000 lines must come out.
    run_workers(threads, [&](int worker) {
        for (int i = 0; i < lines_each; ++i)
            port().append_to_box(port::controls::activity_log, "worker " + std::to_string(worker) +
                                                                   " line " + std::to_string(i) +
                                                                   "\r\n");
    });
    std::vector<std::string> lines =
        text::split(port().box_text(port::controls::activity_log), "\r\n");
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * lines_each));
    // The next line number expected from each worker, counting up from 0.
    std::vector<int> next_line(threads, 0);
    for (const std::string& line : lines) {
        int worker = -1;
        int number = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "worker %d line %d", &worker, &number), 2) << line;
        ASSERT_GE(worker, 0);
        ASSERT_LT(worker, threads);
        // Each worker's lines arrive whole and in its own order.
        EXPECT_EQ(number, next_line[static_cast<std::size_t>(worker)]++) << line;
        // sscanf would accept text trailing after the second number, so each line is rebuilt and
        // compared whole, to catch pieces of other lines glued on.
        EXPECT_EQ(line, "worker " + std::to_string(worker) + " line " + std::to_string(number));
    }
}

// Posted steps run as one operation, in their thread's order with its
// other calls: a worker's two lines stay together, and what it reads after
// posting sees what it posted.
TEST_P(WindowPortContract, PostedStepsRunWholeAndInOrder) {
    // 6 workers post 300 steps of two lines each, so the log must end with 3600 lines.
    constexpr int threads = 6;
    constexpr int posts_each = 300;
    std::vector<int> reads_saw_posts(threads, 1); // one writer each
    run_workers(threads, [&](int worker) {
        const std::string name = "w" + std::to_string(worker);
        for (int i = 0; i < posts_each; ++i) {
            // name and i are captured by copy because the step may run after this iteration has
            // moved on.
            port().post([name, i](port::WindowPort& window) {
                window.append_to_box(port::controls::activity_log,
                                     name + " a " + std::to_string(i) + "\r\n");
                window.append_to_box(port::controls::activity_log,
                                     name + " b " + std::to_string(i) + "\r\n");
            });
            // On every 50th post (i = 49, 99, …, 299) the worker reads the log, which must already
            // hold that post's second line.
            if (i % 50 == 49) {
                const std::string log = port().box_text(port::controls::activity_log);
                const std::string last = name + " b " + std::to_string(i) + "\r\n";
                if (log.find(last) == std::string::npos)
                    reads_saw_posts[static_cast<std::size_t>(worker)] = 0;
            }
        }
    });
    std::vector<std::string> lines =
        text::split(port().box_text(port::controls::activity_log), "\r\n");
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * posts_each * 2));
    std::vector<int> next(threads, 0);
    // Lines are read in pairs from the start. Each pair has to be one post's "a" and "b" lines
    // with the same worker and number, and each worker's numbers must count up from 0.
    for (std::size_t k = 0; k + 1 < lines.size(); k += 2) {
        int worker = -1;
        int number = -1;
        ASSERT_EQ(std::sscanf(lines[k].c_str(), "w%d a %d", &worker, &number), 2) << lines[k];
        ASSERT_GE(worker, 0);
        ASSERT_LT(worker, threads);
        EXPECT_EQ(lines[k + 1], "w" + std::to_string(worker) + " b " + std::to_string(number));
        EXPECT_EQ(number, next[static_cast<std::size_t>(worker)]++);
    }
    for (int worker = 0; worker < threads; ++worker)
        EXPECT_EQ(reads_saw_posts[static_cast<std::size_t>(worker)], 1) << worker;
}

// What a front end may keep while the version holds, and what changes it.
TEST_P(WindowPortContract, VersionChangesWithWhatAFrontEndKeeps) {
    // The three rows give indexes 0–2; the one appended below becomes index 3 and is the one later
    // removed.
    for (int i = 0; i < 3; ++i)
        port().append_row();
    auto unchanged_by = [&](const char* what, const std::function<void()>& change) {
        const std::uint64_t before = port().version();
        change();
        EXPECT_EQ(port().version(), before) << what;
    };
    auto changed_by = [&](const char* what, const std::function<void()>& change) {
        const std::uint64_t before = port().version();
        change();
        EXPECT_NE(port().version(), before) << what;
    };
    // The version stays put for appending a row, writing a status, and changing a caption.
    unchanged_by("appending a row", [&] { port().append_row(); });
    unchanged_by("a status", [&] { port().write_cell(0, port::column::status, "x"); });
    unchanged_by("a status by id",
                 [&] { port().write_cell_of(*port().row_id(1), port::column::status, "y"); });
    unchanged_by("a caption", [&] { port().set_caption(port::controls::start_button, "z"); });
    // It changes for addresses, numbers, the thread and time-out boxes, and every kind of row
    // removal.
    changed_by("an address", [&] { port().write_cell(0, port::column::address, "1.2.3.4:80"); });
    changed_by("a number by id",
               [&] { port().write_cell_of(*port().row_id(1), port::column::number, "7"); });
    changed_by("the thread box", [&] { set_box_text(port::controls::threads_box, "5"); });
    changed_by("the time-out box", [&] { set_box_text(port::controls::timeout_box, "9"); });
    changed_by("removing a row", [&] { port().remove_row(3); });
    changed_by("removing a row by its cell",
               [&] { EXPECT_TRUE(port().remove_row_if(0, port::column::status, "x")); });
    changed_by("removing every row", [&] { port().remove_all_rows(); });
}

TEST_P(WindowPortContract, ConcurrentStepsLoseNoStep) {
    const auto bar = port::controls::progress_bar;
    // The maximum of 100000 is far above the 2000 steps, so clamping cannot hide a lost step.
    port().set_progress_maximum(bar, 100000);
    port().set_progress_position(bar, 0);
    // 10 workers step 200 times each: 10 × 200 = 2000.
    run_workers(10, [&](int) {
        for (int i = 0; i < 200; ++i)
            port().step_progress(bar, 1);
    });
    EXPECT_EQ(progress().position, 2000);
}

TEST_P(WindowPortContract, WorkersAppendingRowsGetDistinctIndexes) {
    std::vector<std::vector<std::size_t>> indexes(4);
    run_workers(4, [&](int worker) {
        for (int i = 0; i < 250; ++i)
            indexes[static_cast<std::size_t>(worker)].push_back(port().append_row());
    });
    // 4 × 250 = 1000 indexes. Each must be below 1000 and none may repeat, so together they cover
    // exactly 0 to 999.
    std::vector<bool> seen(1000, false);
    for (const auto& list : indexes)
        for (std::size_t index : list) {
            ASSERT_LT(index, seen.size());
            EXPECT_FALSE(seen[index]);
            seen[index] = true;
        }
    EXPECT_EQ(port().row_count(), 1000u);
}

// Every TEST_P runs once per implementation, and the parameter's name becomes the test-name
// suffix.
INSTANTIATE_TEST_SUITE_P(
    Ports, WindowPortContract,
    ::testing::Values(Implementation{"Memory", [] { return std::make_unique<MemoryPort>(); }},
                      Implementation{"Qt", [] { return std::make_unique<QtPort>(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- what only one implementation promises ----------------------------------

TEST(QtWindowPort, DoesNothingOnceTheWindowIsGone) {
    auto window = std::make_unique<MainWindow>();
    // The port is shared, so it outlives the window that handed it out.
    std::shared_ptr<QtWindowPort> port = window->port();
    window.reset();

    // With the window gone, these calls change nothing, and reads come back as zero rows, empty
    // text and no id.
    port->append_row();
    port->set_caption(port::controls::proxy_frame, "x");
    port->append_to_box(port::controls::activity_log, "x\r\n");
    EXPECT_EQ(port->row_count(), 0u);
    EXPECT_EQ(port->box_text(port::controls::activity_log), "");
    EXPECT_FALSE(port->row_id(0).has_value());

    // From a worker thread too: the call is served and reads as empty.
    std::atomic<bool> done{false};
    // Starts at 99 so that the check proves the worker really stored the 0.
    std::size_t rows = 99;
    std::thread worker([&] {
        port->append_row();
        rows = port->row_count();
        done = true;
    });
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The test thread processes events so that the worker's calls get served, for at most 10
    // seconds.
    while (!done && std::chrono::steady_clock::now() < limit)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    worker.join();
    EXPECT_EQ(rows, 0u);
}

// Writes a worker queued while the window was open, served after it has
// gone: they change nothing, and the port lives until they have run.
TEST(QtWindowPort, WritesQueuedBeforeTheWindowWentChangeNothing) {
    auto window = std::make_unique<MainWindow>();
    std::shared_ptr<QtWindowPort> port = window->port();
    std::thread worker([&] {
        port->append_to_box(port::controls::activity_log, "late\r\n");
        port->set_caption(port::controls::proxy_frame, "late");
        port->post([](port::WindowPort& window) { window.remove_all_rows(); });
    });
    worker.join();
    // Nothing has processed events yet, so the worker's calls are still waiting in the bridge's
    // queue.
    ASSERT_GT(UiThreadBridge::instance().queued(), 0u);
    window.reset();
    std::weak_ptr<QtWindowPort> watched = port;
    port.reset();
    // The queued calls keep the port alive after the test drops its own reference.
    EXPECT_FALSE(watched.expired());
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (UiThreadBridge::instance().queued() > 0 && std::chrono::steady_clock::now() < limit)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_EQ(UiThreadBridge::instance().queued(), 0u);
    // Once the queue drains, nothing holds the port any more.
    EXPECT_TRUE(watched.expired());
}

TEST(QtWindowPort, TheUserTypingInASettingsBoxChangesTheVersion) {
    MainWindow window;
    const std::uint64_t before = window.port()->version();
    // The threads box, found by its object name. Typing into it changes the version, while
    // appending to the log box does not.
    window.findChild<QLineEdit*>(qs("编辑框_验证线程数量"))->setText(QStringLiteral("31"));
    EXPECT_NE(window.port()->version(), before);
    const std::uint64_t typed = window.port()->version();
    window.findChild<LogView*>(qs("编辑框_输出"))->append_at_end(QStringLiteral("x"));
    EXPECT_EQ(window.port()->version(), typed);
    // Detaching the port changes the version as well.
    window.port()->detach();
    EXPECT_NE(window.port()->version(), typed);
}

// Text the code page cannot hold leaves the box with its line all the same.
TEST(QtWindowPort, TakesLinesTheCodePageCannotHold) {
    MainWindow window;
    auto* box = window.findChild<QPlainTextEdit*>(qs(port::controls::proxy_input));
    ASSERT_NE(box, nullptr);
    box->setPlainText(QStringLiteral("b:2"));
    box->moveCursor(QTextCursor::Start);
    // A character outside code page 936 is put in front of "b:2" as an edit the user could undo.
    box->insertPlainText(QStringLiteral("\U0001F600:80\n"));
    ASSERT_TRUE(box->document()->isUndoAvailable());
    // The character leaves as "?" but its line is still taken, break and all, leaving only "b:2"
    // behind.
    EXPECT_EQ(window.port()->take_box_lines(port::controls::proxy_input, 1), "?:80\r\n");
    EXPECT_EQ(box->toPlainText(), QStringLiteral("b:2"));
    // Taking leaves nothing for the user to undo back into the box.
    EXPECT_FALSE(box->document()->isUndoAvailable());
}

TEST(MemoryWindowPort, LettingMessagesThroughRunsTheInjectedAction) {
    auto window = test_support::MemoryWindowPort::main_window();
    int clicks = 0;
    // The hook runs on every let_messages_through. Only the first run sets the caption, through
    // the port itself.
    window->set_message_hook([&] {
        // A nested click that uses the port itself.
        if (clicks++ == 0)
            window->set_caption(port::controls::proxy_frame, "nested");
    });
    window->let_messages_through();
    window->let_messages_through();
    EXPECT_EQ(clicks, 2);
    EXPECT_EQ(window->messages_let_through(), 2u);
    EXPECT_EQ(window->caption(port::controls::proxy_frame), "nested");
}

TEST(MemoryWindowPort, AnswersDialogsFromItsQueues) {
    test_support::MemoryWindowPort window;
    // One file choice and one yes are queued. The open dialog uses up the file choice, so the save
    // dialog gets nothing; the first question gets yes and the second, with the queue empty, gets
    // no.
    window.queue_file_choice(std::string("/tmp/a.txt"));
    window.queue_answer(true);
    EXPECT_EQ(window.ask_open_file({"d1", "", "*.txt", "/", "", true}), "/tmp/a.txt");
    EXPECT_FALSE(window.ask_save_file({"d2", "", "*.txt", "/", "", true}).has_value());
    EXPECT_TRUE(window.ask_yes_no("replace?"));
    EXPECT_FALSE(window.ask_yes_no("again?"));
    window.message_box("done");
    EXPECT_EQ(window.message_boxes(), std::vector<std::string>{"done"});
    // Both file dialogs are recorded in the order they were asked.
    ASSERT_EQ(window.file_requests().size(), 2u);
    EXPECT_EQ(window.file_requests()[1].dialog, "d2");
}

} // namespace
} // namespace kestrova::shell

int main(int argc, char** argv) {
    // Set before QApplication is created so that the windows need no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    kestrova::shell::prepare_platform();
    // The application must exist before any test builds a MainWindow. It takes its own arguments
    // out of argc and argv before gtest reads them.
    QApplication app(argc, argv);
    kestrova::test_support::show_windows_in_chinese(); // the texts these tests read
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
