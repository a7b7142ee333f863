// A real TLS web server for tests: `openssl s_server -WWW` on a free
// loopback port with a fresh self-signed certificate, serving one page from
// its own folder. Stopped (and reaped) by the destructor.
#pragma once

#include "support/server_process.h"

#include <optional>
#include <string>

namespace kestrova::test_support {

class TlsPageServer {
public:
    static constexpr const char* binary = "/usr/bin/openssl";

    static bool installed();
    /// Serves `page` as /page.html; nothing when the server did not come up.
    static std::optional<TlsPageServer> start(const std::string& page);

    /// "https://127.0.0.1:PORT/page.html"
    std::string page_url() const;
    /// "127.0.0.1:PORT"
    std::string host_port() const;
    /// The server's certificate and key (PEM).
    std::string certificate_file() const { return server_.folder.file("cert.pem"); }
    std::string key_file() const { return server_.folder.file("key.pem"); }

private:
    explicit TlsPageServer(RunningServer server) : server_(std::move(server)) {}
    RunningServer server_;
};

} // namespace kestrova::test_support
