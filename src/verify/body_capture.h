// The whole body a probe received through a proxy, for comparing it with
// the probe page fetched directly: its bytes up to a limit (the page's own
// size and some room), so that a difference can be described while memory
// stays bounded however many probes run at once, and their SHA-256 digest.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova::verify {

using Sha256 = std::array<unsigned char, 32>;

/// What a probe took in of the body that delivered the marker.
struct CapturedBody {
    std::string bytes{};     ///< as received: the whole body unless `over_limit`
    Sha256 sha256{};         ///< of `bytes`
    bool over_limit = false; ///< more came than the limit: the transfer was stopped there
    bool cut_short = false;  ///< the transfer failed before the body's end
};

/// SHA-256 of `bytes` (OpenSSL's libcrypto).
Sha256 sha256_of(std::string_view bytes);

/// Takes a body in as it streams, up to `limit` bytes.
class BodyCapture {
public:
    explicit BodyCapture(std::size_t limit) : limit_(limit) {}

    /// Takes the next chunk; false once more than `limit` bytes came (the
    /// transfer can stop: the body is already too long to be the page).
    bool feed(std::string_view chunk);
    /// What was taken in, digested.
    CapturedBody finish(bool cut_short);

private:
    std::size_t limit_;
    CapturedBody body_;
};

} // namespace kestrova::verify
