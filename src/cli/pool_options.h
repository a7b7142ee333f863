// The words of `kestrova-cli pool`: its commands (add, check, list, stats,
// remove), their options and usage text, and what they ask for.
#pragma once

#include "cli/check_options.h"
#include "cli/command_line.h"
#include "pool/history.h"
#include "pool/store.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::cli {

enum class PoolAction { add, check, list, stats, remove };

/// What `kestrova-cli pool ...` was asked to do.
struct PoolCommand {
    PoolAction action = PoolAction::list;
    std::string db; ///< the store: a file, or a postgresql:// URL
    bool quiet = false;
    // add
    std::string input = "-";
    // check: check's probe options, and the pool's
    CheckCommand check;
    bool loop = false;
    pool::IntervalPolicy policy; ///< --retire-after
    // list
    pool::ListQuery query;
    OutputFormat format = OutputFormat::txt;
    std::string output = "-";
    bool header = false;
    // remove
    std::vector<std::string> addresses; ///< as given (UTF-8)
    std::string from_file;              ///< --file: addresses under the list's line rules
    bool remove_retired = false;
};

struct PoolWords {
    PoolCommand command;
    bool help = false; ///< --help: show pool_usage_text() and do nothing else
    std::string error; ///< not empty: wrong usage (why, one line)
};

/// The filters `pool list` shares with `serve` (--protocol, --min-anonymity,
/// --country, --min-uptime, --max-latency) into `query`; the error, if any.
std::string read_pool_filters(const ParsedArgs& args, pool::ListQuery& query);

/// The words after "pool".
PoolWords read_pool_words(std::span<const std::string> args);

/// What `kestrova-cli pool --help` shows (every pool command).
std::string pool_usage_text();

/// "90", "90s", "15m", "1h", "7d", "2w" as seconds; nothing when it is none.
std::optional<pool::Seconds> parse_duration(std::string_view text);

} // namespace kestrova::cli
