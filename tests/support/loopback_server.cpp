/*
 * Serves HTTP/1.x test traffic from one epoll thread. listen binds a socket on the caller's thread
 * and hands it over through the mutex-guarded pending list and an eventfd wake; the loop then
 * adopts it and accepts connections on it. Each connection buffers input until a full request
 * arrives. The loop logs the request, asks the endpoint's handler for a Reply, and moves the
 * connection through stages: waiting out a delay, writing, dripping, streaming or hanging. Epoll
 * readiness drives the I/O, and run_timers drives delays and drip bytes. The epoll data of each
 * socket holds an id that maps to a listener or a connection, with id 0 kept for the eventfd.
 */
#include "support/loopback_server.h"

#include "support/socket_util.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kestrova::test_support {

namespace {

using Clock = std::chrono::steady_clock;

// Caps each epoll_wait, so the stop flag and timers are checked at least this often. The per-wake
// limits below stop one busy socket from starving the others.
constexpr int loop_tick_ms = 50;
constexpr int max_events = 128;
constexpr int max_accepts_per_wake = 256;
constexpr int max_reads_per_wake = 16;
constexpr int max_writes_per_wake = 16;
constexpr std::size_t read_chunk = 64 * 1024;
constexpr std::size_t endless_chunk = 64 * 1024;
// 64 MiB: the limit on input buffered per connection, and the point where Content-Length parsing
// stops growing.
constexpr std::size_t max_request_bytes = std::size_t{64} << 20;
// next_id starts at 1, so no listener or connection shares this id.
constexpr std::uint64_t wake_id = 0;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // The four-iterator std::equal returns false when the lengths differ.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// Only spaces and tabs are trimmed.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

/// Request line and header lines of `head` (without the blank line).
ReceivedRequest parse_head(std::string_view head) {
    ReceivedRequest request;
    std::size_t line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    // Example: "GET /a HTTP/1.1" gives first 3 and second 6, so method "GET", target "/a", version
    // "HTTP/1.1". With no space, the method is the whole line. With one space, the target runs to
    // the end and the version stays empty.
    const std::size_t first = request_line.find(' ');
    const std::size_t second =
        request_line.find(' ', first == std::string_view::npos ? 0 : first + 1);
    request.method = request_line.substr(0, first);
    if (first != std::string_view::npos)
        request.target = request_line.substr(first + 1, second - first - 1);
    if (second != std::string_view::npos)
        request.version = request_line.substr(second + 1);
    // Each pass takes the text after the previous CRLF. The last line has line_end npos, so substr
    // takes the rest. Lines without a colon are skipped, and only values are trimmed.
    while (line_end != std::string_view::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, line_end - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos)
            request.headers.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1)));
    }
    return request;
}

std::size_t content_length(const ReceivedRequest& request) {
    const std::string value = request.header("Content-Length");
    std::size_t length = 0;
    // Only leading digits count, so a missing or non-numeric value gives 0. A value past the limit
    // makes the request look larger than any input the loop will buffer, so it never completes.
    for (char c : value) {
        if (c < '0' || c > '9' || length > max_request_bytes)
            break;
        length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    return length;
}

bool client_keeps_alive(const ReceivedRequest& request) {
    const std::string connection = request.header("Connection");
    // HTTP/1.1 keeps the connection unless it is told "close"; any other version keeps it only
    // when told "keep-alive". Example: HTTP/1.0 with no Connection header closes.
    if (request.version == "HTTP/1.1")
        return !equals_ignoring_case(connection, "close");
    return equals_ignoring_case(connection, "keep-alive");
}

bool has_header(const HeaderList& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [name](const auto& header) {
        return equals_ignoring_case(header.first, name);
    });
}

// Example: text("hi") on a kept connection gives the status line, Content-Type, "Content-Length:
// 2" and a blank line. Heads for drip and endless pass with_length false, so they carry no length.
std::string response_head(const Reply& reply, bool keep_alive, bool with_length) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& [name, value] : reply.headers)
        head += name + ": " + value + "\r\n";
    if (with_length && !has_header(reply.headers, "Content-Length"))
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (!keep_alive)
        head += "Connection: close\r\n";
    return head + "\r\n";
}

struct Endpoint {
    std::string address;
    std::uint16_t port = 0;
    Handler handler;
};

// reading: waiting for a whole request; waiting: reply built, delay not over; writing: sending
// `out`; dripping: between drip bytes; streaming: endless body; hanging: input is read but never
// answered.
enum class Stage { reading, waiting, writing, dripping, streaming, hanging };

struct Connection {
    int fd = -1;
    std::shared_ptr<Endpoint> endpoint;
    std::string peer_address;
    std::string in;
    std::string out;
    std::size_t sent = 0;
    Stage stage = Stage::reading;
    Reply reply;
    bool keep_alive = false;
    bool head_only = false;
    // The position in the repeated body is kept across calls, so successive chunks continue the
    // pattern without a break.
    std::size_t pattern_at = 0;
    Clock::time_point wake_at;

    /// The next `count` bytes of the endless body pattern.
    std::string pattern_bytes(std::size_t count) {
        // Example: body "ab", count 3, starting at 0 gives "aba" and leaves pattern_at at 1.
        const std::string_view pattern = reply.body.empty() ? std::string_view("x") : reply.body;
        std::string bytes;
        bytes.reserve(count);
        while (bytes.size() < count) {
            bytes += pattern[pattern_at];
            pattern_at = (pattern_at + 1) % pattern.size();
        }
        return bytes;
    }
};

} // namespace

// --- requests and replies ------------------------------------------------------

std::string ReceivedRequest::header(std::string_view name) const {
    // The first match wins, and an absent header and an empty one both give "".
    for (const auto& [header_name, value] : headers)
        if (equals_ignoring_case(header_name, name))
            return value;
    return {};
}

std::size_t ReceivedRequest::header_count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(),
                      [name](const auto& h) { return equals_ignoring_case(h.first, name); }));
}

bool ReceivedRequest::is_absolute_form() const {
    // The scheme prefix is matched with case.
    return target.starts_with("http://") || target.starts_with("https://");
}

Reply Reply::text(std::string body, int status) {
    Reply reply;
    reply.status = status;
    // Every status other than 200 gets the reason "Status".
    reply.reason = status == 200 ? "OK" : "Status";
    reply.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    reply.body = std::move(body);
    return reply;
}

Reply Reply::echo(const ReceivedRequest& request) {
    // Only the headers are replaced, so the Content-Length is still added when the head is built.
    Reply reply = text(request.raw);
    reply.headers = {{"Content-Type", "text/plain"}};
    return reply;
}

Reply Reply::redirect(int status, std::string location) {
    Reply reply = text("moved", status);
    reply.reason = "Moved";
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

Reply Reply::garbage() {
    // A non-empty raw is sent with no head of its own, and written() then closes the connection.
    Reply reply;
    reply.raw = "SSH-2.0-OpenSSH_9.2\r\n\x01\x02\x03\xff\xfe garbage, not HTTP\r\n\r\n";
    return reply;
}

Reply Reply::hang() {
    Reply reply;
    reply.behaviour = Behaviour::hang;
    return reply;
}

Reply Reply::drip(Milliseconds interval) {
    // With an empty body, the drip sends 'x' bytes.
    Reply reply = text({});
    reply.behaviour = Behaviour::drip;
    reply.drip_interval = interval;
    return reply;
}

Reply Reply::endless(std::string pattern) {
    Reply reply = text(std::move(pattern));
    reply.behaviour = Behaviour::endless;
    return reply;
}

Reply Reply::close() {
    // start_reply closes such a connection before anything is written.
    Reply reply;
    reply.behaviour = Behaviour::close;
    return reply;
}

Handler simulated_proxy(Handler page) {
    // The closure owns `page` and answers any request that is not in absolute form with 400.
    return [page = std::move(page)](const ReceivedRequest& request) {
        if (!request.is_absolute_form())
            return Reply::text("not a proxy request", 400);
        return page(request);
    };
}

// --- the loop ------------------------------------------------------------------

struct ServerLoop::Impl {
    int epoll_fd = -1;
    int wake_fd = -1;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> accepted{0};
    std::thread thread;

    // pending carries sockets from listen() callers on any thread to the loop thread.
    mutable std::mutex mutex; // guards log and pending
    std::vector<ReceivedRequest> log;
    std::vector<std::pair<int, std::shared_ptr<Endpoint>>> pending;

    // Loop thread only.
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::pair<int, std::shared_ptr<Endpoint>>> listeners;
    // Both maps are keyed by epoll id. dispatch looks the id up again for each event, so events
    // for a connection closed earlier in the same batch fall through.
    std::map<std::uint64_t, Connection> connections;

    Impl()
        : epoll_fd(epoll_create1(EPOLL_CLOEXEC)), wake_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        watch(wake_fd, wake_id, EPOLLIN);
        thread = std::thread([this] { run(); });
    }

    ~Impl() {
        // The wake makes epoll_wait return at once instead of after a tick. The join comes before
        // any close, so the loop never touches a closed descriptor. Sockets still pending were
        // never adopted, so they are closed here.
        stopping = true;
        wake();
        thread.join();
        for (auto& [id, connection] : connections)
            ::close(connection.fd);
        for (auto& [id, listener] : listeners)
            ::close(listener.first);
        for (auto& [fd, endpoint] : pending)
            ::close(fd);
        ::close(wake_fd);
        ::close(epoll_fd);
    }

    void wake() const {
        // Each write adds to the eventfd counter, and the read in dispatch resets it, so several
        // listen calls may be adopted in one pass.
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
    }

    void watch(int fd, std::uint64_t id, std::uint32_t events) const {
        epoll_event event{};
        event.events = events;
        event.data.u64 = id;
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
    }

    void want_write(Connection& connection, std::uint64_t id, bool yes) const {
        epoll_event event{};
        // MOD replaces the whole mask, so EPOLLIN is always kept with EPOLLOUT.
        event.events = EPOLLIN | (yes ? EPOLLOUT : 0u);
        event.data.u64 = id;
        epoll_ctl(epoll_fd, EPOLL_CTL_MOD, connection.fd, &event);
    }

    void run() {
        epoll_event events[max_events];
        // The epoll is level-triggered, so work left over by the per-wake limits is reported again
        // on the next wait.
        while (!stopping) {
            const int count = epoll_wait(epoll_fd, events, max_events, wait_ms());
            for (int i = 0; i < count && !stopping; ++i)
                dispatch(events[i]);
            run_timers();
        }
    }

    int wait_ms() const {
        auto soonest = Clock::now() + Milliseconds(loop_tick_ms);
        for (const auto& [id, connection] : connections)
            if (connection.stage == Stage::waiting || connection.stage == Stage::dripping)
                soonest = std::min(soonest, connection.wake_at);
        // Example: a drip due in 20 ms gives 20; one already due gives 0 after the clamp.
        const auto left = std::chrono::duration_cast<Milliseconds>(soonest - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, loop_tick_ms));
    }

    void dispatch(const epoll_event& event) {
        const std::uint64_t id = event.data.u64;
        if (id == wake_id) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto read = ::read(wake_fd, &count, sizeof count);
            adopt_pending();
        } else if (auto listener = listeners.find(id); listener != listeners.end()) {
            accept_all(listener->second.first, listener->second.second);
        } else if (connections.contains(id)) {
            // Hang-ups and errors go through on_readable, whose recv then fails or returns 0 and
            // closes the connection. The second lookup covers that case.
            if (event.events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                on_readable(id);
            if (connections.contains(id) && (event.events & EPOLLOUT))
                flush(id);
        }
    }

    void adopt_pending() {
        std::vector<std::pair<int, std::shared_ptr<Endpoint>>> adopted;
        {
            std::lock_guard lock(mutex);
            // The swap keeps the lock short, and the epoll registration happens outside it.
            adopted.swap(pending);
        }
        for (auto& listener : adopted) {
            const std::uint64_t id = next_id++;
            watch(listener.first, id, EPOLLIN);
            listeners.emplace(id, std::move(listener));
        }
    }

    void accept_all(int listen_fd, const std::shared_ptr<Endpoint>& endpoint) {
        // Accepts until accept4 fails or max_accepts_per_wake connections have been taken; any
        // left over are reported again.
        for (int i = 0; i < max_accepts_per_wake; ++i) {
            sockaddr_in peer{};
            socklen_t peer_length = sizeof peer;
            const int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_length,
                                   SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            set_no_delay(fd);
            ++accepted;
            const std::uint64_t id = next_id++;
            Connection& connection = connections[id];
            connection.fd = fd;
            connection.endpoint = endpoint;
            // peer_address stays empty when the conversion fails.
            char text[INET_ADDRSTRLEN] = "";
            if (inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) != nullptr)
                connection.peer_address = text;
            watch(fd, id, EPOLLIN);
        }
    }

    void close_connection(std::uint64_t id) {
        auto found = connections.find(id);
        if (found == connections.end())
            return;
        // The descriptor leaves the epoll set before it is closed. Unknown ids are ignored, so a
        // second close does nothing.
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, found->second.fd, nullptr);
        ::close(found->second.fd);
        connections.erase(found);
    }

    void on_readable(std::uint64_t id) {
        Connection& connection = connections.at(id);
        char buffer[read_chunk];
        for (int i = 0; i < max_reads_per_wake; ++i) {
            const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, 0);
            // recv returning 0 means the peer closed. EAGAIN and EINTR end this batch of reads but
            // keep the connection.
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                close_connection(id);
                return;
            }
            if (got < 0)
                break;
            // A hanging connection keeps draining its socket but discards the bytes.
            if (connection.stage != Stage::hanging)
                connection.in.append(buffer, static_cast<std::size_t>(got));
            if (connection.in.size() > max_request_bytes) {
                close_connection(id);
                return;
            }
        }
        // Only an idle connection starts a new request. Pipelined requests stay in `in` until
        // written() returns to reading.
        if (connection.stage == Stage::reading)
            serve_next(id);
    }

    /// Takes one complete request off the input, if there is one, and starts
    /// its reply.
    void serve_next(std::uint64_t id) {
        Connection& connection = connections.at(id);
        const std::size_t head_end = connection.in.find("\r\n\r\n");
        if (head_end == std::string::npos)
            return;
        ReceivedRequest request = parse_head(std::string_view(connection.in).substr(0, head_end));
        // Example: "\r\n\r\n" at 40 and Content-Length 5 give whole 49, with the body at bytes 44
        // to 48.
        const std::size_t whole = head_end + 4 + content_length(request);
        if (connection.in.size() < whole)
            return;
        request.body = connection.in.substr(head_end + 4, whole - head_end - 4);
        request.raw = connection.in.substr(0, whole);
        connection.in.erase(0, whole);
        request.local_address = connection.endpoint->address;
        request.local_port = connection.endpoint->port;
        request.peer_address = connection.peer_address;
        // The handler runs before the request is logged. Any exception becomes a 500 through
        // answer().
        Reply reply = answer(*connection.endpoint, request);
        {
            std::lock_guard lock(mutex);
            log.push_back(request);
        }
        start_reply(id, request, std::move(reply));
    }

    static Reply answer(const Endpoint& endpoint, const ReceivedRequest& request) {
        try {
            return endpoint.handler(request);
        } catch (...) {
            return Reply::text("handler failed", 500);
        }
    }

    void start_reply(std::uint64_t id, const ReceivedRequest& request, Reply reply) {
        Connection& connection = connections.at(id);
        connection.reply = std::move(reply);
        const Reply& r = connection.reply;
        connection.head_only = request.method == "HEAD";
        // The connection is kept only for a plain reply without raw bytes, where both the reply
        // and the client allow it.
        connection.keep_alive = r.behaviour == Behaviour::respond && r.raw.empty() &&
                                r.keep_alive && client_keeps_alive(request);
        connection.pattern_at = 0;
        switch (r.behaviour) {
        case Behaviour::close:
            close_connection(id);
            return;
        case Behaviour::hang:
            connection.stage = Stage::hanging;
            return;
        default:
            break;
        }
        // `out` is built now even when a delay applies; run_timers starts the write once wake_at
        // passes.
        connection.out = first_bytes(connection);
        connection.sent = 0;
        connection.stage = Stage::waiting;
        connection.wake_at = Clock::now() + r.delay;
        if (r.delay.count() <= 0) {
            connection.stage = Stage::writing;
            flush(id);
        }
    }

    static std::string first_bytes(const Connection& connection) {
        const Reply& r = connection.reply;
        if (!r.raw.empty())
            return r.raw;
        // Drip and endless heads say "Connection: close" and carry no length; their body follows
        // later.
        if (r.behaviour != Behaviour::respond)
            return response_head(r, false, false);
        std::string bytes = response_head(r, connection.keep_alive, true);
        // HEAD gets the body's Content-Length but no body.
        if (!connection.head_only)
            bytes += r.body;
        return bytes;
    }

    void flush(std::uint64_t id) {
        Connection& connection = connections.at(id);
        // At most max_writes_per_wake sends. While streaming, refill reloads `out`, so sending
        // goes on up to that limit.
        for (int i = 0; i < max_writes_per_wake && connection.sent < connection.out.size(); ++i) {
            const ssize_t put = ::send(connection.fd, connection.out.data() + connection.sent,
                                       connection.out.size() - connection.sent, MSG_NOSIGNAL);
            if (put < 0 && (errno == EAGAIN || errno == EINTR))
                break;
            if (put < 0) {
                close_connection(id);
                return;
            }
            connection.sent += static_cast<std::size_t>(put);
            if (connection.sent == connection.out.size() && connection.stage == Stage::streaming)
                refill(connection);
        }
        const bool done = connection.sent >= connection.out.size();
        // EPOLLOUT stays on while bytes remain or while streaming, so epoll calls flush again when
        // the socket has room.
        want_write(connection, id, !done || connection.stage == Stage::streaming);
        if (done)
            written(id);
    }

    void refill(Connection& connection) {
        connection.out = connection.pattern_bytes(endless_chunk);
        connection.sent = 0;
    }

    /// Everything queued has gone out: what comes next depends on the reply.
    void written(std::uint64_t id) {
        Connection& connection = connections.at(id);
        connection.out.clear();
        connection.sent = 0;
        const Reply& r = connection.reply;
        // Raw replies close whatever their behaviour.
        if (!r.raw.empty()) {
            close_connection(id);
        } else if (r.behaviour == Behaviour::drip) {
            connection.stage = Stage::dripping;
            // run_timers makes the next body byte once this time passes.
            connection.wake_at = Clock::now() + r.drip_interval;
        } else if (r.behaviour == Behaviour::endless) {
            connection.stage = Stage::streaming;
            refill(connection);
            want_write(connection, id, true);
        } else if (connection.keep_alive) {
            // Going back to reading and calling serve_next answers a pipelined request already in
            // the buffer.
            connection.stage = Stage::reading;
            serve_next(id);
        } else {
            ::shutdown(connection.fd, SHUT_WR);
            close_connection(id);
        }
    }

    void run_timers() {
        const auto now = Clock::now();
        std::vector<std::uint64_t> due;
        // The ids are collected first because flush can close a connection and erase it from the
        // map while it is being walked.
        for (const auto& [id, connection] : connections)
            if ((connection.stage == Stage::waiting || connection.stage == Stage::dripping) &&
                connection.wake_at <= now)
                due.push_back(id);
        for (std::uint64_t id : due) {
            Connection& connection = connections.at(id);
            if (connection.stage == Stage::dripping)
                connection.out = connection.pattern_bytes(1);
            // A delayed drip reply first goes to writing to send its head; written() then switches
            // it to dripping. wake_at at max keeps the connection from being due again until
            // written() sets it.
            connection.stage =
                connection.reply.behaviour == Behaviour::drip && connection.stage == Stage::dripping
                    ? Stage::dripping
                    : Stage::writing;
            connection.wake_at = Clock::time_point::max();
            flush(id);
        }
    }
};

ServerLoop::ServerLoop() : impl_(std::make_unique<Impl>()) {}
ServerLoop::~ServerLoop() = default;

std::uint16_t ServerLoop::listen(const std::string& address, std::uint16_t port, Handler handler) {
    std::uint16_t bound = 0;
    // A 1024-entry backlog is requested. When the socket cannot be made, 0 is returned and the
    // handler is dropped.
    const int fd = listening_socket(address, port, 1024, &bound);
    if (fd < 0)
        return 0;
    // Shared ownership lets connections keep their endpoint alive.
    auto endpoint = std::make_shared<Endpoint>(Endpoint{address, bound, std::move(handler)});
    {
        std::lock_guard lock(impl_->mutex);
        impl_->pending.emplace_back(fd, std::move(endpoint));
    }
    // The wake makes the loop adopt the socket now rather than on its next tick.
    impl_->wake();
    return bound;
}

std::vector<ReceivedRequest> ServerLoop::requests() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy taken under the lock, so callers on any thread get a stable snapshot.
    return impl_->log;
}

std::size_t ServerLoop::connections_accepted() const {
    return impl_->accepted;
}

// --- single servers ------------------------------------------------------------

LoopbackServer::LoopbackServer(Handler handler, std::string address)
    : address_(std::move(address)) {
    // Port 0 asks for a free port; port_ is 0 when binding failed.
    port_ = loop_.listen(address_, 0, std::move(handler));
}

std::string LoopbackServer::host_port() const {
    return address_ + ":" + std::to_string(port_);
}

std::string LoopbackServer::url(std::string_view path) const {
    return "http://" + host_port() + std::string(path);
}

BlackholeListener::BlackholeListener(const std::string& address, int backlog) : address_(address) {
    // The socket is never accepted on and stays open until the destructor closes it.
    fd_ = listening_socket(address, 0, backlog, &port_);
}

BlackholeListener::~BlackholeListener() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::string BlackholeListener::host_port() const {
    return address_ + ":" + std::to_string(port_);
}

std::uint16_t unused_port(const std::string& address) {
    std::uint16_t port = 0;
    // Binds port 0 to learn a free port, then closes the socket so nothing listens there.
    const int fd = bound_socket(address, 0, &port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

} // namespace kestrova::test_support
