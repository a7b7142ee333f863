// refusal_bench: verdicts per second on addresses that refuse at once, where
// the probe itself costs almost nothing and the engine's own overhead shows:
//  - kestrova-cli check over the list (a child process);
//  - the real main window (offscreen): rows through its port, the start
//    button clicked, until its caption reads "开始验证" again;
//  - kestrova-cli check in a network namespace of its own (unshare --net),
//    where nothing can be tested: wall time, untested rows and exit code.
// The addresses are 127.98.x.y on a port nothing listens on; the benchmark
// checks that the first of them refuses before it starts.
#include "../support/machine.h"
#include "cli_run.h"
#include "port/control_names.h"
#include "process_stats.h"
#include "refusing_addresses.h"
#include "shell/application.h"
#include "shell/main_window.h"
#include "shell/qt_text.h"
#include "shell/verification_actions.h"

#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    std::size_t count = 100'000;
    int threads = 1000;
    int port = 9; ///< discard: nothing should listen on it
    std::string cli_program;
    bool window = true;
    bool no_network = true;
    double time_cap_seconds = 900;
};

/// Distinct addresses, none listening.
std::vector<FarmProxy> refusing_addresses(std::size_t count, int port) {
    std::vector<FarmProxy> addresses(count);
    for (std::size_t i = 0; i < count; ++i)
        addresses[i].address = bench::refusing_address(i, port);
    return addresses;
}

std::string probe_url(int port) {
    return "http://127.98.255.254:" + std::to_string(port) + "/";
}

void run_cli_phase(const Options& options, const std::vector<FarmProxy>& addresses,
                   const char* title, std::vector<std::string> wrapper) {
    std::printf("\n[%s: kestrova-cli check --threads %d over %zu rows] load %s\n", title,
                options.threads, addresses.size(), load_average().c_str());
    std::fflush(stdout);
    CliSettings settings;
    settings.program = options.cli_program;
    settings.threads = options.threads;
    settings.probe_url = probe_url(options.port);
    settings.work_prefix = "/tmp/kestrova-refusal-bench-" + std::to_string(getpid());
    settings.time_cap_seconds = options.time_cap_seconds;
    settings.wrapper = std::move(wrapper);
    const CliRunResult result = run_cli(addresses, settings);
    std::printf("    wall %.2f s, %zu verdicts and untested rows (%.0f per second); usable %zu, "
                "unusable %zu, untested %zu; exit code %d%s\n"
                "    peak resident %.1f MB, CPU %.1f s; load after %s\n",
                result.wall_seconds, result.results,
                result.wall_seconds > 0 ? static_cast<double>(result.results) / result.wall_seconds
                                        : 0.0,
                result.usable, result.unusable, result.untested, result.exit_status,
                result.finished ? "" : " (did NOT finish)", result.peak_resident_kb / 1024.0,
                result.cpu_seconds, load_average().c_str());
    if (!result.notices.empty())
        std::printf("    its standard error: %s", result.notices.c_str());
}

/// The real main window: fill, click start, wait for the caption to return.
void run_window_phase(const Options& options, const std::vector<FarmProxy>& addresses) {
    std::printf("\n[main window (offscreen), thread box %d, %zu rows] load %s\n", options.threads,
                addresses.size(), load_average().c_str());
    std::fflush(stdout);
    shell::MainWindow window;
    window.show_centred();
    auto port = window.port();
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const std::size_t row = port->append_row();
        port->write_cell(row, port::column::number, std::to_string(i + 1));
        port->write_cell(row, port::column::address, addresses[i].address);
    }
    QCoreApplication::processEvents();
    std::atomic<std::size_t> results{0};
    std::atomic<std::size_t> usable{0};
    std::atomic<Clock::rep> last_result{0}; ///< since the click
    Clock::time_point started;
    verify::VerifierOptions verifier_options;
    verifier_options.probe_url = probe_url(options.port);
    verifier_options.on_probe_result = [&](const verify::ProbeResult& result) {
        ++results;
        usable += result.usable() ? 1 : 0;
        const Clock::rep since = (Clock::now() - started).count();
        for (Clock::rep seen = last_result.load(); seen < since;)
            if (last_result.compare_exchange_weak(seen, since))
                break;
    };
    auto verifier = shell::connect_verification(window, verifier_options);
    window.findChild<QLineEdit*>(shell::qs("编辑框_验证线程数量"))
        ->setText(QString::number(options.threads));
    auto* start = window.findChild<QPushButton*>(shell::qs("按钮_开始验证"));
    const double cpu_before = own_cpu_seconds();
    started = Clock::now();
    start->click();
    bool ended = false;
    // A loop of its own: quitting the application would close the window,
    // and its port would then read as empty.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        ended = start->text() == shell::qs("开始验证");
        if (ended || elapsed > options.time_cap_seconds)
            loop.quit();
    });
    poll.start(5);
    loop.exec();
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    const double last = std::chrono::duration<double>(Clock::duration(last_result.load())).count();
    std::printf("    wall %.2f s (click to caption \"开始验证\"; the last verdict written at %.2f "
                "s), %zu verdicts (%.0f per second), usable %zu, %zu rows left in the list%s\n"
                "    process peak resident %.1f MB, CPU %.1f s; load after %s\n",
                wall, last, results.load(), static_cast<double>(results.load()) / wall,
                usable.load(), port->row_count(),
                ended ? "" : " (the run did NOT end within the cap)",
                process_status_value("VmHWM") / 1024.0, own_cpu_seconds() - cpu_before,
                load_average().c_str());
    if (!ended)
        start->click(); // stop
    while (verifier->running_count() > 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

bool parse_arguments(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--no-window") {
            options.window = false;
        } else if (name == "--no-unshare") {
            options.no_network = false;
        } else if (i + 1 < argc && name == "--cli") {
            options.cli_program = argv[++i];
        } else if (i + 1 < argc && name == "--count") {
            options.count = std::strtoul(argv[++i], nullptr, 10);
        } else if (i + 1 < argc && name == "--threads") {
            options.threads = std::atoi(argv[++i]);
        } else if (i + 1 < argc && name == "--port") {
            options.port = std::atoi(argv[++i]);
        } else {
            return false;
        }
    }
    // Past 127.255.255.254 the addresses would leave the loopback range.
    return options.count > 0 && options.count <= bench::refusing_address_count &&
           options.threads > 0 && options.port > 0 && options.port < 65536;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_arguments(argc, argv, options)) {
        std::fprintf(stderr, "usage: refusal_bench [--cli PATH] [--count N (100000)] [--threads "
                             "N (1000)] [--port P (9)] [--no-window] [--no-unshare]\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    shell::prepare_platform();
    QApplication app(argc, argv);
    print_machine("refusal benchmark: verdicts per second on addresses that refuse at once");
    std::printf("load at start: %s\n", load_average().c_str());
    if (!bench::refuses(options.port)) {
        std::fprintf(stderr, "refusal_bench: 127.98.0.1:%d does not refuse; choose --port\n",
                     options.port);
        return 1;
    }
    const std::vector<FarmProxy> addresses = refusing_addresses(options.count, options.port);
    if (!options.cli_program.empty())
        run_cli_phase(options, addresses, "refused at once", {});
    if (!options.cli_program.empty() && options.no_network)
        run_cli_phase(options, addresses, "no network (unshare --net)",
                      {"/usr/bin/unshare", "--net", "--"});
    if (options.window)
        run_window_phase(options, addresses);
    std::printf("\nload at end: %s\n", load_average().c_str());
    std::fflush(nullptr);
    std::quick_exit(0);
}
