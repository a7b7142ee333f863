// Whether a proxy's tunnel to an https:// probe page showed the page's own
// certificate. One that shows another terminates TLS itself and can read and
// change whatever passes: unusable unless the user allows it, and flagged
// either way. Probes accept any certificate (a self-signed probe page works);
// only a change of certificate counts.
#pragma once

#include "cli/check_results.h"
#include "cli/check_run.h"
#include "http/peer_certificate.h"

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::cli {

/// What a run compares every tunnel's certificate with.
struct TlsReference {
    /// The page's own, learned directly before the run; nothing for a
    /// plain-HTTP page or when it could not be learned (no check then).
    std::optional<http::PeerCertificate> page;
    bool allow_intercepted = false; ///< an intercepting proxy stays usable (flagged)
};

/// For an https:// probe page, fetches it directly (without a proxy) to learn
/// its certificate. When that cannot be done (direct checks are off, the
/// fetch failed), `warning` says so and why, and nothing is compared.
TlsReference learn_tls_reference(const CheckSettings& settings, std::string& warning);

/// Sets `result.tls` from the certificate its probe's tunnel showed:
/// "genuine" for the page's own, "intercepted" for another (or for a page
/// that came back without TLS); nothing when there is no reference or the
/// tunnel never got that far. An intercepted proxy's reason names the
/// issuer it showed, and it is unusable unless the reference allows it.
void apply_tls_verdict(CheckResult& result, const http::PeerCertificate& shown,
                       const TlsReference& reference);

/// The part of an RFC 2253 issuer that names it best, as it stands ("CN=..."):
/// its common name, else its organisation, else the whole name; printable
/// ASCII, at most 64 characters.
std::string short_issuer(std::string_view issuer);

} // namespace kestrova::cli
