#include "shell/verification_actions.h"

#include "port/control_names.h"
#include "shell/main_window.h"

#include <QAbstractButton>

namespace kestrova::shell {

std::shared_ptr<verify::Verifier> connect_verification(MainWindow& window,
                                                       verify::VerifierOptions options) {
    auto verifier = verify::Verifier::create(window.port(), std::move(options));
    QObject::connect(window.button(port::controls::start_button), &QAbstractButton::clicked,
                     &window, [verifier] { verifier->click_start_button(); });
    QObject::connect(window.button(port::controls::pause_button), &QAbstractButton::clicked,
                     &window, [verifier] { verifier->click_pause_button(); });
    return verifier;
}

} // namespace kestrova::shell
