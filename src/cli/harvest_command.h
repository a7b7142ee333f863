// kestrova-cli harvest [--pattern RE] [--sources FILE] [--unique] [-k] [URL ...]:
// fetches pages and prints every match of the pattern, as a harvest run does.
#pragma once

#include <span>
#include <string>

namespace kestrova::cli {

/// `args` are the words after "harvest". Prints each match on its own line
/// on standard output as it is found (memory stays bounded whatever the
/// page; a NUL byte is matched past and written as it is) and
/// "address: n matches" per page on standard error, followed by why when
/// the page could not be fetched whole (a failure, an answer of status 400 or
/// above, whose body is not matched, or longer than the size limit) and by
/// where and why when its matching was stopped (over the
/// page's time bound, or a search too complex; the matches before it stand).
/// Certificates are checked unless -k (--insecure) is given.
/// Returns 0 when every page was fetched whole and searched to its end, 1
/// when one was not or for an input or output error, 2 for wrong usage;
/// Ctrl-C ends the process with code 130 after the last whole line. Installs
/// the process's SIGINT handling: call it once, from main.
int run_harvest_command(std::span<const std::string> args);

} // namespace kestrova::cli
