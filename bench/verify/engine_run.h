// One verification run of the real engine over the farm's proxies, with what
// it cost: either the engine driven directly by a run host over the farm's
// list (as the command line drives it), or the main window's Verifier over
// the in-memory window.
#pragma once

#include "proxy_farm.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::bench {

enum class EngineFront {
    engine, ///< verify::Engine with a run host over the list
    window, ///< verify::Verifier over the in-memory main window
};

struct EngineSettings {
    EngineFront front = EngineFront::engine;
    int threads = 30;
    std::int64_t timeout_ms = 2000; ///< the text of the time-out box
    std::string probe_url;
    double time_cap_seconds = 600; ///< the run is given up after this
    double progress_every_seconds = 10;
    /// Also sample resident memory and open descriptors against probes in
    /// flight (every 10 ms; counting /proc/self/fd costs the sampler time).
    bool measure_footprint = false;
    /// The engine's direct fetches of the probe page (engine front only).
    bool direct_check = true;
    /// EngineOptions::page_check_spacing when given (engine front only).
    std::optional<std::chrono::milliseconds> page_check_spacing{};
    /// Called on this thread just before the run starts, when its wall time
    /// begins: where a benchmark times what it does to the farm during the run.
    std::function<void(std::chrono::steady_clock::time_point)> on_started{};
};

struct ProbeRecord {
    std::string address;
    bool usable = false;
    bool untested = false;
    std::int64_t elapsed_ms = 0;
    std::string failure; ///< the stable name of why not usable; "" when usable
    std::chrono::steady_clock::time_point reported{};
};

/// Read every 2 ms while a run goes on (threads every 10 ms).
struct RunSamples {
    int peak_running = 0;    ///< probes in flight
    long peak_threads = 0;   ///< threads of the process
    double slot_seconds = 0; ///< probes in flight integrated over the run
    /// Free slots integrated over the time when rows still waited for one.
    double idle_while_waiting_seconds = 0;
    double first_full_seconds = -1; ///< when the limit was first reached
    /// With measure_footprint: the most probes in flight, and the highest
    /// readings taken while that many were out.
    int footprint_running = 0;
    long footprint_resident_kb = -1;
    long footprint_descriptors = -1;
};

/// Before the run, to subtract from the footprint sample.
struct Footprint {
    long resident_kb = -1;
    long descriptors = -1;
};

struct EngineResult {
    bool finished = false;
    double wall_seconds = 0; ///< click of the start button to the end of finish_run
    std::vector<ProbeRecord> probes;
    RunSamples samples;
    long peak_resident_kb = -1;
    bool peak_resident_reset = false; ///< false: the peak includes what came before
    double cpu_seconds = 0;
    Footprint before;
    std::string notices; ///< what the engine asked to tell the user, one per line
    std::chrono::steady_clock::time_point started{};
    /// Run::page_checks() at the end (engine front); -1 when not known.
    int page_checks = -1;
    /// Of the untested rows, those the probe page did not answer for.
    int untested_page_down = -1;
};

/// The per-phase time-out the engine makes of the time-out box, in ms.
std::int64_t engine_timeout_ms(std::int64_t box_ms);

/// Open descriptors of this process.
long open_descriptor_count();

EngineResult run_engine(const std::vector<FarmProxy>& proxies, const EngineSettings& settings);

} // namespace kestrova::bench
