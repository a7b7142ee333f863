// kestrova-cli: Kestrova's engine without windows.
#include "cli/check_command.h"
#include "cli/harvest_command.h"
#include "cli/judge_command.h"
#include "cli/pe_command.h"
#include "kestrova_version.h"

#include <iostream>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr const char* usage =
    "usage: kestrova-cli check [options] [FILE]\n"
    "       kestrova-cli harvest [--pattern RE] [--sources FILE] [--unique] [URL ...]\n"
    "       kestrova-cli judge --listen HOST:PORT [--marker TEXT]\n"
    "       kestrova-cli pe FILE [EXPORT [WORD ...]]\n"
    "       kestrova-cli --help | --version\n"
    "(kestrova-cli COMMAND --help describes a command)\n";

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::span<const std::string> rest =
        args.empty() ? std::span<const std::string>() : std::span(args).subspan(1);
    if (!args.empty() && args[0] == "pe")
        return kestrova::cli::run_pe_command(rest, std::cout, std::cerr);
    if (!args.empty() && args[0] == "check")
        return kestrova::cli::run_check_command(rest);
    if (!args.empty() && args[0] == "harvest")
        return kestrova::cli::run_harvest_command(rest);
    if (args.size() == 1 && args[0] == "--version") {
        std::cout << "kestrova-cli " KESTROVA_VERSION "\n";
        return 0;
    }
    if (!args.empty() && args[0] == "judge")
        return kestrova::cli::run_judge_command(rest);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << usage;
        return 0;
    }
    std::cerr << usage;
    return 2;
}
