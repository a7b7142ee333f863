// The libcurl set-up every transfer of ours shares: the global initialisation
// and the options a fresh or reset easy handle needs before anything else.
// Handles are passed as void* (libcurl's CURL is void), so that curl's
// headers stay in .cpp files.
#pragma once

#include "http/failure.h"

#include <string>

namespace kestrova::http {

/// curl_global_init, once per process, before the first handle is made.
void initialise_curl();

// Each set-up routine returns false when libcurl refused one of its options:
// a transfer must then not be performed, since it would run without it (a
// refused proxy would mean a direct request).

/// http and https only, for the first request and every redirect; at most 10
/// redirects; no signals (many transfers run on many threads).
bool apply_shared_options(void* easy);

/// The proxy for the transfer, "" for none. Always set, so that no
/// environment variable (http_proxy, no_proxy and friends) applies.
bool set_proxy_option(void* easy, const std::string& proxy);

/// Checks the server's and the proxy's certificates and host names, or
/// neither.
bool set_certificate_checks(void* easy, bool check);

/// Our own words for the transfer failures a user meets most (a CURLcode),
/// so that messages do not change with libcurl's wording; "" for the others.
std::string failure_text(int curl_code);

/// The kind of failure a CURLcode stands for (`other` for codes without
/// one); time-outs and this machine's own failures are told apart by the
/// caller, which knows more.
FailureKind failure_kind_of(int curl_code);

} // namespace kestrova::http
