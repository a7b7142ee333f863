// kestrova-cli: Kestrova's engine without windows.
#include "cli/check_command.h"
#include "cli/command_line.h"
#include "cli/harvest_command.h"
#include "cli/judge_command.h"
#include "cli/pe_command.h"
#include "cli/pool_command.h"
#include "cli/serve_command.h"
#include "kestrova_version.h"

#include <iostream>
#include <span>
#include <string>
#include <vector>

namespace {

// This text goes to standard error with exit code 2 when the words are wrong, and to standard
// output with 0 when help is asked for alone.
constexpr const char* usage =
    "usage: kestrova-cli check [options] [FILE]\n"
    "       kestrova-cli harvest [--pattern RE] [--sources FILE] [--unique] [-k]\n"
    "                            [URL ...]\n"
    "       kestrova-cli judge --listen HOST:PORT [--marker TEXT]\n"
    "       kestrova-cli pe FILE [EXPORT [WORD ...]]\n"
    "       kestrova-cli pool add|check|list|stats|remove [options]\n"
    "       kestrova-cli serve [--listen HOST:PORT] [options]\n"
    "       kestrova-cli -h | --help | -V | --version\n"
    "Commands:\n"
    "  check    verify a list of proxy addresses and write the usable ones\n"
    "  harvest  collect proxy addresses from web pages\n"
    "  judge    serve a judge page that grades proxies by what it receives\n"
    "  pe       load a skin library image and call one of its exports\n"
    "  pool     keep a pool of proxies with their history, checked again when due\n"
    "  serve    one local proxy address that goes out through the pool's proxies\n"
    "(kestrova-cli COMMAND --help describes a command)\n";

// The names wrong_word offers as near matches for a mistyped command; they are the same words as
// the dispatch table in main.
constexpr std::string_view commands[] = {"check", "harvest", "judge", "pe", "pool", "serve"};
// Option names without their dashes, so a mistyped "--hlep" or "-versio" is compared after its
// dashes are stripped.
constexpr std::string_view top_options[] = {"help", "version"};

using Command = int (*)(std::span<const std::string>);

// Adapts run_pe_command, which takes its two streams, to the Command signature that the dispatch
// table needs.
int run_pe(std::span<const std::string> args) {
    return kestrova::cli::run_pe_command(args, std::cout, std::cerr);
}

// A word that is neither a command nor an option: said so, with the
// nearest command or option when there is one close.
int wrong_word(const std::string& word) {
    using kestrova::cli::nearest_name;
    std::string message;
    if (word.starts_with("-")) {
        // Strips two dashes or one, so "--verison" and "-verison" both compare "verison" against
        // the option names.
        std::string_view name = std::string_view(word).substr(word.starts_with("--") ? 2 : 1);
        message = "unknown option " + word;
        if (std::string_view near = nearest_name(name, top_options); !near.empty())
            message += "; did you mean --" + std::string(near) + "?";
    } else {
        message = "unknown command \"" + word + "\"";
        if (std::string_view near = nearest_name(word, commands); !near.empty())
            message += "; did you mean \"" + std::string(near) + "\"?";
    }
    std::cerr << "kestrova-cli: " << message << '\n' << usage;
    // Exit code 2 marks wrong usage, as for an empty command line.
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // The program name is dropped, so args[0] is the command word.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << usage;
        return 2;
    }
    // Everything after the command word goes to that command: for "kestrova-cli pool add -" the
    // pool command gets {"add", "-"}.
    std::span<const std::string> rest = std::span(args).subspan(1);
    const std::pair<std::string_view, Command> runs[] = {
        {"check", kestrova::cli::run_check_command},
        {"harvest", kestrova::cli::run_harvest_command},
        {"judge", kestrova::cli::run_judge_command},
        {"pe", run_pe},
        {"pool", kestrova::cli::run_pool_command},
        {"serve", kestrova::cli::run_serve_command}};
    // A command word is matched before any top option is looked at.
    for (const auto& [name, run] : runs)
        if (args[0] == name)
            return run(rest);
    // -V and -h count only as the whole command line; "kestrova-cli -V more" falls through to the
    // usage error below.
    const bool alone = args.size() == 1;
    if (alone && (args[0] == "--version" || args[0] == "-V")) {
        std::cout << "kestrova-cli " KESTROVA_VERSION "\n";
        return 0;
    }
    if (alone && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << usage;
        return 0;
    }
    // A top option followed by more words is wrong usage, not an unknown word.
    if (args[0] == "--version" || args[0] == "-V" || args[0] == "--help" || args[0] == "-h") {
        std::cerr << usage;
        return 2;
    }
    return wrong_word(args[0]);
}
