#include "kestrova_version.h"
#include "shell/application.h"

#include <cstdio>
#include <string_view>

namespace {

constexpr const char* usage = "usage: kestrova [--help | --version] [Qt options]\n"
                              "Opens Kestrova's main window.\n"
                              "  --help     show this help and exit\n"
                              "  --version  show the version and exit\n";

} // namespace

// Answered before any window system is touched, so both work without a display.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--version") {
            std::printf("kestrova %s\n", KESTROVA_VERSION);
            return 0;
        }
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
    }
    kestrova::shell::run_application(argc, argv);
}
