// The harvest run: fetch every source page, find the pattern's matches, log
// one entry per page and append the matches to the proxy input box.
#pragma once

#include "harvest/fetch_page.h"
#include "harvest/pattern_matching.h"
#include "port/window_port.h"

#include <chrono>
#include <memory>

namespace kestrova::harvest {

/// Bounds of one run's work per source page.
struct HarvestSettings {
    FetchSettings fetch{};
    SearchLimit search{}; ///< bounds the matching of each page, all its searches together
};

/// The body of a harvest thread. Reads the source list and the pattern of
/// `harvest_window` once; sets its progress bar to the number of sources
/// and position 0; then for each source line (split at CR LF, not trimmed):
/// fetch_page (certificates checked; the body whatever the answer's status
/// is the page), all matches of the pattern in the whole body (a NUL byte is
/// matched past like any other) with every match plus CR LF appended to the
/// proxy input box as it is found (in pieces of whole lines; a NUL in a match
/// shows as '?'), a two-line entry in `main_window`'s activity log
/// ("探测到地址：[" address "]" and "共有代理数量：" n), and one step of the
/// progress bar. A page that cannot be fetched or an invalid pattern gives no
/// matches, never an error; no message is shown. A page cut at the fetch's
/// size limit is matched as far as it came, and the count line says so; when
/// the page's matching is stopped (over the page's time bound, or a search
/// too complex for Boost.Regex), the matches before it stand and the count
/// line says where and why it stopped.
void harvest_run(port::WindowPort& main_window, port::WindowPort& harvest_window,
                 const HarvestSettings& settings = {});

/// Starts harvest_run on a thread of its own, not kept track of, which holds
/// both ports until it ends; returns at once. False when no thread could be
/// started (then nothing happens).
bool start_harvest(std::shared_ptr<port::WindowPort> main_window,
                   std::shared_ptr<port::WindowPort> harvest_window, HarvestSettings settings = {});

} // namespace kestrova::harvest
