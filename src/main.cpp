/*
 * Entry point that answers --version and --help by itself, before anything else runs. Every other
 * invocation is handed whole to the application shell.
 */
#include "kestrova_version.h"
#include "shell/application.h"
#include "shell/settings_file.h"
#include "verify/engine.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace {

// The defaults and the settings path shown are read from the same constants the rest of the
// program uses, so the help text cannot drift from them.
std::string usage() {
    using kestrova::verify::probe_marker_utf8;
    using kestrova::verify::probe_url;
    return std::string(
               R"(usage: kestrova [--probe-url URL] [--marker TEXT] [--no-direct-check] [Qt options]
       kestrova --help | --version
Opens Kestrova's main window.
  --probe-url URL    page every probe fetches through its proxy
                     (default )") +
           probe_url + R"()
  --marker TEXT      text that page must hold for the proxy to be usable
                     (default )" +
           probe_marker_utf8 + R"()
  --no-direct-check  do not also fetch the probe page directly, for a page
                     that only proxies can reach
  -h, --help         show this help and exit
  --version          show the version and exit
Settings file (INI format; the options win over it):
  )" + kestrova::shell::settings_file_path() +
           R"(
  probe_url=URL, marker=TEXT, direct_check=false
)";
}

} // namespace

// Answered before any window system is touched, so both work without a display.
int main(int argc, char** argv) {
    // Every argument is scanned before any other work is done. Whichever of --version or --help
    // comes first on the command line decides which one is answered, wherever it stands among the
    // other arguments.
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--version") {
            std::printf("kestrova %s\n", KESTROVA_VERSION);
            return 0;
        }
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
    }
    // Reached only when neither option is present; all arguments, including argv[0], are passed on
    // unchanged. main has no return statement here, so falling off its end returns 0 by the
    // language rule.
    kestrova::shell::run_application(argc, argv);
}
