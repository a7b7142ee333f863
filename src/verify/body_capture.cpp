/*
 * Collects a body of at most limit_ bytes and hands it back with its SHA-256 when finished.
 */
#include "verify/body_capture.h"

#include <openssl/evp.h>

namespace kestrova::verify {

Sha256 sha256_of(std::string_view bytes) {
    Sha256 digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

bool BodyCapture::feed(std::string_view chunk) {
    if (body_.over_limit)
        return false;
    const std::size_t room = limit_ - body_.bytes.size();
    if (chunk.size() > room) {
        chunk = chunk.substr(0, room);
        // The part that fits is kept, and over_limit makes every later feed return false.
        body_.over_limit = true;
    }
    body_.bytes.append(chunk);
    return !body_.over_limit;
}

CapturedBody BodyCapture::finish(bool cut_short) {
    body_.sha256 = sha256_of(body_.bytes);
    // A body cut off by the limit is not also marked cut_short.
    body_.cut_short = cut_short && !body_.over_limit;
    return std::move(body_);
}

} // namespace kestrova::verify
