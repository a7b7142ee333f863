// A farm of CONNECT proxies on loopback addresses (127.x.y.z) in front of an
// https:// probe page, some of which intercept TLS: they answer the CONNECT
// themselves, end the client's TLS with a certificate of their own, and
// relay the request to the page over TLS of their own. The others tunnel
// the bytes to the page untouched, or refuse. The farm knows which proxies
// intercept; that is its truth for `tls` "intercepted".
//
// Its certificates are made once with the openssl program: the page's own
// (self-signed), an inspection CA's leaf for the page's address, and a
// mimic: self-signed with the same subject and issuer names as the page's,
// which only a fingerprint tells apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::bench {

enum class TlsBehaviour {
    tunnel,          ///< relays the CONNECT tunnel untouched: the page's own certificate
    intercept_ca,    ///< ends TLS with a leaf an inspection CA signed
    intercept_mimic, ///< ends TLS with a self-signed copy of the page's names
    refused,         ///< nothing listens on the address
};

struct TlsFarmProxy {
    std::string address; ///< "127.78.0.5:40123"
    TlsBehaviour behaviour = TlsBehaviour::tunnel;
    bool intercepts() const {
        return behaviour == TlsBehaviour::intercept_ca ||
               behaviour == TlsBehaviour::intercept_mimic;
    }
};

using TlsMix = std::vector<std::pair<TlsBehaviour, int>>;

struct TlsFarmOptions {
    std::size_t count = 400;
    std::uint64_t seed = 1;
    /// The farm takes the addresses after this one; all inside 127.0.0.0/8.
    std::string base_address = "127.78.0.0";
    TlsMix mix = {{TlsBehaviour::tunnel, 4},
                  {TlsBehaviour::intercept_ca, 2},
                  {TlsBehaviour::intercept_mimic, 2},
                  {TlsBehaviour::refused, 1}};
};

const char* tls_behaviour_name(TlsBehaviour behaviour);

/// The listening farm: construction makes the certificates and starts every
/// listener; destruction ends every connection and thread.
class InterceptionFarm {
public:
    /// Throws std::runtime_error when the certificates cannot be made or an
    /// address cannot be bound.
    explicit InterceptionFarm(TlsFarmOptions options);
    ~InterceptionFarm();
    InterceptionFarm(const InterceptionFarm&) = delete;
    InterceptionFarm& operator=(const InterceptionFarm&) = delete;

    /// "https://127.78.0.1:PORT/": the page every proxy stands in front of.
    const std::string& probe_url() const;
    const std::vector<TlsFarmProxy>& proxies() const;
    /// The common name of the inspection CA that intercept_ca proxies show.
    static constexpr const char* inspection_ca = "Kestrova Farm Inspection CA";
    std::size_t connections_accepted() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kestrova::bench
