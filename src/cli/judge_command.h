// kestrova-cli judge --listen HOST:PORT [--marker TEXT]: runs a proxy judge
// on this host until Ctrl-C or SIGTERM.
#pragma once

#include <span>
#include <string>

namespace kestrova::cli {

/// `args` are the words after "judge". Prints "kestrova-cli judge:
/// listening on HOST:PORT" (the real port) on standard error once it
/// serves. Returns 0 after SIGINT or SIGTERM, 1 when it cannot listen, 2 for
/// wrong usage. Blocks SIGINT and SIGTERM for the whole process: call it
/// once, from main.
int run_judge_command(std::span<const std::string> args);

} // namespace kestrova::cli
