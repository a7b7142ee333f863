// kestrova-cli serve: one local proxy address (HTTP and SOCKS5) that sends
// each connection out through a usable proxy of the pool (serve/).
#pragma once

#include <span>
#include <string>

namespace kestrova::cli {

/// `args` are the words after "serve". Runs until SIGTERM, SIGINT or SIGHUP
/// (then lets open connections finish for the grace time) and returns 0; 1
/// when the pool cannot be read or the address cannot be listened on, 2 for
/// wrong usage. Installs the process's signal handling: call it once, from
/// main.
int run_serve_command(std::span<const std::string> args);

/// What `kestrova-cli serve --help` shows.
std::string serve_usage_text();

} // namespace kestrova::cli
