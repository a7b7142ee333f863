/*
 * Runs in-process test proxies for HTTP (transparent, anonymous, elite, CONNECT-only), SOCKS4 and
 * SOCKS5, all served by one background thread that drives an epoll loop. Each listener made by
 * `add` accepts clients into a Relay. A relay parses its handshake from `in`, connects to a
 * loopback site from the listener's address, answers the client, then copies bytes both ways
 * through pending buffers, one per direction. epoll events carry Endpoint pointers into
 * heap-allocated relays, so `sweep` frees a finished relay only after the batch that may still
 * name it. A tampering HTTP relay holds the site's answer until the site closes, then sends it on
 * changed.
 */
#include "support/relay_proxies.h"

#include "support/socket_util.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string_view>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrova::test_support {

namespace {

// Caps the handshake bytes a client may send before its request is parsed; past 16 KiB the relay
// is ended rather than buffered further.
constexpr std::size_t head_cap = 16 * 1024;
// Caps each pending write buffer, and a tampering relay's held answer, at 1 MiB; send_to and
// read_from end the relay when this would be exceeded.
constexpr std::size_t buffer_cap = std::size_t{1} << 20;
constexpr int backlog = 512;
constexpr std::string_view via_line = "Via: 1.1 kestrova-relay\r\n";

// One listening socket and what its relays do: the protocol kind, the source address for outgoing
// connections and, for HTTP, an optional tampering of answers.
struct Listener {
    int fd = -1;
    RelayKind kind = RelayKind::http_elite;
    std::string address; ///< connections to sites leave from here
    std::optional<Tampering> tampering{};
};

struct Destination {
    std::string host;
    std::uint16_t port = 0;
};

// A relay starts in the handshake stage its listener's kind selects at accept, moves to connecting
// while the connect to the site is pending, then to relay, where bytes are copied both ways.
// close_upstream also sets relay, so later events take the relay-stage paths.
enum class Stage { http_head, socks5_greeting, socks5_request, socks4_request, connecting, relay };

struct Relay;

/// What epoll hands back: one of a relay's two sockets, or a listener.
struct Endpoint {
    // Exactly one of relay and listener is set; the wake eventfd is registered with a null pointer
    // instead of an Endpoint.
    Relay* relay = nullptr;
    bool upstream = false;
    Listener* listener = nullptr;
};

// State of one client connection, owned by Impl::relays through a unique_ptr, so client_end and
// upstream_end, whose addresses epoll holds, stay in place while the vector grows.
struct Relay {
    const Listener* listener = nullptr;
    Stage stage = Stage::http_head;
    std::string peer_address;
    int client = -1;
    int upstream = -1;
    // Each end points back at this relay; its upstream flag tells serve which socket the event was
    // for.
    Endpoint client_end{this, false, nullptr};
    Endpoint upstream_end{this, true, nullptr};
    std::string in;          ///< from the client, before the relay stage
    std::string to_client;   ///< waiting to be written
    std::string to_upstream; ///< waiting to be written (sent once connected)
    std::string on_connect;  ///< the client's answer once the site is reached
    std::string on_failure;  ///< the client's answer when it is not
    bool closing = false;    ///< close once `to_client` is written
    bool done = false;
    bool tampers = false; ///< a forwarded request of a tampering proxy
    std::string held;     ///< its answer from the site, until the site closes
};

bool in_loopback_range(const std::string& host, in_addr& parsed) {
    return inet_pton(AF_INET, host.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

// Takes one to five ASCII digits worth 1 to 65535: "8080" gives 8080, while "0", "65536", "+80"
// and "" give nothing. The five-digit limit keeps value below 100000, far from overflowing
// unsigned.
std::optional<std::uint16_t> port_number(std::string_view text) {
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

/// "host:port" of a CONNECT target or an absolute URL's authority.
std::optional<Destination> split_authority(std::string_view authority, std::uint16_t fallback) {
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos)
        return Destination{std::string(authority), fallback};
    const auto port = port_number(authority.substr(colon + 1));
    if (!port)
        return std::nullopt;
    return Destination{std::string(authority.substr(0, colon)), *port};
}

// Builds a complete close-delimited HTML error answer; for 502 Bad Gateway the body is 51 bytes,
// so Content-Length is 51. Only 405 gets an Allow header, naming the one method a connect-only
// relay accepts.
std::string status_reply(int status, std::string_view reason) {
    const std::string body = "<html><body><h1>" + std::to_string(status) + " " +
                             std::string(reason) + "</h1></body></html>\n";
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    if (status == 405)
        reply += "Allow: CONNECT\r\n";
    return reply + "Content-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Compares a header line's prefix without regard to case, lowering each ASCII capital of the line
// before comparing it with the lowercase name, so "Proxy-Connection: keep-alive" matches. The
// colon in each name keeps "Connection-Foo:" from matching.
bool hop_by_hop(std::string_view line) {
    for (std::string_view name :
         {"connection:", "proxy-connection:", "keep-alive:", "proxy-authorization:"}) {
        if (line.size() >= name.size() &&
            std::equal(name.begin(), name.end(), line.begin(),
                       [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b + 32 : b); }))
            return true;
    }
    return false;
}

/// The request as the site gets it: origin form, the kind's own headers,
/// one request per connection.
std::string forwarded_head(std::string_view method, std::string_view path, std::string_view head,
                           RelayKind kind, const std::string& client) {
    // The absolute-form target becomes the bare path, and the request line always says HTTP/1.1
    // whatever the client sent.
    std::string out = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
    // Skips the request line. http_head cuts head at CRLFCRLF, so head always ends in a blank line
    // and the loop stops at the empty line.
    std::size_t start = head.find("\r\n") + 2;
    while (start < head.size()) {
        const std::size_t end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, end - start);
        start = end + 2;
        if (line.empty())
            break;
        if (!hop_by_hop(line))
            out.append(line).append("\r\n");
    }
    // Only the transparent kind names the client. Transparent and anonymous add Via, and elite
    // adds neither header.
    if (kind == RelayKind::http_transparent)
        out += "X-Forwarded-For: " + client + "\r\n";
    if (kind == RelayKind::http_transparent || kind == RelayKind::http_anonymous)
        out += via_line;
    // Every forwarded request asks the site to close after answering; a tampering relay treats
    // that close as the end of the answer.
    return out + "Connection: close\r\n\r\n";
}

// Every kind but the two SOCKS ones starts with an HTTP request head, connect_only included.
bool speaks_http(RelayKind kind) {
    return kind != RelayKind::socks4 && kind != RelayKind::socks5;
}

} // namespace

// Gives "?" only for a value outside the enumeration.
const char* relay_kind_name(RelayKind kind) {
    switch (kind) {
    case RelayKind::http_transparent:
        return "http-transparent";
    case RelayKind::http_anonymous:
        return "http-anonymous";
    case RelayKind::http_elite:
        return "http-elite";
    case RelayKind::connect_only:
        return "connect-only";
    case RelayKind::socks4:
        return "socks4";
    case RelayKind::socks5:
        return "socks5";
    }
    return "?";
}

// Owns the epoll loop and everything it serves. Only the loop thread touches relays. add appends
// to listeners and listener_ends under mutex from other threads. accepted is atomic so
// connections_accepted can read it from any thread.
struct RelayProxies::Impl {
    int epoll = -1;
    int wake = -1;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> accepted{0};
    std::mutex mutex;
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<std::unique_ptr<Endpoint>> listener_ends;
    std::vector<std::unique_ptr<Relay>> relays; ///< loop thread only
    std::thread thread;

    // run skips the wake eventfd's null pointer; the eventfd only serves to end a pending
    // epoll_wait when the destructor signals it. The thread starts last, after both descriptors
    // exist.
    Impl() {
        epoll = epoll_create1(EPOLL_CLOEXEC);
        wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_event event{EPOLLIN, {.ptr = nullptr}};
        epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event);
        thread = std::thread([this] { run(); });
    }

    // Sets stopping, wakes the loop and joins it before closing anything, so no socket is closed
    // while the loop may still use it. Relays still open are then closed without waiting for their
    // pending writes.
    ~Impl() {
        stopping = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
        thread.join();
        for (auto& relay : relays)
            close_sockets(*relay);
        for (auto& listener : listeners)
            ::close(listener->fd);
        ::close(wake);
        ::close(epoll);
    }

    // Listens on address at a port the system picks and returns that port, or 0 when the socket
    // cannot be made. The Listener and its Endpoint live on the heap, so the pointer given to
    // epoll stays valid as the vectors grow.
    std::uint16_t add(const std::string& address, RelayKind kind,
                      std::optional<Tampering> tampering) {
        std::uint16_t port = 0;
        const int fd = listening_socket(address, 0, backlog, &port);
        if (fd < 0)
            return 0;
        std::lock_guard lock(mutex);
        listeners.push_back(std::make_unique<Listener>(Listener{fd, kind, address, tampering}));
        listener_ends.push_back(
            std::make_unique<Endpoint>(Endpoint{nullptr, false, listeners.back().get()}));
        epoll_event event{EPOLLIN, {.ptr = listener_ends.back().get()}};
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
        return port;
    }

    void run() {
        epoll_event events[64];
        while (!stopping) {
            // The 50 ms time-out bounds how long a set stopping flag can go unnoticed, even
            // without the wake event.
            const int ready = epoll_wait(epoll, events, 64, 50);
            // A relay finished earlier in this batch is still allocated, so checking its done flag
            // is enough to skip its later events.
            for (int i = 0; i < ready && !stopping; ++i) {
                auto* end = static_cast<Endpoint*>(events[i].data.ptr);
                if (end == nullptr)
                    continue;
                if (end->listener != nullptr)
                    accept_all(*end->listener);
                else if (!end->relay->done)
                    serve(*end->relay, end->upstream, events[i].events);
            }
            // Done relays are freed only here, after the batch, so a relay finished by one event
            // is still valid when a later event in the same batch names it.
            sweep();
        }
    }

    // Takes pending connections until accept4 fails, so one readiness event drains the backlog.
    // Each client starts in the handshake stage of its listener's kind and is watched for input
    // only.
    void accept_all(const Listener& listener) {
        for (;;) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const int fd = accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &length,
                                   SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            // Counted before any handshake, so a client that connects and sends nothing still
            // counts.
            ++accepted;
            set_no_delay(fd);
            auto relay = std::make_unique<Relay>();
            relay->listener = &listener;
            relay->client = fd;
            relay->stage = speaks_http(listener.kind)           ? Stage::http_head
                           : listener.kind == RelayKind::socks5 ? Stage::socks5_greeting
                                                                : Stage::socks4_request;
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            relay->peer_address = text;
            epoll_event event{EPOLLIN, {.ptr = &relay->client_end}};
            epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
            relays.push_back(std::move(relay));
        }
    }

    // --- one relay ---------------------------------------------------------------

    void serve(Relay& relay, bool upstream, std::uint32_t events) {
        // While the connect is pending, only the upstream socket's writability or error matters;
        // upstream_connected then reads SO_ERROR to learn the outcome.
        if (upstream && relay.stage == Stage::connecting) {
            if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))
                upstream_connected(relay);
            return;
        }
        // Pending output is written first. flush may finish the relay, which is why the read below
        // checks done.
        if (events & EPOLLOUT)
            flush(relay, upstream);
        if (!relay.done && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
            read_from(relay, upstream);
    }

    // Reads one chunk and routes it by stage: in the relay stage to the other side, or into held
    // for a tampering relay's site answer. While connecting it goes onto to_upstream, and
    // otherwise into in for the handshake parser.
    void read_from(Relay& relay, bool upstream) {
        char buffer[16384];
        const int fd = upstream ? relay.upstream : relay.client;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        // End of stream or an error: only the site closing in the relay stage goes through
        // hand_on_held, which lets the client's queued answer drain; every other case ends the
        // relay at once.
        if (got <= 0) {
            // The other side gets what is pending, then both close.
            if (relay.stage == Stage::relay && !upstream && relay.to_upstream.empty())
                finish(relay);
            else if (relay.stage == Stage::relay && upstream)
                hand_on_held(relay);
            else
                finish(relay);
            return;
        }
        const std::string_view bytes(buffer, static_cast<std::size_t>(got));
        // A tampering relay keeps the site's answer whole so it can be changed once complete; more
        // than 1 MiB ends the relay.
        if (relay.stage == Stage::relay && upstream && relay.tampers) {
            relay.held.append(bytes);
            if (relay.held.size() > buffer_cap)
                finish(relay);
            return;
        }
        if (relay.stage == Stage::relay) {
            send_to(relay, !upstream, bytes);
            return;
        }
        // Bytes that arrive while the connect is pending are queued, then sent after the client's
        // reply in upstream_connected.
        if (upstream || relay.stage == Stage::connecting) {
            relay.to_upstream.append(bytes);
            return;
        }
        relay.in.append(bytes);
        // A handshake that grows past 16 KiB without completing ends the relay. Otherwise each
        // parser returns early until its message is whole and runs again on the next read.
        if (relay.in.size() > head_cap)
            return finish(relay);
        handshake(relay);
    }

    void handshake(Relay& relay) {
        switch (relay.stage) {
        case Stage::http_head:
            return http_head(relay);
        case Stage::socks5_greeting:
            return socks5_greeting(relay);
        case Stage::socks5_request:
            return socks5_request(relay);
        case Stage::socks4_request:
            return socks4_request(relay);
        default:
            return;
        }
    }

    // Waits for the blank line that ends the head, then takes method and target from the first two
    // spaces. Bytes after the head, such as a body or TLS data sent early, go to the site after
    // the forwarded head or after the CONNECT reply.
    void http_head(Relay& relay) {
        const std::size_t end = relay.in.find("\r\n\r\n");
        if (end == std::string::npos)
            return;
        const std::string head = relay.in.substr(0, end + 4);
        const std::string rest = relay.in.substr(end + 4);
        const std::size_t first_space = head.find(' ');
        const std::size_t second_space = head.find(' ', first_space + 1);
        if (first_space == std::string::npos || second_space == std::string::npos)
            return refuse(relay, status_reply(400, "Bad Request"));
        const std::string method = head.substr(0, first_space);
        const std::string target = head.substr(first_space + 1, second_space - first_space - 1);
        if (method == "CONNECT") {
            // CONNECT without a port goes to 443. Its 200 reply is sent only once the site is
            // reached.
            const auto destination = split_authority(target, 443);
            if (!destination)
                return refuse(relay, status_reply(400, "Bad Request"));
            relay.on_connect = "HTTP/1.1 200 Connection established\r\n\r\n";
            relay.on_failure = status_reply(502, "Bad Gateway");
            relay.to_upstream = rest;
            return connect_upstream(relay, *destination);
        }
        // A connect-only relay answers every method but CONNECT with 405.
        if (relay.listener->kind == RelayKind::connect_only)
            return refuse(relay, status_reply(405, "Method Not Allowed"));
        constexpr std::string_view scheme = "http://";
        if (target.compare(0, scheme.size(), scheme) != 0)
            return refuse(relay, status_reply(400, "Bad Request"));
        const std::size_t slash = target.find('/', scheme.size());
        const std::string authority = target.substr(
            scheme.size(), slash == std::string::npos ? std::string::npos : slash - scheme.size());
        const auto destination = split_authority(authority, 80);
        if (!destination)
            return refuse(relay, status_reply(400, "Bad Request"));
        const std::string path = slash == std::string::npos ? "/" : target.substr(slash);
        relay.to_upstream =
            forwarded_head(method, path, head, relay.listener->kind, relay.peer_address) + rest;
        // Only plain requests are held for tampering; CONNECT tunnels pass untouched.
        relay.tampers = relay.listener->tampering.has_value();
        relay.on_failure = status_reply(502, "Bad Gateway");
        connect_upstream(relay, *destination);
    }

    // Reads VER NMETHODS METHODS. A version other than 5 ends the relay without a reply, and a
    // greeting that offers no method 0 gets 05 FF. After 05 00 the greeting is removed, and any
    // request already sent behind it is parsed at once.
    void socks5_greeting(Relay& relay) {
        const std::string& in = relay.in;
        // in is never empty here, because read_from calls the parser only after appending bytes.
        if (in[0] != 5)
            return finish(relay);
        if (in.size() < 2 || in.size() < 2u + static_cast<unsigned char>(in[1]))
            return;
        const std::size_t methods = static_cast<unsigned char>(in[1]);
        if (in.substr(2, methods).find('\0') == std::string::npos)
            return refuse(relay, std::string("\x05\xff", 2));
        send_to(relay, false, std::string_view("\x05\x00", 2));
        relay.in.erase(0, 2 + methods);
        relay.stage = Stage::socks5_request;
        if (!relay.in.empty())
            socks5_request(relay);
    }

    // Parses VER CMD RSV ATYP ADDR PORT. Only CONNECT (1) is served, with an IPv4 address (type 1,
    // ten bytes in all) or a name (type 3, its length byte first). Every reply carries a zero IPv4
    // bound address; other commands get 07 and other address types 08.
    void socks5_request(Relay& relay) {
        const std::string& in = relay.in;
        if (in.size() < 5)
            return;
        const std::string failure("\x05\x01\x00\x01\0\0\0\0\0\0", 10);
        relay.on_failure = failure;
        if (in[0] != 5 || in[1] != 1)
            return refuse(relay, std::string("\x05\x07\x00\x01\0\0\0\0\0\0", 10));
        std::size_t length = 0;
        std::string host;
        if (in[3] == 1) {
            length = 4 + 4 + 2;
            if (in.size() < length)
                return;
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, in.data() + 4, text, sizeof text);
            host = text;
        } else if (in[3] == 3) {
            const std::size_t name = static_cast<unsigned char>(in[4]);
            length = 5 + name + 2;
            if (in.size() < length)
                return;
            host = in.substr(5, name);
        } else {
            return refuse(relay, std::string("\x05\x08\x00\x01\0\0\0\0\0\0", 10));
        }
        // The port is big-endian in the request's last two bytes, so 1F 90 gives 8080. Bytes after
        // the request go to the site once it is connected.
        const auto high = static_cast<unsigned char>(in[length - 2]);
        const auto low = static_cast<unsigned char>(in[length - 1]);
        relay.on_connect = std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10);
        relay.to_upstream = in.substr(length);
        connect_upstream(relay, {host, static_cast<std::uint16_t>(high << 8 | low)});
    }

    // Parses VER CMD PORT IP USERID NUL, plus for SOCKS4a a NUL-terminated host name after the
    // user id. Only CONNECT (1) is served; success is answered with 5A and failure with 5B.
    void socks4_request(Relay& relay) {
        const std::string& in = relay.in;
        if (in[0] != 4)
            return finish(relay);
        // The user id starts at byte 8, so its terminator is searched from there; until it arrives
        // the request is incomplete.
        const std::size_t user_end = in.size() > 8 ? in.find('\0', 8) : std::string::npos;
        if (user_end == std::string::npos)
            return;
        relay.on_failure = std::string("\x00\x5b\0\0\0\0\0\0", 8);
        relay.on_connect = std::string("\x00\x5a\0\0\0\0\0\0", 8);
        if (in[1] != 1)
            return refuse(relay, relay.on_failure);
        std::size_t consumed = user_end + 1;
        std::string host;
        // An address 0.0.0.x with x non-zero marks SOCKS4a, whose host name follows the user id;
        // that name must still be a loopback literal to be reached.
        const bool names_host = in[4] == 0 && in[5] == 0 && in[6] == 0 && in[7] != 0;
        if (names_host) {
            const std::size_t name_end = in.find('\0', consumed);
            if (name_end == std::string::npos)
                return;
            host = in.substr(consumed, name_end - consumed);
            consumed = name_end + 1;
        } else {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, in.data() + 4, text, sizeof text);
            host = text;
        }
        const auto high = static_cast<unsigned char>(in[2]);
        const auto low = static_cast<unsigned char>(in[3]);
        relay.to_upstream = in.substr(consumed);
        connect_upstream(relay, {host, static_cast<std::uint16_t>(high << 8 | low)});
    }

    // Only IPv4 loopback sites on a non-zero port are reached; anything else gets the stage's
    // failure answer. The outgoing socket comes from the listener's address. When the connect is
    // still in progress, epoll reports the socket writable and upstream_connected finishes it.
    void connect_upstream(Relay& relay, const Destination& destination) {
        // The handshake bytes are used up; whatever followed them was already moved to
        // to_upstream.
        relay.in.clear();
        sockaddr_in site{};
        site.sin_family = AF_INET;
        site.sin_port = htons(destination.port);
        std::uint16_t ignored = 0;
        if (!in_loopback_range(destination.host, site.sin_addr) || destination.port == 0)
            return refuse(relay, relay.on_failure);
        relay.upstream = bound_socket(relay.listener->address, 0, &ignored);
        if (relay.upstream < 0)
            return refuse(relay, relay.on_failure);
        relay.stage = Stage::connecting;
        if (::connect(relay.upstream, reinterpret_cast<sockaddr*>(&site), sizeof site) != 0 &&
            errno != EINPROGRESS)
            return refuse(relay, relay.on_failure);
        epoll_event event{EPOLLOUT, {.ptr = &relay.upstream_end}};
        epoll_ctl(epoll, EPOLL_CTL_ADD, relay.upstream, &event);
    }

    void upstream_connected(Relay& relay) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(relay.upstream, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0)
            return refuse(relay, relay.on_failure);
        set_no_delay(relay.upstream);
        relay.stage = Stage::relay;
        // Watches the site for input now that bytes can flow both ways.
        watch(relay, true);
        // The queued bytes are taken out and sent through send_to, so the client's reply goes out
        // first; clear leaves the moved-from string empty before send_to refills it.
        std::string pending = std::move(relay.to_upstream);
        relay.to_upstream.clear();
        // on_connect is empty for plain HTTP requests, whose client gets the site's own answer
        // instead.
        if (!relay.on_connect.empty())
            send_to(relay, false, relay.on_connect);
        // send_to may already have ended the relay if the client's reply could not be written.
        if (!relay.done && !pending.empty())
            send_to(relay, true, pending);
    }

    // --- writing and closing --------------------------------------------------

    void send_to(Relay& relay, bool upstream, std::string_view bytes) {
        // Appends to one direction's queue and writes what the socket takes now; a queue that
        // would exceed 1 MiB ends the relay instead of growing.
        std::string& pending = upstream ? relay.to_upstream : relay.to_client;
        if (pending.size() + bytes.size() > buffer_cap)
            return finish(relay);
        pending.append(bytes);
        flush(relay, upstream);
    }

    // Writes until the socket would block, then has watch ask for EPOLLOUT while bytes remain. A
    // failed or zero-length send ends the relay, and MSG_NOSIGNAL keeps a closed peer from raising
    // SIGPIPE. A closing relay finishes once its client queue is empty.
    void flush(Relay& relay, bool upstream) {
        std::string& pending = upstream ? relay.to_upstream : relay.to_client;
        const int fd = upstream ? relay.upstream : relay.client;
        while (!pending.empty()) {
            const ssize_t sent = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EAGAIN)
                break;
            if (sent <= 0)
                return finish(relay);
            pending.erase(0, static_cast<std::size_t>(sent));
        }
        if (pending.empty() && relay.closing && !upstream)
            return finish(relay);
        watch(relay, upstream);
    }

    // Replaces the socket's event mask: input always, output only while that direction has bytes
    // queued, so epoll never reports a writable socket with nothing to send. A closed socket is
    // left alone.
    void watch(Relay& relay, bool upstream) {
        const std::string& pending = upstream ? relay.to_upstream : relay.to_client;
        const int fd = upstream ? relay.upstream : relay.client;
        if (fd < 0)
            return;
        epoll_event event{EPOLLIN | (pending.empty() ? 0u : EPOLLOUT),
                          {.ptr = upstream ? &relay.upstream_end : &relay.client_end}};
        epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event);
    }

    /// Answers the client and closes once the answer is out.
    void refuse(Relay& relay, const std::string& answer) {
        // Drops the site connection first and sets closing, so flush finishes the relay once the
        // answer is fully written.
        close_upstream(relay);
        send_to(relay, false, answer);
    }

    /// The site closed: a tampering relay now hands on its answer, changed.
    void hand_on_held(Relay& relay) {
        // tampers is cleared before sending, so the held answer is passed on only once.
        if (relay.tampers) {
            relay.tampers = false;
            send_to(relay, false,
                    tampered_response(std::move(relay.held), *relay.listener->tampering));
            if (relay.done)
                return;
        }
        close_after_reply(relay);
    }

    // Finishes at once when nothing is queued for the client; otherwise flush finishes it when the
    // queue drains, since close_upstream set closing.
    void close_after_reply(Relay& relay) {
        close_upstream(relay);
        if (relay.to_client.empty())
            finish(relay);
    }

    void close_upstream(Relay& relay) {
        close_socket(relay.upstream);
        relay.closing = true;
        // With the stage set to relay, serve treats later events as relaying rather than as a
        // pending connect.
        relay.stage = Stage::relay;
    }

    // Marks the relay for sweep; run skips its remaining events in this batch.
    void finish(Relay& relay) {
        close_sockets(relay);
        relay.done = true;
    }

    void close_sockets(Relay& relay) {
        for (int* fd : {&relay.client, &relay.upstream})
            close_socket(*fd);
    }

    /// Takes the socket out of the epoll set before closing it: a child
    /// forked at that moment holds the descriptor until its exec, and the
    /// set would report it after the relay is freed.
    void close_socket(int& fd) {
        if (fd < 0)
            return;
        epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        fd = -1;
    }

    /// Frees relays that are done, after the events that named them.
    void sweep() {
        std::erase_if(relays, [](const std::unique_ptr<Relay>& relay) { return relay->done; });
    }
};

RelayProxies::RelayProxies() : impl_(std::make_unique<Impl>()) {}
RelayProxies::~RelayProxies() = default;

std::uint16_t RelayProxies::add(const std::string& address, RelayKind kind) {
    return impl_->add(address, kind, std::nullopt);
}

// With a tampering, plain HTTP answers through this listener are held and changed by
// tampered_response before the client gets them.
std::uint16_t RelayProxies::add(const std::string& address, RelayKind kind, Tampering tampering) {
    return impl_->add(address, kind, tampering);
}

// Counts every connection accepted since construction, including ones refused during their
// handshake.
std::size_t RelayProxies::connections_accepted() const {
    return impl_->accepted.load();
}

} // namespace kestrova::test_support
