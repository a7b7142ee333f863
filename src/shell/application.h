// Process entry: start-up in its fixed order, the message loop, and shutdown.
#pragma once

#include <functional>
#include <memory>

namespace kestrova::shell {

class MainWindow;

struct ApplicationOptions {
    /// Makes the main window; throwing or returning nullptr means it could
    /// not be created. Tests replace it.
    std::function<std::unique_ptr<MainWindow>()> make_main_window;
    /// Runs on the UI thread right after the main window is shown (tests).
    std::function<void(MainWindow&)> after_show;
    /// Called by the exit clean-up after its work (tests count the runs).
    void (*after_exit_cleanup)() = nullptr;
};

/// What the platform needs before the application object exists: the web
/// view's shared GL contexts, its sandbox off when running as root
/// (Chromium refuses to start sandboxed as root), and its start-up chatter
/// off unless KESTROVA_WEBENGINE_LOG is set.
void prepare_platform();

/// Runs the program and ends the process: exit code 0 once the last window
/// has closed, 1 when the main window cannot be created, 2 on wrong usage (a
/// bad option or settings file value, an argument Qt does not take either).
/// Worker threads are not waited for. The probe page comes from
/// --probe-url, --marker and --no-direct-check over the settings file.
[[noreturn]] void run_application(int argc, char** argv, const ApplicationOptions& options = {});

} // namespace kestrova::shell
