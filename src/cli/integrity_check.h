// --integrity: the probe page fetched directly is the reference every
// proxy's body is compared with, byte for byte through their digests. The
// page is fetched twice before the run: a page that changes by itself
// cannot tell a proxy that changes it. A proxy whose body differs is
// "modified", described in its reason, and unusable unless
// --allow-modified keeps it.
#pragma once

#include "cli/check_results.h"
#include "cli/check_run.h"
#include "verify/body_capture.h"

#include <cstddef>
#include <memory>
#include <string>

namespace kestrova::cli {

/// The probe page as it comes directly.
struct IntegrityReference {
    std::string body;
    verify::Sha256 sha256{};

    /// How much of a proxy's body a probe keeps: the page and some room, so
    /// what was added can still be described.
    std::size_t body_limit() const;
};

/// The room past the page's own size a probe keeps of a proxy's body.
inline constexpr std::size_t integrity_room = 64 * 1024;
/// The largest probe page --integrity takes.
inline constexpr std::size_t largest_reference = 16 << 20;

/// The reference, or why the page cannot serve as one (for the user).
struct ReferenceFetch {
    std::shared_ptr<const IntegrityReference> reference;
    std::string error;
};

/// Fetches `url` directly twice and takes it as the reference when both
/// bodies are the same.
ReferenceFetch fetch_integrity_reference(const std::string& url, int timeout_seconds);

/// With --integrity and no reference yet, fetches it into `settings`; an
/// error text when the page cannot serve.
std::string load_integrity_reference(CheckSettings& settings);

/// A body that differs from the reference, in a few ASCII words: the
/// elements added or removed when those differ ("1 <script> added"), then
/// the bytes ("+312 bytes", "-5 bytes", "1 byte changed at offset 812").
std::string modification_text(const IntegrityReference& reference,
                              const verify::CapturedBody& body);

/// Gives a usable result that brought its body its `integrity`; a modified
/// one is unusable, its reason "modified: " and the description, unless
/// `allow_modified` (then it stays usable, with the same reason).
void apply_integrity(CheckResult& result, const verify::ProbeResult& probe,
                     const IntegrityReference& reference, bool allow_modified);

} // namespace kestrova::cli
