/*
 * Builds the two status texts of a check from ProgressFigures: a live line with an optional
 * 24-cell bar, the counts, a rate and an estimated time left, and a closing summary. Small helpers
 * draw the bar, format a clock, and mark a total not known yet with a trailing plus.
 */
#include "cli/progress.h"

#include <cmath>
#include <cstdio>

namespace kestrova::cli {

namespace {

constexpr std::size_t bar_width = 24;

std::string bar(std::size_t done, std::size_t total) {
    // Cells are filled in proportion to the rows done: 450 of 1000 gives 450 * 24 / 1000 = 10
    // cells. A zero total fills none, so nothing is divided by zero.
    std::size_t filled = total == 0 ? 0 : done * bar_width / total;
    return "[" + std::string(filled, '#') + std::string(bar_width - filled, '-') + "]";
}

std::string clock_text(double seconds) {
    // Rounds up, so 3.2 seconds left shows as 0:04 and not 0:03. An hour or more adds an hours
    // field: 3725 s gives 1:02:05.
    auto whole = static_cast<long long>(std::ceil(seconds));
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                      whole % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    return text;
}

std::string total_text(const ProgressFigures& figures) {
    return std::to_string(figures.total) + (figures.total_known ? "" : "+");
}

} // namespace

std::string progress_text(const ProgressFigures& figures) {
    std::string line = (figures.total_known ? bar(figures.done, figures.total) + "  " : "") +
                       std::to_string(figures.done) + "/" + total_text(figures) + "  usable " +
                       std::to_string(figures.usable);
    // With no elapsed time or no row done there is no rate, so the line ends at the usable count.
    if (figures.seconds <= 0 || figures.done == 0)
        return line;
    double rate = static_cast<double>(figures.done) / figures.seconds;
    char rate_text[32];
    std::snprintf(rate_text, sizeof rate_text, "  %.0f/s", rate);
    line += rate_text;
    if (figures.total_known)
        line += "  left " + clock_text(static_cast<double>(figures.total - figures.done) / rate);
    return line;
}

std::string summary_text(const ProgressFigures& figures, bool interrupted) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", figures.seconds);
    // The unusable count is derived: 1000 done, 12 usable and 0 untested gives 988.
    return std::string(interrupted ? "interrupted: " : "") + std::to_string(figures.done) + " of " +
           total_text(figures) + " checked: " + std::to_string(figures.usable) + " usable, " +
           std::to_string(figures.done - figures.usable - figures.untested) + " unusable, " +
           (figures.untested > 0 ? std::to_string(figures.untested) + " untested, " : "") + seconds;
}

} // namespace kestrova::cli
