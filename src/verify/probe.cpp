#include "verify/probe.h"

#include "http/http_request.h"
#include "verify/marker_search.h"

namespace kestrova::verify {

namespace {

struct Fetch {
    bool found = false;
    http::RequestReport report;
};

Fetch fetch_probe_page(const ProbeConfig& config, const std::string& proxy, int timeout_seconds) {
    Fetch fetch;
    MarkerSearch search(config.marker_utf8);
    http::HttpRequest request;
    request.url = config.probe_url;
    request.proxy = proxy;
    request.timeout_seconds = timeout_seconds;
    request.keep_body = false;
    request.body_cap = static_cast<std::size_t>(-1);
    request.body_observer = [&search](std::string_view chunk) { return search.feed(chunk); };
    request.report = &fetch.report;
    http::http_request(request);
    fetch.found = search.found();
    return fetch;
}

} // namespace

ProbeResult probe_proxy_address(RowId row, const std::string& address, const ProbeConfig& config,
                                int timeout_seconds) {
    ProbeResult result;
    result.row = row;
    result.address = address;
    if (address.empty())
        return result;
    Fetch fetch = fetch_probe_page(config, address, timeout_seconds);
    result.requested = true;
    result.elapsed_ms = fetch.report.elapsed_ms;
    if (fetch.found)
        result.outcome = ProbeOutcome::usable;
    else if (fetch.report.local_failure != http::LocalFailure::none)
        result.outcome = ProbeOutcome::untested;
    result.local_failure = result.outcome == ProbeOutcome::untested ? fetch.report.local_failure
                                                                    : http::LocalFailure::none;
    return result;
}

std::string fetch_probe_page_directly(const ProbeConfig& config, int timeout_seconds,
                                      bool& missing_marker) {
    Fetch fetch = fetch_probe_page(config, "", timeout_seconds);
    missing_marker = false;
    if (fetch.found)
        return {};
    if (fetch.report.failed)
        return fetch.report.error.empty() ? "the request failed" : fetch.report.error;
    missing_marker = true;
    return "the page lacks the marker";
}

} // namespace kestrova::verify
