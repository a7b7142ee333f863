/*
 * Starts openssl s_server through a shell. The shell first makes a self-signed P-256 key and
 * certificate in the server's folder, then replaces itself with the server, serving the page
 * written there.
 */
#include "support/tls_page_server.h"

#include <cstdint>

namespace kestrova::test_support {

namespace {

constexpr const char* loopback = "127.0.0.1";

/// Makes the key and certificate in the folder, then serves the folder's
/// files (s_server -WWW reads them relative to its working folder).
std::string server_script(std::uint16_t port) {
    const std::string openssl = TlsPageServer::binary;
    // With sh -c, the argument after the script becomes $0, here the folder. Because of the &&
    // chain, a failing req stops the shell, and its errors stay in req.log. exec puts the server
    // in the shell's process, so the started pid is the server itself.
    return "cd \"$0\" && " + openssl +
           " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
           " -keyout key.pem -out cert.pem -subj /CN=kestrova-test -days 2 2>req.log && exec " +
           openssl + " s_server -quiet -WWW -accept " + loopback + ":" + std::to_string(port) +
           " -cert cert.pem -key key.pem";
}

} // namespace

bool TlsPageServer::installed() {
    return test_support::installed(binary);
}

std::optional<TlsPageServer> TlsPageServer::start(const std::string& page) {
    if (!installed())
        return std::nullopt;
    auto server =
        start_server("tls", loopback, [&page](std::uint16_t port, const TempDirectory& folder) {
            // Written before the server starts; -WWW serves files relative to the folder the
            // script changed into.
            folder.write("page.html", page);
            return std::vector<std::string>{"/bin/sh", "-c", server_script(port), folder.path()};
        });
    if (!server)
        return std::nullopt;
    return TlsPageServer(std::move(*server));
}

std::string TlsPageServer::host_port() const {
    return std::string(loopback) + ":" + std::to_string(server_.port);
}

std::string TlsPageServer::page_url() const {
    return "https://" + host_port() + "/page.html";
}

} // namespace kestrova::test_support
