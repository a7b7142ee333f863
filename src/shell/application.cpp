#include "shell/application.h"

#include "kestrova_version.h"
#include "process/open_file_limit.h"
#include "shell/actions.h"
#include "shell/main_window.h"
#include "shell/settings_file.h"
#include "shell/skin_host_qt.h"
#include "shell/translations.h"
#include "shell/web_engine_log.h"
#include "skin/memory_module.h"

#include <QApplication>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <unistd.h>
#include <vector>

namespace kestrova::shell {

namespace {
// The global object of the skin step, created empty before the start routine
// and destroyed by the exit clean-up.
std::unique_ptr<skin::MemoryModule> skin_module;
std::atomic<bool> exit_cleanup_done{false};
void (*exit_cleanup_observer)() = nullptr;

// Destroys skin_module without unloading the skin engine or telling it to
// detach. Runs once, however the process ends.
void exit_cleanup() {
    if (exit_cleanup_done.exchange(true))
        return;
    skin_module.reset();
    if (exit_cleanup_observer)
        exit_cleanup_observer();
}

void register_exit_cleanup() {
    std::at_quick_exit(exit_cleanup);
    std::atexit(exit_cleanup);
}

// The start routine: the skin step, and nothing else. A failed skin step
// leaves Qt's own look and says nothing.
void start_routine() {
    run_skin_step(*skin_module);
}

std::unique_ptr<MainWindow> create_main_window(const ApplicationOptions& options) {
    try {
        if (options.make_main_window)
            return options.make_main_window();
        return std::make_unique<MainWindow>();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kestrova: the main window could not be created: %s\n", error.what());
        return nullptr;
    }
}

// Ends the process without waiting for worker threads and without running
// destructors under their feet; the exit clean-up runs through quick_exit.
[[noreturn]] void end_process(int code) {
    std::fflush(nullptr);
    std::quick_exit(code);
}

[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "kestrova: %s (kestrova --help shows usage)\n", message.c_str());
    end_process(2);
}

/// The probe page from our options over the settings file; what is left of
/// the arguments goes to `qt_arguments`, after the program's name. Bad
/// values end the process before any window exists.
ProbeSettings probe_settings(int argc, char** argv, std::vector<std::string>& qt_arguments) {
    const int name_count = std::min(argc, 1);
    WindowArguments parsed = parse_window_arguments({argv + name_count, argv + argc});
    if (!parsed.error.empty())
        usage_error(parsed.error);
    ProbeSettingsChoice choice =
        choose_probe_settings(parsed, read_settings_file(settings_file_path()));
    if (!choice.error.empty())
        usage_error(choice.error);
    qt_arguments.assign(argv, argv + name_count);
    if (qt_arguments.empty())
        qt_arguments.emplace_back("kestrova");
    qt_arguments.insert(qt_arguments.end(), parsed.rest.begin(), parsed.rest.end());
    return choice.settings;
}

/// Whatever Qt did not take, after the program's name, is wrong usage.
void refuse_unknown_arguments(int argc, char** argv) {
    std::string error = unknown_arguments_error({argv + 1, argv + argc});
    if (!error.empty())
        usage_error(error);
}
} // namespace

void prepare_platform() {
    quiet_web_engine_log();
    process::raise_open_file_limit();
    if (geteuid() == 0)
        setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

void run_application(int argc, char** argv, const ApplicationOptions& options) {
    // QApplication keeps the arguments it is given for as long as it lives,
    // and takes its own out of them.
    std::vector<std::string> qt_arguments;
    const ProbeSettings probe = probe_settings(argc, argv, qt_arguments);
    std::vector<char*> qt_argv;
    for (std::string& argument : qt_arguments)
        qt_argv.push_back(argument.data());
    qt_argv.push_back(nullptr);
    int qt_argc = static_cast<int>(qt_arguments.size());

    prepare_platform();
    QApplication app(qt_argc, qt_argv.data());
    refuse_unknown_arguments(qt_argc, qt_argv.data());
    // Lets the desktop match the window to its menu entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral(KESTROVA_APP_ID));
    use_desktop_language();
    skin_module = std::make_unique<skin::MemoryModule>();
    exit_cleanup_observer = options.after_exit_cleanup;
    register_exit_cleanup();
    start_routine();

    std::unique_ptr<MainWindow> created = create_main_window(options);
    if (!created) {
        std::fprintf(stderr, "kestrova: cannot start without its main window\n");
        end_process(1);
    }
    // Left without an owner on purpose, to outlive everything: the process
    // ends in quick_exit with the window still there. Closing it detaches its
    // port, so what worker threads still send is dropped while another window
    // keeps the process alive; destroying it would tear down the web view's
    // engine, which can take seconds, and nothing of it needs releasing.
    MainWindow* window = created.release();
    connect_actions(*window, probe);
    window->show_centred();
    if (options.after_show)
        options.after_show(*window);

    // The loop ends when the last window of the system has closed.
    app.exec();
    end_process(0);
}

} // namespace kestrova::shell
