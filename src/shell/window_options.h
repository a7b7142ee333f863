// The window program's own options and its settings file: the probe page
// every probe fetches, the text it must hold, and whether the page is also
// fetched directly. Options win over the file, the file over the engine's
// defaults. No Qt here; the file itself is read in settings_file.cpp.
#pragma once

#include "verify/engine.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::shell {

/// The main window's probe page.
struct ProbeSettings {
    std::string probe_url = verify::probe_url;
    std::string marker_utf8 = verify::probe_marker_utf8;
    /// Off for a page that only proxies can reach.
    bool direct_check = true;

    bool operator==(const ProbeSettings&) const = default;
};

/// The program's arguments with ours taken out.
struct WindowArguments {
    std::optional<std::string> probe_url;
    std::optional<std::string> marker;
    bool no_direct_check = false;
    /// Everything else, in order, for Qt to take its own options from.
    std::vector<std::string> rest;
    /// Why the arguments are wrong, one line; "" when they are not.
    std::string error;
};

/// Takes "--probe-url URL", "--marker TEXT" (each also as "--name=VALUE")
/// and "--no-direct-check" out of `arguments` (without the program's name).
WindowArguments parse_window_arguments(const std::vector<std::string>& arguments);

/// The settings file as read.
struct SettingsFile {
    std::string path;
    /// Each key with its value (UTF-8). Keys outside a section or in
    /// [General] come bare, others as "section/key".
    std::vector<std::pair<std::string, std::string>> entries;
    /// Why the file could not be read; "" when it could, or is not there.
    std::string problem;
};

/// The keys a settings file may hold.
inline constexpr const char* probe_url_key = "probe_url";
inline constexpr const char* marker_key = "marker";
inline constexpr const char* direct_check_key = "direct_check";

/// The probe settings, or why there are none (one line naming the option,
/// or the file and its key).
struct ProbeSettingsChoice {
    ProbeSettings settings;
    std::string error;
};

/// The options over the file over the defaults. Only the values in effect
/// are checked (a value the options replace is not read); a key the file may
/// not hold is an error all the same.
ProbeSettingsChoice choose_probe_settings(const WindowArguments& options, const SettingsFile& file);

/// The error for arguments that neither we nor Qt took; "" when there are none.
std::string unknown_arguments_error(const std::vector<std::string>& left);

} // namespace kestrova::shell
