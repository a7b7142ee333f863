// kestrova-cli pool add|check|list|stats|remove: a pool of proxies kept in a
// store (pool/store.h), checked again as each row falls due.
#pragma once

#include <span>
#include <string>

namespace kestrova::cli {

/// `args` are the words after "pool". Returns 0 when done, 1 for an input,
/// output or store error, 2 for wrong usage, 3 when `pool check` left some
/// proxies untested, 128 + the signal when a signal stopped `pool check`
/// (0 with --loop). Installs the process's signal handling: call it once,
/// from main.
int run_pool_command(std::span<const std::string> args);

} // namespace kestrova::cli
