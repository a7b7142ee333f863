/*
 * Reads the leaf certificate through libcurl's TLS session pointer when the OpenSSL backend
 * carries the connection. It reduces that certificate to a lower-case hex SHA-256 of its DER form
 * and an RFC 2253 issuer line. Any missing piece yields an empty PeerCertificate, whose seen() is
 * false.
 */
#include "http/peer_certificate.h"

#include <curl/curl.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace kestrova::http {

namespace {

std::string hex_of(const unsigned char* bytes, unsigned length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(std::size_t{length} * 2);
    for (unsigned i = 0; i < length; ++i) {
        // High nibble first, so byte 0xab becomes "ab" and 32 digest bytes give 64 characters.
        hex.push_back(digits[bytes[i] >> 4]);
        hex.push_back(digits[bytes[i] & 0x0f]);
    }
    return hex;
}

std::string sha256_of(const X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1)
        return {};
    return hex_of(digest, length);
}

/// RFC 2253 order (the most specific part first: "CN=...,O=...") with every
/// byte outside printable ASCII escaped, so the text is safe in any output.
std::string one_line(const X509_NAME* name) {
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (!out || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253) < 0)
        return {};
    char* text = nullptr;
    const long length = BIO_get_mem_data(out.get(), &text);
    return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

PeerCertificate leaf_certificate_of(void* easy) {
    curl_tlssessioninfo* session = nullptr;
    // Another backend's internals are not an SSL pointer, so only OpenSSL sessions are read.
    if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || session == nullptr ||
        session->backend != CURLSSLBACKEND_OPENSSL || session->internals == nullptr)
        return {};
    // get0 takes no reference, so the certificate is not freed here.
    const X509* leaf = SSL_get0_peer_certificate(static_cast<const SSL*>(session->internals));
    if (leaf == nullptr)
        return {};
    return {sha256_of(leaf), one_line(X509_get_issuer_name(leaf))};
}

} // namespace

PeerCertificate peer_certificate_of(void* easy) noexcept {
    try {
        return leaf_certificate_of(easy);
    } catch (...) {
        return {}; // out of memory: the callback that asks must not throw
    }
}

} // namespace kestrova::http
