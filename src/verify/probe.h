// One probe: fetches the probe page through a proxy and looks for the marker.
#pragma once

#include "verify/engine.h"

#include <string>

namespace kestrova::verify {

/// Probes `address` (a proxy, code page 936 bytes). An empty address is
/// unusable without any request: no probe ever goes out without a proxy. A
/// request that failed because of this machine comes back untested.
ProbeResult probe_proxy_address(RowId row, const std::string& address, const ProbeConfig& config,
                                int timeout_seconds);

/// Fetches the probe page directly, without a proxy: no failure when it
/// came back with the marker, else why not (an HTTP status or `no_marker`
/// when it came back without).
http::Failure fetch_probe_page_directly(const ProbeConfig& config, int timeout_seconds);

/// The certificate the probe page shows when fetched directly: what a
/// proxy's tunnel to an https:// page must show too. Why none was learned
/// otherwise (the fetch failed, or the page, after any redirects, was no
/// TLS page).
http::Result<http::PeerCertificate> learn_page_certificate(const ProbeConfig& config,
                                                           int timeout_seconds);

} // namespace kestrova::verify
