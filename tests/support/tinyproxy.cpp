#include "support/tinyproxy.h"

#include <cstdint>
#include <sstream>

namespace kestrova::test_support {

namespace {

std::string config(std::uint16_t port, const TempDirectory& folder,
                   const Tinyproxy::Options& options) {
    std::ostringstream text;
    text << "Port " << port << "\n"
         << "Listen 127.0.0.1\n"
         << "Timeout 30\n"
         << "MaxClients 64\n"
         << "LogFile \"" << folder.file("tinyproxy.log") << "\"\n"
         << "LogLevel Info\n"
         << "Allow 127.0.0.1\n"
         << "ViaProxyName \"kestrova-test-proxy\"\n";
    // Authentication is configured only when a user is given; the password is written as given.
    if (!options.user.empty())
        text << "BasicAuth " << options.user << " " << options.password << "\n";
    return text.str();
}

} // namespace

bool Tinyproxy::installed() {
    return test_support::installed(binary);
}

std::optional<Tinyproxy> Tinyproxy::start(const Options& options) {
    if (!installed())
        return std::nullopt;
    auto server = start_server(
        "tinyproxy", "127.0.0.1", [&](std::uint16_t port, const TempDirectory& folder) {
            folder.write("tinyproxy.conf", config(port, folder, options));
            return std::vector<std::string>{binary, "-d", "-c", folder.file("tinyproxy.conf")};
        });
    if (!server)
        return std::nullopt;
    return Tinyproxy(std::move(*server));
}

} // namespace kestrova::test_support
