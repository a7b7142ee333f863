// Every probe in flight holds a socket, so a thread limit near a thousand or
// more needs more than the usual soft limit of 1,024.
#pragma once

namespace kestrova::process {

/// Raises the soft limit on open files to the hard limit; returns the limit
/// now in force (0 when it cannot be read).
unsigned long raise_open_file_limit();

} // namespace kestrova::process
