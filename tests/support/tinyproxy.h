// A real HTTP proxy for tests: Debian's tinyproxy, started in the foreground
// on a free loopback port with a generated configuration, and stopped (and
// reaped) by the destructor.
#pragma once

#include "support/real_proxies.h"

#include <optional>
#include <string>

namespace kestrova::test_support {

class Tinyproxy : public LocalProxy {
public:
    static constexpr const char* binary = "/usr/bin/tinyproxy";

    struct Options {
        std::string user{}; ///< with a password: the proxy demands basic authentication
        std::string password{};
    };

    /// True when the tinyproxy program is installed.
    static bool installed();
    /// Starts a proxy and waits (at most 5 s) until it accepts connections;
    /// nothing when it could not be started.
    static std::optional<Tinyproxy> start(const Options& options);
    static std::optional<Tinyproxy> start() { return start(Options{}); }

    /// The proxy's log so far.
    std::string log() const { return file("tinyproxy.log"); }

private:
    using LocalProxy::LocalProxy;
};

} // namespace kestrova::test_support
