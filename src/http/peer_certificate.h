// The certificate a TLS server showed on a transfer's connection: how a proxy
// that terminates a tunnel itself is told from one that relays it.
#pragma once

#include <string>

namespace kestrova::http {

struct PeerCertificate {
    std::string sha256; ///< SHA-256 of the leaf's DER form, 64 lower-case hex digits; "" none
    std::string issuer; ///< the leaf's issuer in RFC 2253 form (ASCII: other bytes escaped)

    bool seen() const { return !sha256.empty(); }
    friend bool operator==(const PeerCertificate&, const PeerCertificate&) = default;
};

/// The leaf certificate of the TLS connection that the easy handle (a
/// libcurl CURL*, passed as void* as in curl_setup.h) carries its transfer
/// over, whether the connection is new or reused; nothing for a plain
/// connection. Only while the transfer runs: from libcurl's callbacks.
PeerCertificate peer_certificate_of(void* easy) noexcept;

} // namespace kestrova::http
