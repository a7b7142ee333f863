// One verification run of `kestrova-cli check`: the engine checks the
// addresses directly, without any window; the results are collected by row
// as the probes report, or only handed on as they come.
#pragma once

#include "cli/check_results.h"
#include "cli/check_rows.h"
#include "cli/progress.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kestrova::cli {

struct CheckSettings {
    std::int64_t threads = 30;
    std::int64_t timeout_ms = 2000;
    std::string probe_url;
    std::string marker_utf8;
    verify::ProxyProtocol protocol = verify::ProxyProtocol::http; ///< for bare addresses
    bool direct_check = true;   ///< see verify::ProbeConfig::direct_check
    bool show_progress = false; ///< redraw a progress line on `progress_out`
    /// A line on `progress_out` for each probe: its address, outcome, time
    /// and reason.
    bool verbose = false;
    /// With a judge: each usable proxy is graded through one more request.
    std::string judge_url;
    std::string own_address; ///< this machine's address, as the judge saw it
    /// When set, sees each result as it arrives (from the engine's threads,
    /// and the invalid lines of rows read during the run from the reader's);
    /// false when it could not pass the result on, which ends the run at once.
    std::function<bool(const CheckResult&)> on_result;
    /// Where the results go, watched while the run goes: once nothing can
    /// read it any more (a closed pipe, `| head`), the run is abandoned as
    /// when on_result fails. -1 watches nothing.
    int watched_output = -1;
    /// Keep every result for the end (16 bytes a row); off when they are
    /// only streamed.
    bool keep_results = true;
};

struct CheckOutcome {
    /// Every result known, by row, unless they were only streamed; no more
    /// come once the run has returned.
    std::shared_ptr<const ResultTable> table;
    ProgressFigures figures;
    bool interrupted = false; ///< stopped by a signal before it completed
    int signal = 0;           ///< the first signal that stopped it (SIGINT, SIGTERM, SIGHUP)
    /// A second signal came: probes may still be running, so the process
    /// must end without running destructors.
    bool abandoned = false;
    std::string error; ///< not empty: the run could not start (why)
    /// on_result said no, or the watched output closed: the run was abandoned
    bool output_failed = false;
};

/// Runs the check over `rows`, which know which rows have a result once it
/// returns. While it runs, the first SIGINT, SIGTERM or SIGHUP stops
/// launching probes (and reading rows) and waits for the ones already out;
/// the second returns at once with what is known. Later signals make the
/// rows stop reading again (see StreamedRows::read_rest). Requires
/// watch_interrupts() to have been called.
CheckOutcome run_check(std::shared_ptr<CheckRows> rows, const CheckSettings& settings,
                       std::ostream& progress_out);

} // namespace kestrova::cli
