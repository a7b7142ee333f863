/*
 * Connects the main window's buttons to the proxy-list, verification and harvest actions. on_click
 * looks a button up by its control name and connects its clicked signal only when the window has
 * that button. connect_proxy_list gives each handler copies of the window's port pointer, and
 * import and export also share one dialogs object. connect_actions runs the three steps in turn,
 * turning the probe settings into verifier options first.
 */
#include "shell/actions.h"

#include "port/control_names.h"
#include "proxylist/list_editing.h"
#include "proxylist/list_files.h"
#include "shell/harvest_actions.h"
#include "shell/main_window.h"
#include "shell/verification_actions.h"

#include <QAbstractButton>
#include <memory>

namespace kestrova::shell {

namespace {

template <typename Action>
void on_click(MainWindow& window, std::string_view button, Action action) {
    // A button the window lacks is skipped, so the other buttons are still connected; the window
    // is the context object, so the connection ends when the window is destroyed.
    if (QAbstractButton* control = window.button(button))
        QObject::connect(control, &QAbstractButton::clicked, &window, action);
}

// The actions hold the port (it outlives the window) and the dialogs' memory.
void connect_proxy_list(MainWindow& window) {
    std::shared_ptr<QtWindowPort> port = window.port();
    // Import and export hold the same object, so each sees what the other left there.
    auto dialogs = std::make_shared<proxylist::ListFileDialogs>();
    on_click(window, port::controls::add_button, [port] { proxylist::add_to_list(*port); });
    on_click(window, port::controls::clear_button, [port] { proxylist::clear_list(*port); });
    on_click(window, port::controls::dedup_button, [port] { proxylist::remove_duplicates(*port); });
    on_click(window, port::controls::import_button,
             [port, dialogs] { proxylist::import_proxies(*port, *dialogs); });
    on_click(window, port::controls::export_button,
             [port, dialogs] { proxylist::export_proxies(*port, *dialogs); });
}

// Only these three fields come from the probe settings; every other option keeps its default.
verify::VerifierOptions verification_options(const ProbeSettings& probe) {
    verify::VerifierOptions options;
    options.probe_url = probe.probe_url;
    options.marker_utf8 = probe.marker_utf8;
    options.check_probe_page = probe.direct_check;
    return options;
}

} // namespace

void connect_actions(MainWindow& window, const ProbeSettings& probe) {
    connect_proxy_list(window);
    connect_verification(window, verification_options(probe));
    connect_harvest_actions(window);
}

} // namespace kestrova::shell
