#include "shell/verification_actions.h"

#include "port/control_names.h"
#include "shell/main_window.h"

#include <QAbstractButton>

namespace kestrova::shell {

std::shared_ptr<verify::Verifier> connect_verification(MainWindow& window,
                                                       verify::VerifierOptions options) {
    // A million rows purged one window operation each would take a million
    // trips to the UI thread; slices keep each under a few milliseconds.
    if (options.end_slice.count() == 0)
        options.end_slice = std::chrono::milliseconds(4);
    auto verifier = verify::Verifier::create(window.port(), std::move(options));
    QObject::connect(window.button(port::controls::start_button), &QAbstractButton::clicked,
                     &window, [verifier] { verifier->click_start_button(); });
    QObject::connect(window.button(port::controls::pause_button), &QAbstractButton::clicked,
                     &window, [verifier] { verifier->click_pause_button(); });
    return verifier;
}

} // namespace kestrova::shell
