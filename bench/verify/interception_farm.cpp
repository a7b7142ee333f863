/*
 * Runs the farm behind the bench. The constructor makes the certificates with the openssl program,
 * loads the TLS contexts, binds the page's listener and one listener for each proxy that is not
 * refused on consecutive loopback addresses, then starts one acceptor thread that polls all of
 * them together with a wake pipe. Each accepted connection gets a detached thread: the page's
 * listener answers with the probe page over TLS, and a proxy listener reads a CONNECT head and
 * then either relays bytes to the page or ends TLS itself and fetches the page over a second TLS
 * connection. Every descriptor being served sits in a mutex-guarded set beside a count of live
 * threads, so the destructor can wake the acceptor, shut those descriptors down and wait for the
 * threads before it closes anything.
 */
#include "interception_farm.h"

#include "proxy_farm.h"
#include "seeded_random.h"
#include "support/loopback_server.h"
#include "support/server_process.h"
#include "support/socket_util.h"

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <openssl/ssl.h>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace kestrova::bench {

namespace {

using SslContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using Tls = std::unique_ptr<SSL, decltype(&SSL_free)>;

/// Every read or write of a farm connection gives up after this long, so no
/// connection outlives a client that went away.
constexpr timeval io_limit{10, 0};
// The page and the mimic are both given this common name, so their subjects and issuers match and
// only a fingerprint tells them apart.
constexpr const char* page_name = "kestrova-farm-page";

std::string address_after(const std::string& base, std::uint32_t offset) {
    in_addr address{};
    if (inet_pton(AF_INET, base.c_str(), &address) != 1)
        throw std::runtime_error("not an IPv4 address: " + base);
    address.s_addr = htonl(ntohl(address.s_addr) + offset);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

/// The page's certificate, an inspection CA with a leaf for the page's
/// address, and the mimic, all made in `folder` by the openssl program.
void make_certificates(const test_support::TempDirectory& folder, const std::string& page_host) {
    // A P-256 EC key, written unencrypted (-nodes) so the server contexts can load it without a
    // passphrase.
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string self_signed = "openssl req -x509 -days 2" + key;
    // Runs in `folder`, so the relative file names land there. Page and mimic are self-signed with
    // the same subject; the CA is marked CA:TRUE; the leaf's request carries page_host as its CN
    // and is signed by that CA.
    const std::string script =
        "cd '" + folder.path() + "' && " + self_signed +
        " -keyout page.key -out page.crt -subj /CN=" + page_name + " && " + self_signed +
        " -keyout mimic.key -out mimic.crt -subj /CN=" + page_name + " && " + self_signed +
        " -keyout ca.key -out ca.crt -subj '/CN=" + InterceptionFarm::inspection_ca +
        "' -addext basicConstraints=critical,CA:TRUE && openssl req" + key +
        " -keyout leaf.key -out leaf.csr -subj /CN=" + page_host +
        " && openssl x509 -req -in leaf.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2"
        " -out leaf.crt";
    // The steps are joined with &&, so the first failing one makes the whole status nonzero; the
    // output is silenced, so only the thrown error tells of it.
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("the openssl program could not make the farm's certificates");
}

// Loads `name`.crt and `name`.key from the folder into a fresh server context; throws when either
// is missing or unreadable, and the unique_ptr frees the context on that path.
SslContext server_context(const test_support::TempDirectory& folder, const std::string& name) {
    SslContext context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!context ||
        SSL_CTX_use_certificate_file(context.get(), folder.file(name + ".crt").c_str(),
                                     SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(context.get(), folder.file(name + ".key").c_str(),
                                    SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("cannot load the farm's certificate " + name);
    return context;
}

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error instead of a signal; an
// error or a limit_io timeout returns false.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Empty bytes count as written without calling SSL_write.
bool tls_write_all(SSL* tls, std::string_view bytes) {
    return bytes.empty() || SSL_write(tls, bytes.data(), static_cast<int>(bytes.size())) > 0;
}

/// Reads up to the end of a request head with `read` (bytes read, or 0 and
/// below at the end); nothing when the head never ends.
template <class Read> std::optional<std::string> read_head(Read read) {
    std::string head;
    char buffer[4096];
    // Grows the head until it holds a blank line or reaches 65536 bytes; a head that reaches that
    // size is returned as read.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const int got = read(buffer, static_cast<int>(sizeof buffer));
        if (got <= 0)
            return std::nullopt;
        head.append(buffer, static_cast<std::size_t>(got));
    }
    return head;
}

// Makes any blocked recv, send or SSL call on this descriptor fail after io_limit instead of
// waiting for good.
void limit_io(int fd) {
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &io_limit, sizeof io_limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &io_limit, sizeof io_limit);
}

// Returns -1 when the socket or the connect fails; `host` must be IPv4 text. A connected
// descriptor gets the same I/O limits as accepted ones.
int connect_to(const std::string& host, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        limit_io(fd);
        return fd;
    }
    if (fd >= 0)
        ::close(fd);
    return -1;
}

/// Copies bytes both ways until either side ends.
void relay(int a, int b) {
    // Ten idle seconds (poll returning 0), a poll error, a closed side or a failed send all end
    // the relay; the caller closes both descriptors.
    pollfd both[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[16384];
    while (::poll(both, 2, 10'000) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (both[i].revents == 0)
                continue;
            const ssize_t got = ::recv(both[i].fd, buffer, sizeof buffer, 0);
            if (got <= 0 || !send_all(both[1 - i].fd, std::string_view(buffer, got)))
                return;
        }
    }
}

} // namespace

// These names appear in both benches' output and wrong-verdict keys; the return after the switch
// covers a value outside the enum.
const char* tls_behaviour_name(TlsBehaviour behaviour) {
    switch (behaviour) {
    case TlsBehaviour::tunnel:
        return "tunnel";
    case TlsBehaviour::intercept_ca:
        return "intercept_ca";
    case TlsBehaviour::intercept_mimic:
        return "intercept_mimic";
    case TlsBehaviour::refused:
        return "refused";
    }
    return "tunnel";
}

struct InterceptionFarm::Impl {
    explicit Impl(TlsFarmOptions farm_options);
    ~Impl();

    void draw_proxies();
    void accept_loop();
    void start_connection(int fd, std::size_t listener);
    void serve_page(int fd);
    void serve_proxy(int fd, TlsBehaviour behaviour);
    void intercept(int client, SSL_CTX* own_certificate);
    int open_upstream();
    void forget(int fd);

    TlsFarmOptions options;
    test_support::TempDirectory folder{"kestrova-tls-farm"};
    std::string page_host;
    std::uint16_t page_port = 0;
    std::string url;
    SslContext page_context{nullptr, SSL_CTX_free};
    SslContext ca_context{nullptr, SSL_CTX_free};
    SslContext mimic_context{nullptr, SSL_CTX_free};
    SslContext client_context{nullptr, SSL_CTX_free};
    std::vector<TlsFarmProxy> proxies;
    // The index of a listener here is also its index in behaviour_of_listener and in accept_loop's
    // poll array.
    std::vector<int> listeners; ///< [0] the page's, then one per listening proxy
    std::vector<TlsBehaviour> behaviour_of_listener;
    // Writing one byte to wake[1] ends accept_loop.
    int wake[2] = {-1, -1};
    std::atomic<std::size_t> accepted{0};
    std::thread acceptor;
    std::mutex mutex;
    std::condition_variable all_done;
    // Holds upstream connections as well as accepted ones, so the destructor can shut down every
    // socket a serving thread may be blocked on.
    std::set<int> open; ///< connections being served, guarded by mutex
    // Threads not yet finished, guarded by mutex; the destructor waits for it to reach zero.
    std::size_t serving = 0;
};

// SIGPIPE is ignored for the whole process. The acceptor starts last, so it sees every listener
// that draw_proxies added.
InterceptionFarm::Impl::Impl(TlsFarmOptions farm_options) : options(std::move(farm_options)) {
    // A client that leaves mid-answer must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (!folder.valid() || ::pipe(wake) != 0)
        throw std::runtime_error("no folder or pipe for the farm");
    page_host = address_after(options.base_address, 1);
    make_certificates(folder, page_host);
    page_context = server_context(folder, "page");
    ca_context = server_context(folder, "leaf");
    mimic_context = server_context(folder, "mimic");
    client_context.reset(SSL_CTX_new(TLS_client_method()));
    // Port 0 lets the kernel choose; the chosen port is written into page_port and goes into the
    // URL.
    const int page = test_support::listening_socket(page_host, 0, 1024, &page_port);
    if (page < 0 || !client_context)
        throw std::runtime_error("cannot listen for the farm's page on " + page_host);
    listeners.push_back(page);
    // Keeps the two vectors aligned; this entry is never read, since listener 0 is always served
    // as the page.
    behaviour_of_listener.push_back(TlsBehaviour::tunnel);
    url = "https://" + page_host + ":" + std::to_string(page_port) + "/";
    draw_proxies();
    acceptor = std::thread([this] { accept_loop(); });
}

// Each behaviour appears in the pool as many times as its share: the default mix 4, 2, 2, 1 gives
// a pool of nine, so a tunnel is drawn with chance 4/9. The same seed gives the same behaviours in
// the same order.
void InterceptionFarm::Impl::draw_proxies() {
    std::vector<TlsBehaviour> pool;
    for (const auto& [behaviour, share] : options.mix)
        pool.insert(pool.end(), static_cast<std::size_t>(share), behaviour);
    SeededRandom random(options.seed);
    for (std::size_t i = 0; i < options.count; ++i) {
        TlsFarmProxy proxy;
        proxy.behaviour = pool[random.next() % pool.size()];
        // Proxies take base+2 onwards, because base+1 is the page's host.
        const std::string host =
            address_after(options.base_address, static_cast<std::uint32_t>(i + 2));
        std::uint16_t port = 0;
        if (proxy.behaviour == TlsBehaviour::refused) {
            // A refused proxy gets a port from unused_port and no listener.
            port = test_support::unused_port(host);
        } else {
            const int fd = test_support::listening_socket(host, 0, 128, &port);
            if (fd < 0)
                throw std::runtime_error("cannot listen on " + host);
            listeners.push_back(fd);
            behaviour_of_listener.push_back(proxy.behaviour);
        }
        proxy.address = host + ":" + std::to_string(port);
        proxies.push_back(std::move(proxy));
    }
}

// The poll array is built once. EINTR only repeats the poll, and any event on the wake pipe ends
// the loop. Each ready listener gets one accept per round.
void InterceptionFarm::Impl::accept_loop() {
    std::vector<pollfd> watched;
    for (int fd : listeners)
        watched.push_back({fd, POLLIN, 0});
    watched.push_back({wake[0], POLLIN, 0});
    for (;;) {
        if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR)
            return;
        if (watched.back().revents != 0)
            return;
        for (std::size_t i = 0; i + 1 < watched.size(); ++i) {
            if (watched[i].revents == 0)
                continue;
            const int fd = ::accept4(watched[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                start_connection(fd, i);
        }
    }
}

// The descriptor is registered and counted before its thread exists, so the destructor always sees
// it. `served` runs exactly once, either on the thread or when no thread could be started.
void InterceptionFarm::Impl::start_connection(int fd, std::size_t listener) {
    accepted += 1;
    limit_io(fd);
    {
        std::lock_guard lock(mutex);
        open.insert(fd);
        ++serving;
    }
    const TlsBehaviour behaviour = behaviour_of_listener[listener];
    auto served = [this, fd] {
        forget(fd);
        std::lock_guard lock(mutex);
        --serving;
        all_done.notify_all();
    };
    try {
        std::thread([this, fd, listener, behaviour, served] {
            if (listener == 0)
                serve_page(fd);
            else
                serve_proxy(fd, behaviour);
            served();
        }).detach();
    } catch (const std::system_error&) {
        served(); // no thread to be had: the connection is closed unanswered
    }
}

// Erasing and closing under the same lock means the destructor never calls shutdown on a number
// that was already closed and reused.
void InterceptionFarm::Impl::forget(int fd) {
    std::lock_guard lock(mutex);
    open.erase(fd);
    ::close(fd);
}

// Ends TLS with the page's own certificate, accepts any request head without looking at it, and
// answers with the probe page and Connection: close.
void InterceptionFarm::Impl::serve_page(int fd) {
    Tls tls(SSL_new(page_context.get()), SSL_free);
    SSL_set_fd(tls.get(), fd);
    if (SSL_accept(tls.get()) != 1)
        return;
    if (!read_head([&](char* buffer, int size) { return SSL_read(tls.get(), buffer, size); }))
        return;
    const std::string& page = probe_page_utf8();
    tls_write_all(tls.get(), "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                             "Connection: close\r\nContent-Length: " +
                                 std::to_string(page.size()) + "\r\n\r\n" + page);
    SSL_shutdown(tls.get());
}

// Registered in `open` so the destructor can shut it down; the caller must forget() it.
int InterceptionFarm::Impl::open_upstream() {
    const int fd = connect_to(page_host, page_port);
    if (fd < 0)
        return -1;
    std::lock_guard lock(mutex);
    open.insert(fd);
    return fd;
}

// The head is read as plain text; anything not starting with "CONNECT " is closed unanswered. The
// 200 is sent before the page is reached, so a failed upstream shows the client a closed tunnel.
void InterceptionFarm::Impl::serve_proxy(int fd, TlsBehaviour behaviour) {
    const auto head = read_head([fd](char* buffer, int size) {
        return static_cast<int>(::recv(fd, buffer, static_cast<std::size_t>(size), 0));
    });
    if (!head || !head->starts_with("CONNECT ") ||
        !send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n"))
        return;
    if (behaviour == TlsBehaviour::tunnel) {
        const int upstream = open_upstream();
        if (upstream < 0)
            return;
        relay(fd, upstream);
        forget(upstream);
        return;
    }
    // intercept_ca shows the CA-signed leaf for the page's address; intercept_mimic shows the
    // self-signed copy of the page's names.
    intercept(fd, behaviour == TlsBehaviour::intercept_ca ? ca_context.get() : mimic_context.get());
}

// Ends the client's TLS with the proxy's own certificate and fetches the
// page over TLS of its own, as an inspecting proxy does.
void InterceptionFarm::Impl::intercept(int client, SSL_CTX* own_certificate) {
    // Forwards exactly the head bytes it read to the page, then copies the answer back until the
    // page closes the connection (it sends Connection: close) or a write fails.
    Tls inside(SSL_new(own_certificate), SSL_free);
    SSL_set_fd(inside.get(), client);
    if (SSL_accept(inside.get()) != 1)
        return;
    const auto request =
        read_head([&](char* buffer, int size) { return SSL_read(inside.get(), buffer, size); });
    const int upstream = request ? open_upstream() : -1;
    if (upstream < 0)
        return;
    Tls outside(SSL_new(client_context.get()), SSL_free);
    SSL_set_fd(outside.get(), upstream);
    if (SSL_connect(outside.get()) == 1 && tls_write_all(outside.get(), *request)) {
        char buffer[16384];
        for (int got; (got = SSL_read(outside.get(), buffer, sizeof buffer)) > 0;)
            if (!tls_write_all(inside.get(), std::string_view(buffer, got)))
                break;
        SSL_shutdown(inside.get());
    }
    // The outside SSL is freed before forget() closes the descriptor it uses.
    outside.reset();
    forget(upstream);
}

// Stops the acceptor first so nothing new is registered, then shuts down every open descriptor so
// blocked threads return, and waits for all of them, because the detached threads use these
// members. Listeners and the pipe are closed last.
InterceptionFarm::Impl::~Impl() {
    if (acceptor.joinable()) {
        const char byte = 0;
        [[maybe_unused]] ssize_t written = ::write(wake[1], &byte, 1);
        acceptor.join();
    }
    std::unique_lock lock(mutex);
    for (int fd : open)
        ::shutdown(fd, SHUT_RDWR);
    // The wait releases the mutex, so finishing threads can run forget() and decrement serving.
    all_done.wait(lock, [this] { return serving == 0; });
    lock.unlock();
    for (int fd : listeners)
        ::close(fd);
    for (int fd : wake)
        if (fd >= 0)
            ::close(fd);
}

InterceptionFarm::InterceptionFarm(TlsFarmOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defaulted here, where Impl is complete, so the unique_ptr can destroy it.
InterceptionFarm::~InterceptionFarm() = default;

const std::string& InterceptionFarm::probe_url() const {
    return impl_->url;
}
const std::vector<TlsFarmProxy>& InterceptionFarm::proxies() const {
    return impl_->proxies;
}
// Counts accepts on every listener, including the page's connections opened by tunnels and
// interceptors, across both runs of the bench.
std::size_t InterceptionFarm::connections_accepted() const {
    return impl_->accepted.load();
}

} // namespace kestrova::bench
