#include "verify/probe.h"

#include "http/http_request.h"
#include "verify/body_capture.h"
#include "verify/marker_search.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrova::verify {

namespace {

struct Fetch {
    bool found = false;
    int status = 0;
    http::RequestReport report;
    std::optional<CapturedBody> body; ///< with a body limit, when the marker came
};

/// Whether the transfer may go on: until the marker's answer is known, and
/// with `capture` on past a marker found, to the body's end or its limit.
bool take_chunk(MarkerSearch& search, BodyCapture* capture, std::string_view chunk) {
    const bool search_goes_on = search.feed(chunk);
    if (capture == nullptr || (!search_goes_on && !search.found()))
        return search_goes_on;
    return capture->feed(chunk);
}

Fetch fetch_probe_page(const ProbeConfig& config, const std::string& proxy, int timeout_seconds) {
    Fetch fetch;
    MarkerSearch search(config.marker_utf8);
    std::optional<BodyCapture> capture;
    if (config.body_limit > 0)
        capture.emplace(config.body_limit);
    http::HttpRequest request;
    request.url = config.probe_url;
    request.status = &fetch.status;
    request.proxy = proxy;
    request.timeout_seconds = timeout_seconds;
    request.keep_body = false;
    request.body_cap = static_cast<std::size_t>(-1);
    request.body_observer = [&search,
                             capture = capture ? &*capture : nullptr](std::string_view chunk) {
        return take_chunk(search, capture, chunk);
    };
    request.report = &fetch.report;
    http::http_request(request);
    fetch.found = search.found();
    if (capture && fetch.found)
        fetch.body = capture->finish(fetch.report.failed);
    return fetch;
}

/// Why a fetch did not deliver the marker: the transfer's failure, else the
/// status of an answer that is no page (the status decides no verdict, it
/// only says why), else a page without the marker.
http::Failure failure_of(const Fetch& fetch) {
    if (fetch.report.failed)
        return fetch.report.failure;
    if (fetch.status < 200 || fetch.status >= 300)
        return http::Failure::of_status(fetch.status);
    return {http::FailureKind::no_marker};
}

/// Writes the verdict of one try into `result`; `protocol` is reported
/// when it delivered the marker.
void judge(ProbeResult& result, Fetch& fetch, std::string protocol) {
    result.certificate = fetch.report.certificate;
    if (fetch.found) {
        result.outcome = ProbeOutcome::usable;
        result.elapsed_ms = fetch.report.elapsed_ms;
        result.protocol = std::move(protocol);
        result.failure = {};
        result.body = std::move(fetch.body);
        return;
    }
    result.failure = failure_of(fetch);
    result.outcome = result.failure.is_local() ? ProbeOutcome::untested : ProbeOutcome::unusable;
}

// Cheapest first: an HTTP proxy answers HTTP, and SOCKS servers close an
// HTTP request at once, while an HTTP proxy may hold a SOCKS greeting until
// the time-out.
constexpr ProxyProtocol detection_order[] = {ProxyProtocol::http, ProxyProtocol::socks5,
                                             ProxyProtocol::socks4};

/// Whether a try that did not deliver the marker leaves another protocol a
/// chance. Not after a time-out (a SOCKS server rejects a wrong first byte at
/// once, so a silent peer is dead), nor when nothing took the connection, nor
/// when an HTTP answer came back (the proxy spoke the protocol and just could
/// not deliver the page). After a SOCKS try without an answer the next one
/// is worth its cost: libcurl counts a connection as made before or after the
/// SOCKS hand-shake depending on its version, so that cannot tell. Nor
/// can it on the HTTP try for an https:// page: that page is reached through
/// an HTTP proxy by a CONNECT tunnel, and libcurl counts the connection only
/// once the tunnel stands, so a SOCKS server closing the CONNECT looks like
/// a refusal; a refused address then costs each protocol's instant refusal.
bool another_protocol_may_work(const Fetch& fetch, ProxyProtocol tried, bool tunnelled) {
    if (fetch.report.timed_out)
        return false;
    if (tried == ProxyProtocol::http && !tunnelled)
        return fetch.report.connected && fetch.status == 0;
    return fetch.status == 0;
}

void detect_protocol(ProbeResult& result, const ProbeConfig& config, int timeout_seconds) {
    const bool tunnelled = address_scheme(config.probe_url) == "https";
    std::int64_t spent = 0;
    for (ProxyProtocol protocol : detection_order) {
        Fetch fetch =
            fetch_probe_page(config, proxy_for(result.address, protocol), timeout_seconds);
        spent += fetch.report.elapsed_ms;
        result.elapsed_ms = spent;
        judge(result, fetch, std::string(proxy_protocol_name(protocol)));
        if (result.outcome != ProbeOutcome::unusable ||
            !another_protocol_may_work(fetch, protocol, tunnelled))
            return;
    }
}

} // namespace

ProbeResult probe_proxy_address(RowId row, const std::string& address, const ProbeConfig& config,
                                int timeout_seconds) {
    ProbeResult result;
    result.row = row;
    result.address = address;
    if (address.empty()) {
        result.failure = {http::FailureKind::no_address};
        return result;
    }
    result.requested = true;
    std::string scheme = address_scheme(address);
    if (scheme.empty() && config.protocol == ProxyProtocol::automatic) {
        detect_protocol(result, config, timeout_seconds);
        return result;
    }
    Fetch fetch = fetch_probe_page(config, proxy_for(address, config.protocol), timeout_seconds);
    result.elapsed_ms = fetch.report.elapsed_ms;
    judge(result, fetch,
          scheme.empty() ? std::string(proxy_protocol_name(config.protocol)) : std::move(scheme));
    return result;
}

http::Failure fetch_probe_page_directly(const ProbeConfig& config, int timeout_seconds) {
    const Fetch fetch = fetch_probe_page(config, "", timeout_seconds);
    return fetch.found ? http::Failure{} : failure_of(fetch);
}

http::Result<http::PeerCertificate> learn_page_certificate(const ProbeConfig& config,
                                                           int timeout_seconds) {
    const Fetch fetch = fetch_probe_page(config, "", timeout_seconds);
    if (fetch.report.certificate.seen())
        return fetch.report.certificate;
    if (fetch.report.failed)
        return fetch.report.failure;
    return http::Failure{http::FailureKind::tls, "the page came back without a TLS certificate"};
}

} // namespace kestrova::verify
