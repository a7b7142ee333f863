#include "support/real_proxies.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kestrova::test_support {

namespace {

constexpr const char* loopback = "127.0.0.1";

const char* squid_keyword(Squid::ForwardedFor forwarded_for) {
    switch (forwarded_for) {
    case Squid::ForwardedFor::client_address:
        return "on";
    case Squid::ForwardedFor::unknown:
        return "off";
    case Squid::ForwardedFor::removed:
        return "delete";
    }
    return "on";
}

/// Squid started by root drops to the `proxy` user, which must be able to
/// write its folder.
void hand_to_proxy_user(const std::string& path) {
    if (geteuid() != 0)
        return;
    const passwd* user = getpwnam("proxy");
    if (user != nullptr && chown(path.c_str(), user->pw_uid, user->pw_gid) != 0)
        std::cerr << "cannot hand " << path << " to the proxy user\n";
}

/// Squid keeps shared memory under /dev/shm named after its service name,
/// which must be alphanumeric and unique among the squids running at once.
std::string service_name(const TempDirectory& folder) {
    const std::string base = std::filesystem::path(folder.path()).filename().string();
    return "kestrova" + base.substr(base.rfind('-') + 1);
}

void remove_shared_memory(const std::string& service) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(service + "-"))
            std::filesystem::remove(entry.path(), error);
    }
}

/// ssl_bump: every CONNECT is answered by squid itself with a certificate
/// for the host that the CA in ca.pem signs; the helper keeps the ones made
/// in the folder's database.
std::string interception_config(const TempDirectory& folder) {
    std::ostringstream config;
    config << " ssl-bump generate-host-certificates=on tls-cert=" << folder.file("ca.pem") << "\n"
           << "sslcrtd_program " << Squid::certificate_helper << " -s "
           << folder.file("certificates") << " -M 4MB\n"
           << "sslcrtd_children 2 startup=1 idle=1\n"
           << "ssl_bump bump all\n"
           // The test pages' certificates are self-signed.
           << "tls_outgoing_options flags=DONT_VERIFY_PEER\n";
    return config.str();
}

std::string squid_config(std::uint16_t port, const TempDirectory& folder,
                         const Squid::Options& options) {
    std::ostringstream config;
    config << "http_port " << loopback << ":" << port
           << (options.intercepting_ca.empty() ? "\n" : interception_config(folder))
           << "http_access allow all\n"
           << "cache deny all\n"
           << "access_log stdio:" << folder.file("access.log") << "\n"
           << "cache_log " << folder.file("cache.log") << "\n"
           << "pid_filename " << folder.file("squid.pid") << "\n"
           << "coredump_dir " << folder.path() << "\n"
           << "visible_hostname kestrova-test-squid\n"
           // No ICMP helper process, and no grace period on shutdown.
           << "pinger_enable off\n"
           << "shutdown_lifetime 0 seconds\n"
           << "forwarded_for " << squid_keyword(options.forwarded_for) << "\n"
           << "via " << (options.via ? "on" : "off") << "\n";
    if (!options.outgoing_address.empty())
        config << "tcp_outgoing_address " << options.outgoing_address << "\n";
    return config.str();
}

/// Squid's command line; an intercepting squid's CA and certificate database
/// are made first, in its folder, and handed to the user it runs as.
std::vector<std::string> squid_command(const TempDirectory& folder, const std::string& service,
                                       const Squid::Options& options) {
    std::vector<std::string> squid{Squid::binary, "-N", "-n",
                                   service,       "-f", folder.file("squid.conf")};
    if (options.intercepting_ca.empty())
        return squid;
    const std::string script =
        "cd \"$0\" && /usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
        "-nodes"
        " -keyout ca.key -out ca.crt -days 2 -subj \"/CN=$1\""
        " -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign 2>ca.log"
        " && cat ca.crt ca.key >ca.pem && " +
        std::string(Squid::certificate_helper) +
        " -c -s certificates -M 4MB >certgen.log 2>&1"
        " && { [ \"$(id -u)\" -ne 0 ] || chown -R proxy:proxy . ; } && shift && exec \"$@\"";
    std::vector<std::string> command{"/bin/sh", "-c", script, folder.path(),
                                     options.intercepting_ca};
    command.insert(command.end(), squid.begin(), squid.end());
    return command;
}

std::string dante_config(std::uint16_t port, const TempDirectory& folder,
                         const Dante::Options& options) {
    std::ostringstream config;
    config << "logoutput: " << folder.file("danted.log") << "\n"
           << "internal: " << loopback << " port = " << port << "\n"
           << "external: " << options.external_address << "\n"
           << "socksmethod: none\n"
           << "clientmethod: none\n";
    if (geteuid() == 0)
        config << "user.privileged: root\n"
               << "user.unprivileged: nobody\n";
    config << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
           << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
    return config.str();
}

} // namespace

std::string LocalProxy::host_port() const {
    return std::string(loopback) + ":" + std::to_string(port());
}

std::string LocalProxy::url(std::string_view scheme) const {
    return std::string(scheme) + "://" + host_port();
}

bool real_proxies_required() {
    return std::getenv("KESTROVA_REQUIRE_REAL_PROXIES") != nullptr;
}

// --- squid -----------------------------------------------------------------------

// Squid keeps its tables in shared memory, as the `proxy` user: without a
// world-writable /dev/shm (a chroot that binds /dev alone has none) it cannot
// start, which counts as not installed here.
bool Squid::installed() {
    struct stat shm {};
    const bool shared_memory = ::stat("/dev/shm", &shm) == 0 && (shm.st_mode & S_IWOTH) != 0;
    return shared_memory && test_support::installed(binary);
}

bool Squid::intercepts() {
    return installed() && test_support::installed(certificate_helper) &&
           test_support::installed("/usr/bin/openssl");
}

std::optional<Squid> Squid::start(const Options& options) {
    if (!installed() || (!options.intercepting_ca.empty() && !intercepts()))
        return std::nullopt;
    std::string service;
    auto server =
        start_server("squid", loopback, [&](std::uint16_t port, const TempDirectory& folder) {
            // A failed attempt's segments go before the next one starts.
            if (!service.empty())
                remove_shared_memory(service);
            service = service_name(folder);
            folder.write("squid.conf", squid_config(port, folder, options));
            hand_to_proxy_user(folder.path());
            return squid_command(folder, service, options);
        });
    if (!server) {
        if (!service.empty())
            remove_shared_memory(service);
        return std::nullopt;
    }
    return Squid(std::move(*server), std::move(service));
}

Squid::Squid(RunningServer server, std::string service)
    : LocalProxy(std::move(server)), service_(std::move(service)) {}

Squid::Squid(Squid&& other) noexcept
    : LocalProxy(std::move(other.server_)), service_(std::exchange(other.service_, {})) {}

Squid::~Squid() {
    // Killed rather than asked to stop: squid's orderly shutdown takes seconds.
    server_.process.stop();
    if (!service_.empty())
        remove_shared_memory(service_);
}

// --- microsocks ------------------------------------------------------------------

bool Microsocks::installed() {
    return test_support::installed(binary);
}

std::optional<Microsocks> Microsocks::start(const Options& options) {
    if (!installed())
        return std::nullopt;
    auto server =
        start_server("microsocks", loopback, [&](std::uint16_t port, const TempDirectory&) {
            std::vector<std::string> command{binary, "-i", loopback, "-p", std::to_string(port)};
            if (!options.bind_address.empty())
                command.insert(command.end(), {"-b", options.bind_address});
            if (!options.user.empty())
                command.insert(command.end(), {"-u", options.user, "-P", options.password});
            return command;
        });
    if (!server)
        return std::nullopt;
    return Microsocks(std::move(*server));
}

// --- danted ----------------------------------------------------------------------

bool Dante::installed() {
    return test_support::installed(binary);
}

std::optional<Dante> Dante::start(const Options& options) {
    if (!installed())
        return std::nullopt;
    auto server =
        start_server("danted", loopback, [&](std::uint16_t port, const TempDirectory& folder) {
            folder.write("danted.conf", dante_config(port, folder, options));
            // Its own pid file: the default one is shared by every instance.
            return std::vector<std::string>{binary, "-f", folder.file("danted.conf"), "-p",
                                            folder.file("danted.pid")};
        });
    if (!server)
        return std::nullopt;
    return Dante(std::move(*server));
}

} // namespace kestrova::test_support
