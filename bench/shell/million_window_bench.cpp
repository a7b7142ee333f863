// million_window_bench: a million rows through the real main window
// (offscreen), step by step, as a user would take them:
//  - the input box filled with a million loopback addresses, then
//    add_to_list (the 添加到列表 button's action);
//  - verification at thread limit 1,000, clicked on 按钮_开始验证, until the
//    caption reads "开始验证" again: every row probed, the unusable purged,
//    the rest renumbered and counted (the end of the run);
//  - export_proxies (导出代理) into a temporary file;
//  - kestrova-cli check over the same list, as a child process, for the rate
//    beside the window's.
// Most addresses are 127.98.x.y on a port nothing listens on, so they refuse
// at once; every Nth (--usable-every, default 100) is a loopback proxy that
// serves the probe page, so the purge keeps rows to renumber and export.
// It prints the wall time of each step, the longest event-loop hold (the
// largest gap between two turns of a 1 ms timer) and peak resident memory.
#include "../support/machine.h"
#include "cli_run.h"
#include "port/control_names.h"
#include "process_stats.h"
#include "proxylist/list_editing.h"
#include "proxylist/list_files.h"
#include "refusing_addresses.h"
#include "shell/application.h"
#include "shell/main_window.h"
#include "shell/qt_text.h"
#include "shell/user_dialogs.h"
#include "shell/verification_actions.h"
#include "support/loopback_server.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace kestrova;
using namespace kestrova::bench;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    std::size_t count = 1'000'000;
    int threads = 1000;
    int port = 9; ///< discard: nothing should listen on it
    std::size_t usable_every = 100;
    std::string cli_program;
    double time_cap_seconds = 1800;
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// The longest time the event loop went without a turn: a 1 ms timer whose
/// largest gap between two firings is read and reset per step.
class HoldWatch {
public:
    HoldWatch() {
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 gap = since_.restart();
            longest_ms_ = std::max(longest_ms_, gap);
            over_50_ms_ += gap > 50 ? 1 : 0;
        });
        since_.start();
        timer_.start(1);
    }
    /// The longest gap since the last call, in ms (the timer's own 1 ms
    /// included), and how many gaps passed 50 ms.
    std::pair<qint64, int> take() {
        const qint64 longest = std::max(longest_ms_, since_.elapsed());
        const int over = over_50_ms_ + (since_.elapsed() > 50 ? 1 : 0);
        longest_ms_ = 0;
        over_50_ms_ = 0;
        since_.restart();
        return {longest, over};
    }

private:
    QTimer timer_;
    QElapsedTimer since_;
    qint64 longest_ms_ = 0;
    int over_50_ms_ = 0;
};

std::vector<FarmProxy> addresses(const Options& options, const std::string& usable) {
    std::vector<FarmProxy> list;
    list.reserve(options.count);
    for (std::size_t i = 0; i < options.count; ++i) {
        FarmProxy proxy;
        if (options.usable_every > 0 && i % options.usable_every == options.usable_every - 1) {
            proxy.address = usable;
        } else {
            proxy.address = bench::refusing_address(i, options.port);
        }
        list.push_back(std::move(proxy));
    }
    return list;
}

void print_step(const char* step, double seconds, std::pair<qint64, int> holds,
                const std::string& more = {}) {
    char hold[80] = "(counted above)";
    if (holds.first >= 0)
        std::snprintf(hold, sizeof hold, "%5lld ms (%d over 50 ms)",
                      static_cast<long long>(holds.first), holds.second);
    std::printf("%-38s %8.2f s   longest hold %-24s VmRSS %5ld MB%s%s\n", step, seconds, hold,
                process_status_value("VmRSS") / 1024, more.empty() ? "" : "   ", more.c_str());
    std::fflush(stdout);
}

struct WindowFigures {
    double verify_seconds = 0;
    std::size_t verdicts = 0;
    bool ended = false;
};

WindowFigures run_window(const Options& options, const std::vector<FarmProxy>& list,
                         const std::string& probe_url) {
    shell::MainWindow window;
    window.show_centred();
    auto port = window.port();
    auto dialogs = std::make_shared<shell::ScriptedDialogs>();
    port->set_dialogs(dialogs);
    QCoreApplication::processEvents();
    HoldWatch holds;
    WindowFigures figures;

    std::string text;
    for (const FarmProxy& proxy : list)
        text += proxy.address + "\r\n";
    auto start = Clock::now();
    window.findChild<QPlainTextEdit*>(shell::qs(port::controls::proxy_input))
        ->setPlainText(shell::to_qt_lines(text));
    QCoreApplication::processEvents();
    print_step("input box filled (setup)", seconds_since(start), holds.take());
    text = {};
    (void)holds.take();

    start = Clock::now();
    proxylist::add_to_list(*port);
    QCoreApplication::processEvents();
    print_step("add_to_list", seconds_since(start), holds.take(),
               std::to_string(port->row_count()) + " rows");

    std::atomic<std::size_t> verdicts{0};
    std::atomic<Clock::rep> last_verdict{0};
    verify::VerifierOptions verifier_options;
    verifier_options.probe_url = probe_url;
    verifier_options.on_probe_result = [&](const verify::ProbeResult&) {
        ++verdicts;
        const Clock::rep now = Clock::now().time_since_epoch().count();
        for (Clock::rep seen = last_verdict.load(); seen < now;)
            if (last_verdict.compare_exchange_weak(seen, now))
                break;
    };
    auto verifier = shell::connect_verification(window, verifier_options);
    window.findChild<QLineEdit*>(shell::qs("编辑框_验证线程数量"))
        ->setText(QString::number(options.threads));
    auto* start_button = window.findChild<QPushButton*>(shell::qs("按钮_开始验证"));
    (void)holds.take();
    const double cpu_before = own_cpu_seconds();
    start = Clock::now();
    start_button->click();
    // A loop of its own: quitting the application would close the window.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        figures.ended = start_button->text() == shell::qs("开始验证");
        if (figures.ended || seconds_since(start) > options.time_cap_seconds)
            loop.quit();
    });
    poll.start(5);
    loop.exec();
    poll.stop();
    const double run_seconds = seconds_since(start);
    const double last = std::chrono::duration<double>(
                            Clock::time_point(Clock::duration(last_verdict.load())) - start)
                            .count();
    figures.verify_seconds = last;
    figures.verdicts = verdicts.load();
    const std::pair<qint64, int> run_hold = holds.take();
    char more[200];
    std::snprintf(more, sizeof more, "%zu verdicts, %.0f per second; CPU %.1f s; load %s",
                  figures.verdicts, figures.verdicts / last, own_cpu_seconds() - cpu_before,
                  load_average().c_str());
    // The holds of the whole run, up to the caption, are counted here.
    print_step("verification (click to last verdict)", last, run_hold, more);
    print_step("end of run: purge, renumber, count", run_seconds - last, {-1, 0},
               std::to_string(port->row_count()) + " rows left; caption " +
                   window.findChild<QWidget*>(shell::qs("分组框1"))
                       ->property("title")
                       .toString()
                       .toStdString() +
                   (figures.ended ? "" : " (did NOT end within the cap)"));

    const std::string path = "/tmp/kestrova-million-bench-" + std::to_string(getpid()) + ".txt";
    dialogs->queue_file_choice(QString::fromStdString(path));
    proxylist::ListFileDialogs list_dialogs;
    (void)holds.take();
    start = Clock::now();
    proxylist::export_proxies(*port, list_dialogs);
    const double export_seconds = seconds_since(start);
    std::error_code error;
    const auto bytes = std::filesystem::file_size(path, error);
    print_step("export_proxies", export_seconds, holds.take(),
               std::to_string(error ? 0 : bytes) + " bytes written");
    std::filesystem::remove(path, error);

    if (!figures.ended)
        start_button->click(); // stop
    while (verifier->running_count() > 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return figures;
}

bool parse_arguments(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 < argc && name == "--cli")
            options.cli_program = argv[++i];
        else if (i + 1 < argc && name == "--count")
            options.count = std::strtoul(argv[++i], nullptr, 10);
        else if (i + 1 < argc && name == "--threads")
            options.threads = std::atoi(argv[++i]);
        else if (i + 1 < argc && name == "--port")
            options.port = std::atoi(argv[++i]);
        else if (i + 1 < argc && name == "--usable-every")
            options.usable_every = std::strtoul(argv[++i], nullptr, 10);
        else
            return false;
    }
    return options.count > 0 && options.count <= bench::refusing_address_count &&
           options.threads > 0 && options.port > 0 && options.port < 65536;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_arguments(argc, argv, options)) {
        std::fprintf(stderr, "usage: million_window_bench [--cli PATH] [--count N (1000000)] "
                             "[--threads N (1000)] [--port P (9)] [--usable-every N (100)]\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    shell::prepare_platform();
    QApplication app(argc, argv);
    print_machine("million-row benchmark: the real main window (offscreen)");
    std::printf("load at start: %s\n", load_average().c_str());
    if (!bench::refuses(options.port)) {
        std::fprintf(stderr, "million_window_bench: 127.98.0.1:%d does not refuse\n", options.port);
        return 1;
    }
    // The usable proxy answers every request with the probe page itself.
    test_support::ServerLoop loop;
    const std::uint16_t proxy_port = loop.listen(
        "127.0.0.1", 0, test_support::simulated_proxy([](const test_support::ReceivedRequest&) {
            return test_support::Reply::text("<p>百度一下</p>");
        }));
    const std::string usable = "127.0.0.1:" + std::to_string(proxy_port);
    const std::string probe_url = "http://127.98.255.254:" + std::to_string(options.port) + "/";
    const std::vector<FarmProxy> list = addresses(options, usable);
    std::printf("%zu rows, every %zu-th through a loopback proxy that serves the page, the rest "
                "refused at once; thread limit %d\n\n",
                list.size(), options.usable_every, options.threads);

    const WindowFigures window = run_window(options, list, probe_url);
    std::printf("\nwindow process peak resident (VmHWM): %ld MB\n",
                process_status_value("VmHWM") / 1024);

    if (!options.cli_program.empty()) {
        std::printf("\nkestrova-cli check --threads %d over the same list (a child), load %s\n",
                    options.threads, load_average().c_str());
        std::fflush(stdout);
        CliSettings settings;
        settings.program = options.cli_program;
        settings.threads = options.threads;
        settings.probe_url = probe_url;
        settings.work_prefix = "/tmp/kestrova-million-bench-cli-" + std::to_string(getpid());
        settings.time_cap_seconds = options.time_cap_seconds;
        const CliRunResult cli = run_cli(list, settings);
        const double cli_rate = cli.wall_seconds > 0 ? cli.results / cli.wall_seconds : 0.0;
        std::printf("    wall %.2f s, %zu results (%.0f per second), usable %zu; exit code %d; "
                    "peak resident %.1f MB\n",
                    cli.wall_seconds, cli.results, cli_rate, cli.usable, cli.exit_status,
                    cli.peak_resident_kb / 1024.0);
        const double window_rate = window.verdicts / window.verify_seconds;
        std::printf("verdicts per second: window %.0f, command line %.0f (window/command line "
                    "%.2f)\n",
                    window_rate, cli_rate, cli_rate > 0 ? window_rate / cli_rate : 0.0);
    }
    std::printf("\nload at end: %s\n", load_average().c_str());
    std::fflush(nullptr);
    std::quick_exit(0);
}
