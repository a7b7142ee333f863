/*
 * Keeps at most one harvest window per process in a function-local QPointer, which Qt clears when
 * the window, deleted on close, is destroyed. connect_harvest_actions wires the main window's
 * button to open_harvest_window. That function either raises the window already open or builds a
 * new one. The start button of a new window launches a run with the main window's port, the new
 * window's own port and the settings captured when the window was built.
 */
#include "shell/harvest_actions.h"

#include "port/control_names.h"
#include "shell/harvest_window.h"
#include "shell/main_window.h"

#include <QAbstractButton>
#include <QPointer>

namespace kestrova::shell {

namespace {

// The one harvest window of the process while it is open (UI thread only).
QPointer<HarvestWindow>& open_window() {
    // A QPointer becomes null once the window is deleted, so the next open builds a fresh window
    // instead of touching a dangling one.
    static QPointer<HarvestWindow> window;
    return window;
}

void bring_to_front(HarvestWindow& window) {
    if (window.isMinimized())
        window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.activateWindow();
}

HarvestWindow* create_harvest_window(std::shared_ptr<port::WindowPort> main_window,
                                     const harvest::HarvestSettings& settings) {
    auto* window = new HarvestWindow();
    window->setAttribute(Qt::WA_DeleteOnClose);
    std::shared_ptr<port::WindowPort> own_port = window->port();
    QObject::connect(window->start_button(), &QAbstractButton::clicked, window,
                     [main_window, own_port, settings] {
                         harvest::start_harvest(main_window, own_port, settings);
                     });
    return window;
}

} // namespace

HarvestWindow& open_harvest_window(std::shared_ptr<port::WindowPort> main_window,
                                   const harvest::HarvestSettings& settings) {
    QPointer<HarvestWindow>& window = open_window();
    if (window) {
        bring_to_front(*window);
        return *window;
    }
    // Settings are taken only here; while the window stays open, later calls ignore their settings
    // argument.
    window = create_harvest_window(std::move(main_window), settings);
    window->show_centred();
    return *window;
}

HarvestWindow* current_harvest_window() {
    return open_window().data();
}

void connect_harvest_actions(MainWindow& window) {
    QAbstractButton* button = window.button(port::controls::harvest_button);
    if (!button)
        return;
    std::shared_ptr<port::WindowPort> port = window.port();
    QObject::connect(button, &QAbstractButton::clicked, &window,
                     [port] { open_harvest_window(port); });
}

} // namespace kestrova::shell
