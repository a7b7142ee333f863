// Connects the main window's buttons to the actions of each subsystem.
#pragma once

#include "shell/window_options.h"

namespace kestrova::shell {

class MainWindow;

/// Connects every button of `window` whose action exists; verification
/// fetches the probe page `probe` names. The window's own code never does
/// this, so a test can build a bare window too.
void connect_actions(MainWindow& window, const ProbeSettings& probe = {});

} // namespace kestrova::shell
