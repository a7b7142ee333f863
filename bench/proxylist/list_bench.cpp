// The proxy list actions on the real main window (offscreen), as a click
// runs them:
//  - import of a 1,000,000-line file (goal <= 1.5 s);
//  - export of 1,000,000 rows (goal <= 0.5 s);
//  - remove_duplicates on 1,000,000 rows, half of them repeats in random
//    order (goal <= 1 s);
//  - add_to_list of 100,000 lines (goal <= 0.5 s), and of 1,000,000 lines
//    while a worker appends to the box (what it appends stays there);
//  - the longest time the event loop is held during each (goal <= 50 ms),
//    seen by a 1 ms timer;
//  - resident memory with 1,000,000 rows (goal <= 250 MB).
#include "../support/machine.h"
#include "port/control_names.h"
#include "proxylist/list_editing.h"
#include "proxylist/list_files.h"
#include "shell/application.h"
#include "shell/main_window.h"
#include "shell/qt_text.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

using namespace kestrova;
using namespace kestrova::port;
using namespace kestrova::proxylist;
using namespace kestrova::shell;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int million = 1'000'000;

std::string address(int n) {
    return "10." + std::to_string(n >> 16 & 255) + "." + std::to_string(n >> 8 & 255) + "." +
           std::to_string(n & 255) + ":" + std::to_string(1024 + n % 50000);
}

/// 1,000,000 lines: 500,000 addresses, each twice, in random order.
std::string half_repeated_lines() {
    std::vector<int> order(million);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(20260101));
    std::string lines;
    for (int n : order)
        lines += address(n / 2) + "\r\n";
    return lines;
}

double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

/// Watches the event loop: a 1 ms timer notes the longest gap between its
/// ticks, which is the longest time something held the loop. On a shared
/// machine that gap includes time the UI thread waited for a CPU, so the
/// UI thread's own CPU time between ticks is noted too.
class LoopWatch {
public:
    LoopWatch() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    }
    void start() {
        longest_wall_ = longest_cpu_ = 0;
        since_tick_.start();
        cpu_at_tick_ = thread_cpu_ms();
        timer_.start();
    }
    void stop() {
        tick();
        timer_.stop();
    }
    double longest_wall_ms() const { return longest_wall_; }
    double longest_cpu_ms() const { return longest_cpu_; }

private:
    void tick() {
        double cpu = thread_cpu_ms();
        longest_wall_ =
            std::max(longest_wall_, static_cast<double>(since_tick_.nsecsElapsed()) / 1e6);
        longest_cpu_ = std::max(longest_cpu_, cpu - cpu_at_tick_);
        since_tick_.start();
        cpu_at_tick_ = cpu;
    }

    QTimer timer_;
    QElapsedTimer since_tick_;
    double cpu_at_tick_ = 0;
    double longest_wall_ = 0;
    double longest_cpu_ = 0;
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Usage {
    double cpu_seconds;
    long page_faults;
};

Usage usage() {
    rusage now{};
    getrusage(RUSAGE_SELF, &now);
    auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {seconds(now.ru_utime) + seconds(now.ru_stime), now.ru_minflt + now.ru_majflt};
}

double load_average() {
    double load = -1;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

long rss_mb() {
    return bench::process_status_value("VmRSS") / 1024;
}

/// Runs `action` as a click would, then lets the view catch up. A `goal` of
/// 0 means the time has none (only the loop hold does).
template <typename Action>
void measure(const char* what, double goal, LoopWatch& watch, Action action) {
    QCoreApplication::processEvents();
    double load = load_average();
    watch.start();
    Usage before = usage();
    auto start = Clock::now();
    action();
    double done = seconds_since(start);
    QCoreApplication::processEvents();
    double shown = seconds_since(start);
    watch.stop();
    double held = watch.longest_wall_ms();
    Usage after = usage();
    char goal_text[64] = "";
    if (goal > 0)
        std::snprintf(goal_text, sizeof goal_text, " (goal <= %.1f s: %s)", goal,
                      done <= goal ? "met" : "MISSED");
    std::printf("%s\n  %.3f s%s, view updated after %.3f s; longest loop hold "
                "%.1f ms (goal <= 50: %s), of it UI-thread CPU at most %.1f ms\n"
                "  CPU %.3f s (all threads), %ld page faults, load average %.2f\n",
                what, done, goal_text, shown, held, held <= 50 ? "met" : "MISSED",
                watch.longest_cpu_ms(), after.cpu_seconds - before.cpu_seconds,
                after.page_faults - before.page_faults, load);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    prepare_platform();
    QApplication app(argc, argv);
    bench::print_machine("proxy list benchmark (Qt main window, offscreen)");
    std::printf("resident memory at start: %ld MB\n", rss_mb());

    auto folder = std::filesystem::temp_directory_path() / "kestrova-list-bench";
    std::filesystem::create_directories(folder);
    std::string in_file = (folder / "in.txt").string();
    std::string out_file = (folder / "out.txt").string();
    std::filesystem::remove(out_file);
    { std::ofstream(in_file, std::ios::binary) << half_repeated_lines(); }

    MainWindow window;
    window.show_centred();
    QCoreApplication::processEvents();
    auto dialogs = std::make_shared<ScriptedDialogs>();
    window.port()->set_dialogs(dialogs);
    WindowPort& port = *window.port();
    auto* input_box = window.findChild<QPlainTextEdit*>(qs(port::controls::proxy_input));
    ListFileDialogs memory;
    LoopWatch watch;

    dialogs->queue_file_choice(QString::fromStdString(in_file));
    measure("import of 1,000,000 lines", 1.5, watch, [&] { import_proxies(port, memory); });
    std::printf("  rows %zu; resident memory with 1,000,000 rows: %ld MB (goal <= 250 MB)\n",
                port.row_count(), rss_mb());

    dialogs->queue_file_choice(QString::fromStdString(out_file));
    measure("export of 1,000,000 rows", 0.5, watch, [&] { export_proxies(port, memory); });
    std::printf("  file %ju bytes\n",
                static_cast<std::uintmax_t>(std::filesystem::file_size(out_file)));

    measure("remove_duplicates, 1,000,000 rows, half repeats", 1.0, watch,
            [&] { remove_duplicates(port); });
    std::printf("  rows %zu; peak resident memory so far: %ld MB\n", port.row_count(),
                bench::process_status_value("VmHWM") / 1024);

    // Focus changes repolish the list (its selection shows only with focus).
    auto* list = window.findChild<QWidget*>(qs(port::controls::proxy_list));
    auto* elsewhere = window.findChild<QWidget*>(qs(port::controls::timeout_box));
    window.activateWindow();
    int focused = 0;
    measure("focus into and out of the list of 500,000 rows, ten times", 0, watch, [&] {
        for (int i = 0; i < 10; ++i) {
            list->setFocus();
            QCoreApplication::processEvents();
            focused += list->hasFocus() ? 1 : 0;
            elsewhere->setFocus();
            QCoreApplication::processEvents();
        }
    });
    std::printf("  the list had the focus %d times of 10\n", focused);

    measure("clear_list of 500,000 rows", 0.5, watch, [&] { clear_list(port); });

    std::string box;
    for (int n = 0; n < 100'000; ++n)
        box += address(n) + "\r\n";
    input_box->setPlainText(to_qt_lines(box));
    measure("add_to_list of 100,000 lines", 0.5, watch, [&] { add_to_list(port); });
    std::printf("  rows %zu; messages shown: %zu\n", port.row_count(), dialogs->messages().size());

    // A million lines in the box, and seven lines appended by a worker while
    // the add runs (as a harvest run does): they stay in the box.
    clear_list(port);
    box.clear();
    for (int n = 0; n < million; ++n)
        box += address(n) + "\r\n";
    input_box->setPlainText(to_qt_lines(box));
    box.clear();
    box.shrink_to_fit();
    std::thread harvest([&] {
        for (int i = 0; i < 7; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            port.append_to_box(port::controls::proxy_input,
                               "192.0.2." + std::to_string(i) + ":80\r\n");
        }
    });
    measure("add_to_list of 1,000,000 lines, a worker appending meanwhile", 0, watch,
            [&] { add_to_list(port); });
    // Serve the worker's last appends if the add ended before them.
    for (auto until = Clock::now() + std::chrono::seconds(5);
         port.box_line_count(port::controls::proxy_input) < 7 && Clock::now() < until;)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    harvest.join();
    std::printf("  rows %zu; lines left in the box: %zu (the 7 appended meanwhile)\n",
                port.row_count(), port.box_line_count(port::controls::proxy_input));

    std::filesystem::remove_all(folder);
    std::fflush(nullptr);
    std::quick_exit(0);
}
