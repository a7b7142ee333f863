// The certificate a request reports: the page's own when fetched directly or
// through a tunnel, the interceptor's through a squid that bumps CONNECT,
// none for plain HTTP; and on a reused connection as on a new one.
#include "http/http_request.h"
#include "support/loopback_server.h"
#include "support/real_proxies.h"
#include "support/socket_util.h"
#include "support/tls_page_server.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kestrova::http {
namespace {

using test_support::Squid;
using test_support::TlsPageServer;

// One ten-second budget for every request in these tests.
constexpr int timeout_seconds = 10;

/// The SHA-256 fingerprint as the openssl program gives it, in our form
/// (lower-case hex, no colons).
std::string fingerprint_of(const std::string& certificate_file) {
    // The path is quoted with single quotes for the shell. From output like "sha256
    // Fingerprint=AB:0F" the loop below keeps the hex digits after the '=' in lower case, giving
    // "ab0f". With no output, hex is empty, and SetUp's 64-character check catches it.
    const std::string command =
        "/usr/bin/openssl x509 -noout -fingerprint -sha256 -in '" + certificate_file + "'";
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
    std::string text;
    char buffer[256];
    while (pipe && fgets(buffer, sizeof buffer, pipe.get()) != nullptr)
        text += buffer;
    std::string hex;
    for (char c : text.substr(text.find('=') + 1))
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return hex;
}

// shared is null by default; passing the same RequestObject to several calls lets them share it,
// as the reuse test below does.
PeerCertificate certificate_of(const std::string& url, const std::string& proxy,
                               RequestObject* shared = nullptr) {
    RequestReport report;
    http_request({.url = url,
                  .proxy = proxy,
                  .timeout_seconds = timeout_seconds,
                  .shared_request_object = shared,
                  .report = &report});
    // EXPECT rather than ASSERT, so the certificate is still returned and the caller's comparisons
    // still run.
    EXPECT_FALSE(report.failed) << report.failure.text();
    return report.certificate;
}

/// A TLS page server that keeps its connections open between requests (as
/// s_server -WWW does not), so that a client can reuse them; counts them.
class KeepAliveTlsServer {
public:
    KeepAliveTlsServer(const std::string& certificate_file, const std::string& key_file)
        : context_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
        SSL_CTX_use_certificate_file(context_.get(), certificate_file.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(context_.get(), key_file.c_str(), SSL_FILETYPE_PEM);
        listener_ = test_support::listening_socket("127.0.0.1", 0, 8, &port_);
        // Flags set to 0 clear O_NONBLOCK, so accept in serve blocks.
        fcntl(listener_, F_SETFL, 0); // blocking: the thread waits in accept
        // The thread starts last, once the context and listener it reads are ready.
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting down the listener makes the waiting accept fail and end serve's loop; shutting down
    // an open connection makes SSL_read return, so answer_requests ends too; only then is the
    // thread joined.
    ~KeepAliveTlsServer() {
        ::shutdown(listener_, SHUT_RDWR); // ends a waiting accept
        if (int fd = connection_.load(); fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
    int connections() const { return connections_.load(); }

private:
    void serve() {
        // One connection at a time, so connections_ counts the distinct connections the client
        // opened.
        for (int fd; (fd = ::accept(listener_, nullptr, nullptr)) >= 0;) {
            connections_ += 1;
            // Published so the destructor can shut down the connection in use.
            connection_ = fd;
            answer_requests(fd);
            connection_ = -1;
            ::close(fd);
        }
    }
    void answer_requests(int fd) {
        std::unique_ptr<SSL, decltype(&SSL_free)> tls(SSL_new(context_.get()), SSL_free);
        SSL_set_fd(tls.get(), fd);
        if (SSL_accept(tls.get()) != 1)
            return;
        std::string received;
        char buffer[4096];
        for (int got; (got = SSL_read(tls.get(), buffer, sizeof buffer)) > 0;) {
            received.append(buffer, static_cast<std::size_t>(got));
            // Each blank-line-terminated header block gets a fixed two-byte "ok" with
            // Content-Length, so the client can keep the connection; several requests in one read
            // are each answered.
            for (std::size_t end; (end = received.find("\r\n\r\n")) != std::string::npos;) {
                received.erase(0, end + 4);
                const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                SSL_write(tls.get(), answer.data(), static_cast<int>(answer.size()));
            }
        }
    }

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<int> connection_{-1};
    std::thread thread_;
};

class PeerCertificates : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TlsPageServer::installed())
            GTEST_SKIP() << TlsPageServer::binary << " is not installed";
        if (auto started = TlsPageServer::start("<html>page</html>"))
            page.emplace(std::move(*started));
        ASSERT_TRUE(page) << "the TLS page server did not start";
        page_fingerprint = fingerprint_of(page->certificate_file());
        // A SHA-256 digest is 32 bytes, so 64 hex characters.
        ASSERT_EQ(page_fingerprint.size(), 64u);
    }

    std::optional<TlsPageServer> page;
    std::string page_fingerprint;
};

TEST_F(PeerCertificates, TheLeafOfTheTlsConnectionAndNoneForPlainHttp) {
    const PeerCertificate direct = certificate_of(page->page_url(), "");
    EXPECT_EQ(direct.sha256, page_fingerprint);
    EXPECT_EQ(direct.issuer, "CN=kestrova-test");

    test_support::LoopbackServer plain(
        [](const test_support::ReceivedRequest&) { return test_support::Reply::text("plain"); });
    // Plain HTTP has no TLS, so seen() is false.
    EXPECT_FALSE(certificate_of(plain.url(), "").seen());
}

// Through a proxy, the certificate is the tunnel's far end's: the page's
// own through a tunnel, the interceptor's through a bumping squid.
TEST_F(PeerCertificates, ThroughATunnelAndThroughAnInterceptingSquid) {
    if (!Squid::installed()) {
        // Missing squid fails the test when real proxies are required, and skips it otherwise.
        if (test_support::real_proxies_required())
            GTEST_FAIL() << Squid::binary << " is not installed (or cannot run here)";
        GTEST_SKIP() << Squid::binary << " is not installed (or cannot run here)";
    }
    ASSERT_TRUE(Squid::intercepts())
        << "squid is installed without TLS interception (no " << Squid::certificate_helper
        << "): scripts/install-deps installs squid-openssl";
    // The tunnel passes CONNECT through unchanged; the bumping squid ends TLS itself with a
    // certificate from its CA, so its fingerprint differs from the page's and its issuer is that
    // CA.
    auto tunnel = Squid::start();
    auto bumping = Squid::start({.intercepting_ca = "Kestrova Test CA"});
    ASSERT_TRUE(tunnel && bumping) << "squid did not start";
    EXPECT_EQ(certificate_of(page->page_url(), tunnel->host_port()).sha256, page_fingerprint);
    const PeerCertificate intercepted = certificate_of(page->page_url(), bumping->host_port());
    EXPECT_TRUE(intercepted.seen());
    EXPECT_NE(intercepted.sha256, page_fingerprint);
    EXPECT_EQ(intercepted.issuer, "CN=Kestrova Test CA");
}

// A reused connection makes no hand-shake, yet shows the same certificate.
TEST_F(PeerCertificates, AReusedConnectionShowsItsCertificateToo) {
    KeepAliveTlsServer server(page->certificate_file(), page->key_file());
    RequestObject shared;
    for (int request = 1; request <= 3; ++request) {
        SCOPED_TRACE(request);
        EXPECT_EQ(certificate_of(server.url(), "", &shared).sha256, page_fingerprint);
    }
    // A single connection shows the second and third requests reused the first, yet each still
    // reported the page's certificate.
    EXPECT_EQ(server.connections(), 1);
}

} // namespace
} // namespace kestrova::http
