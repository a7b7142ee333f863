// The words of `kestrova-cli check`: its options, its usage text, and what
// they ask for.
#pragma once

#include "cli/check_results.h"
#include "cli/check_run.h"
#include "cli/command_line.h"

#include <span>
#include <string>
#include <vector>

namespace kestrova::cli {

/// What `kestrova-cli check` was asked to do.
struct CheckCommand {
    CheckSettings settings;
    OutputFormat format = OutputFormat::txt;
    SortOrder sort = SortOrder::input;
    std::string input = "-";
    std::string output = "-";
    std::string remaining; ///< where the addresses never checked go; "" nowhere
    bool quiet = false;
    bool stream = false;
    bool header = false;       ///< tsv's column names first
    bool verbose = false;      ///< a line on standard error for each probe
    std::string min_anonymity; ///< "", "anonymous" or "elite"
    /// --geoip: the database files, opened before the run
    std::vector<std::string> geoip_files;
    /// --country: the ISO codes txt keeps; none keeps all
    std::vector<std::string> countries;
};

/// What the words after "check" ask for.
struct CheckWords {
    CheckCommand command;
    bool help = false; ///< --help: show check_usage_text() and do nothing else
    std::string error; ///< not empty: wrong usage (why, one line)
};
CheckWords read_check_words(std::span<const std::string> args);

/// The options of `check`, for commands that take them too (`pool check`).
std::span<const OptionSpec> check_option_specs();
/// Reads the options in `args` (parsed with check_option_specs() or some of
/// them) into `command`; the text of a usage error when they are wrong.
std::string read_check_options(const ParsedArgs& args, CheckCommand& command);

/// What `kestrova-cli check --help` shows.
std::string check_usage_text();

} // namespace kestrova::cli
