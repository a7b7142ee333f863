// The program's settings file: an INI file read with QSettings.
#pragma once

#include "shell/window_options.h"

#include <string>

namespace kestrova::shell {

/// The user's settings file: QSettings' INI file for organisation and
/// application "kestrova" in the user's configuration folder, that is
/// $XDG_CONFIG_HOME/kestrova/kestrova.ini (~/.config/kestrova/kestrova.ini
/// when XDG_CONFIG_HOME is not set). Needs no QCoreApplication.
std::string settings_file_path();

/// Reads the settings file at `path` (a local path); a file that is not
/// there holds nothing.
SettingsFile read_settings_file(const std::string& path);

} // namespace kestrova::shell
