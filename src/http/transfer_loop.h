// Shared transfer loops: one-shot requests run on a few threads that each
// drive one libcurl multi handle for many transfers, so a request in flight
// holds its socket and nothing more (no multi handle, wake-up pair or
// connection cache of its own).
//
// The caller's thread still waits for its request, as with a private multi
// handle; libcurl's callbacks for the transfer run on the loop's thread
// meanwhile.
#pragma once

#include "http/local_failure.h"

#include <chrono>
#include <curl/curl.h>

namespace kestrova::http {

/// What the loop asks of a transfer while it runs, on the loop's thread
/// only while the caller waits. Plain functions rather than virtual ones: a
/// transfer is looked at while descriptors may have run out, when the
/// sanitizers' type checks cannot work.
struct TransferWatch {
    void* context = nullptr;
    /// When the transfer runs out of time.
    std::chrono::steady_clock::time_point (*deadline)(const void* context) = nullptr;
    /// After libcurl worked on the loop's transfers (a chance to move on to
    /// the next phase).
    void (*after_activity)(void* context, CURL* easy) = nullptr;
};

/// How a looped transfer ended.
struct LoopedResult {
    CURLcode code = CURLE_OK;
    bool timed_out = false; ///< its deadline passed; `code` is CURLE_OPERATION_TIMEDOUT
    /// Not `none` when no loop could take it (no thread, descriptor or
    /// memory here); `code` is then CURLE_FAILED_INIT.
    LocalFailure no_loop = LocalFailure::none;
};

/// Runs `easy` to its end on a shared loop and waits for it. `easy` must not
/// be in any multi handle, and must not be touched by the caller meanwhile.
LoopedResult run_on_shared_loop(CURL* easy, const TransferWatch& watch);

/// Loop threads running now (they stay for later requests).
int shared_loop_count();

} // namespace kestrova::http
