// The progress line of `kestrova-cli check` (on a terminal) and its summary
// line (always).
#pragma once

#include <cstddef>
#include <string>

namespace kestrova::cli {

struct ProgressFigures {
    std::size_t done = 0;
    std::size_t total = 0;
    std::size_t usable = 0;
    double seconds = 0;       ///< since the run started
    std::size_t untested = 0; ///< of `done`: this machine could not test them
    bool total_known = true;  ///< false while the input is still being read
};

/// "[#########-----------]  450/1000  usable 12  150/s  left 0:04": no line
/// end; the time left shows once a rate is known. While the total is not
/// known yet: "450/1000+  usable 12  150/s", without a bar or a time left.
std::string progress_text(const ProgressFigures& figures);

/// "1000 of 1000 checked: 12 usable, 988 unusable, 6.7 s", with
/// "interrupted: " in front when the run was stopped, "N untested, "
/// before the time when there were any, and "1000+" for a total not known
/// (the input was not read to its end).
std::string summary_text(const ProgressFigures& figures, bool interrupted);

} // namespace kestrova::cli
