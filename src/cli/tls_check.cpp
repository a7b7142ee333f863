/*
 * Learns the probe page's certificate before a run, then gives each proxy a TLS verdict by
 * comparing the certificate its tunnel showed with that one. learn_tls_reference fetches the https
 * page directly and keeps its certificate; when it cannot, it leaves the reference empty and sets
 * a warning. apply_tls_verdict compares the two by SHA-256 and marks the result genuine or
 * intercepted. For a proxy that is otherwise usable, an intercepted verdict replaces its reason
 * and, unless allowed, makes it unusable. short_issuer picks the CN or O attribute of the shown
 * issuer for that reason text.
 */
#include "cli/tls_check.h"

#include "verify/probe.h"
#include "verify/proxy_protocol.h"
#include "verify/timing.h"

#include <vector>

namespace kestrova::cli {

namespace {

// short_issuer cuts an issuer at this many characters and does not mark that it was cut.
constexpr std::size_t longest_issuer = 64;
constexpr const char* intercepted_reason = "tls-intercepted";

/// The attributes of an RFC 2253 name, split at the commas that are not
/// escaped.
std::vector<std::string_view> attributes_of(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // A backslash makes the next character literal, so "CN=a\,b,O=c" splits into "CN=a\,b" and
    // "O=c".
    bool escaped = false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (escaped)
            escaped = false;
        else if (name[i] == '\\')
            escaped = true;
        else if (name[i] == ',') {
            parts.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    // The last attribute has no comma after it, so an empty name gives one empty part and a
    // trailing comma gives an empty last part.
    parts.push_back(name.substr(start));
    return parts;
}

std::string_view best_part(std::string_view issuer) {
    const std::vector<std::string_view> parts = attributes_of(issuer);
    // CN is searched across every part before O, so "O=Acme,CN=Proxy CA" gives "CN=Proxy CA"; a
    // bare "CN=" with no value is passed over.
    for (std::string_view type : {"CN=", "O="})
        for (std::string_view part : parts)
            if (part.starts_with(type) && part.size() > type.size())
                return part;
    return issuer;
}

std::string intercepted_text(const http::PeerCertificate& shown) {
    // A tunnel that showed no certificate cannot name an issuer.
    if (!shown.seen())
        return std::string(intercepted_reason) + ": no certificate";
    const std::string issuer = short_issuer(shown.issuer);
    // short_issuer returns empty only for an empty issuer, which reads as "unknown"; otherwise the
    // reason is, for example, "tls-intercepted: issuer CN=Proxy CA".
    return std::string(intercepted_reason) + ": issuer " + (issuer.empty() ? "unknown" : issuer);
}

} // namespace

TlsReference learn_tls_reference(const CheckSettings& settings, std::string& warning) {
    TlsReference reference;
    reference.allow_intercepted = settings.allow_intercepted;
    // For a plain-HTTP page, `page` stays empty, so apply_tls_verdict gives no verdict and no
    // warning is needed.
    if (verify::address_scheme(settings.probe_url) != "https")
        return reference;
    if (!settings.direct_check) {
        warning = "warning: with --no-direct-check the probe page's own certificate is not "
                  "learned, so TLS interception is not checked (the tls field stays empty)";
        return reference;
    }
    verify::ProbeConfig config;
    config.probe_url = settings.probe_url;
    config.marker_utf8 = settings.marker_utf8;
    const auto learned =
        verify::learn_page_certificate(config, verify::probe_timeout_seconds(settings.timeout_ms));
    // A failed fetch leaves `page` empty, so the run goes on without any TLS check.
    if (learned.ok())
        reference.page = learned.value();
    else
        warning = "warning: the certificate of the probe page " + settings.probe_url +
                  " could not be learned directly (" + learned.failure().text() +
                  "), so TLS interception is not checked (the tls field stays empty)";
    return reference;
}

void apply_tls_verdict(CheckResult& result, const http::PeerCertificate& shown,
                       const TlsReference& reference) {
    // No verdict when there is no reference, or when the probe failed without any certificate
    // being seen.
    if (!reference.page || (!shown.seen() && !result.usable()))
        return;
    // Only the SHA-256 fingerprints are compared: the same certificate through any proxy counts as
    // genuine.
    if (shown.seen() && shown.sha256 == reference.page->sha256) {
        result.tls = "genuine";
        return;
    }
    // The verdict is reached either for a different certificate or for a usable result that showed
    // none.
    result.tls = "intercepted";
    // A proxy that failed anyway keeps the reason it failed for.
    if (!result.usable())
        return;
    // The reason is replaced even when interception is allowed, so the proxy stays flagged.
    result.reason = intercepted_text(shown);
    if (!reference.allow_intercepted)
        result.outcome = ProbeOutcome::unusable;
}

std::string short_issuer(std::string_view issuer) {
    std::string shown;
    // Bytes outside 0x20 to 0x7e, including each byte of a multi-byte UTF-8 character, become '?';
    // the cap is checked before each push, so at most 64 characters remain.
    for (char c : best_part(issuer)) {
        if (shown.size() == longest_issuer)
            break;
        shown.push_back(c >= 0x20 && c < 0x7f ? c : '?');
    }
    return shown;
}

} // namespace kestrova::cli
