// The activity log on the real main window (offscreen): memory per line and
// append speed for 300,000 lines such as a verification run writes (goal:
// at most 200 bytes a line, so at least 5,243 lines per MB). The window
// speaks the locale's language: LANG=en_US.UTF-8 times the lines' translation
// too, LANG=zh_CN.UTF-8 the source texts as they stand.
#include "../support/machine.h"
#include "port/activity_log.h"
#include "port/control_names.h"
#include "shell/application.h"
#include "shell/main_window.h"
#include "shell/translations.h"
#include "text/codepage.h"

#include <QApplication>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <string>

using namespace kestrova;
using Clock = std::chrono::steady_clock;

namespace {

double load_average() {
    double load = -1;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

long rss_kb() {
    malloc_trim(0);
    return bench::process_status_value("VmRSS");
}

std::string verdict_line(int n) {
    return text::gbk("IP代理 [10.") + std::to_string(n >> 16 & 255) + "." +
           std::to_string(n >> 8 & 255) + "." + std::to_string(n & 255) + ":" +
           std::to_string(1024 + n % 50000) + "] " + text::gbk(n % 7 ? "不可用" : "可以用");
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    shell::prepare_platform();
    QApplication app(argc, argv);
    bench::print_machine("activity log benchmark (Qt main window, offscreen)");
    shell::use_desktop_language();
    std::printf("window language: %s (from the locale)\n",
                shell::current_language() == shell::Language::english ? "English" : "Chinese");
    shell::MainWindow window;
    window.show_centred();
    QCoreApplication::processEvents();
    port::WindowPort& port = *window.port();

    constexpr int lines = 300'000;
    const double load = load_average();
    const long before = rss_kb();
    std::size_t characters = 0;
    auto start = Clock::now();
    for (int i = 0; i < lines; ++i) {
        std::string message = verdict_line(i);
        characters += message.size();
        port::log_line(port, message);
        // The window paints now and then, as it does during a run.
        if (i % 1000 == 999)
            QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long after = rss_kb();
    const double per_line = static_cast<double>(after - before) * 1024.0 / lines;
    std::printf("%d log lines (%zu bytes of code page 936 text, %.1f a line before the "
                "timestamp): %.3f s, %.0f lines/s\n",
                lines, characters, static_cast<double>(characters) / lines, seconds,
                lines / seconds);
    std::printf("resident memory %ld MB -> %ld MB: %.0f bytes a line (goal <= 200: %s), "
                "%.0f lines per MB; load average %.2f\n",
                before / 1024, after / 1024, per_line, per_line <= 200 ? "met" : "MISSED",
                1024.0 * 1024.0 / per_line, load);
    const std::string text = port.box_text(port::controls::activity_log);
    std::printf("box_text of the whole log: %zu bytes\n", text.size());
    std::fflush(nullptr);
    std::quick_exit(0);
}
