#include "judge/judge_server.h"

#include "judge/judge_echo.h"
#include "judge/request_head.h"
#include "judge/static_page.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <set>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace kestrova::judge {

namespace {

using Clock = std::chrono::steady_clock;

// After an answer that ends the connection, what the client still sends is
// read and dropped for this long (so closing with unread bytes does not
// reset the connection before the answer arrives), and at most this much.
constexpr auto linger_time = std::chrono::seconds(2);
constexpr std::size_t linger_bytes = 1024 * 1024;
// A pause in accepting when the process is out of descriptors.
constexpr auto accept_pause = std::chrono::milliseconds(100);
constexpr int accepts_per_turn = 64;

struct NumericAddress {
    std::string host;
    std::uint16_t port = 0;
};

NumericAddress numeric_address(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address == nullptr)
        return {};
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return {text, ntohs(v4->sin_port)};
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr))
            inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        return {text, ntohs(v6->sin6_port)};
    }
    return {};
}

// Who counts as one client: an IPv4 address, or an IPv6 /64 (one host's
// usual share, and trivially many addresses for whoever holds one).
std::string client_key(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return std::string(reinterpret_cast<const char*>(&v4->sin_addr), 4);
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr))
        return std::string(reinterpret_cast<const char*>(&v6->sin6_addr.s6_addr[12]), 4);
    return std::string(reinterpret_cast<const char*>(&v6->sin6_addr.s6_addr[0]), 8);
}

void close_fd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

std::string system_error(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

const char* status_text(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 408:
        return "Request Timeout";
    case 414:
        return "URI Too Long";
    case 431:
        return "Request Header Fields Too Large";
    case 505:
        return "HTTP Version Not Supported";
    }
    return "Error";
}

std::string http_date() {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday % 7],
                  utc.tm_mday, months[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return text;
}

struct Answer {
    int status = 200;
    const char* content_type = "text/plain; charset=utf-8";
    std::string body;
    bool head_only = false; ///< a HEAD request: the headers alone
    bool close = true;
    bool http10_keep_alive = false; ///< says so, as an HTTP/1.0 client needs
};

std::string answer_bytes(const Answer& answer) {
    std::string bytes =
        "HTTP/1.1 " + std::to_string(answer.status) + " " + status_text(answer.status) +
        "\r\nDate: " + http_date() + "\r\nContent-Type: " + answer.content_type +
        "\r\nCache-Control: no-store\r\nContent-Length: " + std::to_string(answer.body.size()) +
        "\r\n";
    if (answer.close)
        bytes += "Connection: close\r\n";
    else if (answer.http10_keep_alive)
        bytes += "Connection: keep-alive\r\n";
    bytes += "\r\n";
    if (!answer.head_only)
        bytes += answer.body;
    return bytes;
}

Answer refusal(int status, const std::string& reason) {
    Answer answer;
    answer.status = status;
    answer.body = std::to_string(status) + " " + status_text(status) + ": " + reason + "\n";
    return answer;
}

enum class Phase {
    reading,   ///< waiting for (the rest of) a request head
    writing,   ///< an answer is on its way out
    lingering, ///< answered and closed for writing; dropping what still comes
};

struct Connection {
    explicit Connection(std::size_t head_limit) : reader(head_limit) {}

    int fd = -1;
    std::string client;
    NumericAddress peer;
    Phase phase = Phase::reading;
    std::string in;
    std::size_t start = 0; ///< where the next request begins in `in`
    std::string out;
    std::size_t sent = 0;
    HeadReader reader;
    bool close_after_answer = false;
    bool more_may_come = false; ///< the client may still be sending after the answer
    bool peer_closed = false;
    std::size_t dropped = 0;
    Clock::time_point head_deadline = Clock::time_point::max();
    Clock::time_point idle_deadline;
    Clock::time_point linger_deadline;
    Clock::time_point deadline; ///< the one in the timer set
    /// Since when it has waited for a request head (the acceptance, or the
    /// end of the last answer); max while it is not waiting.
    Clock::time_point waiting_since = Clock::time_point::max();
    Clock::time_point waiting_key = Clock::time_point::max(); ///< its place in `waiting`
    std::uint32_t watched = 0;                                ///< epoll events asked for
};

} // namespace

struct JudgeServer::Impl {
    JudgeServerOptions options;
    int listen_fd = -1;
    int epoll_fd = -1;
    int wake_read = -1;
    int wake_write = -1;
    NumericAddress bound;
    std::thread loop;
    // Touched by the loop thread only.
    std::unordered_map<int, std::unique_ptr<Connection>> connections;
    std::unordered_map<std::string, unsigned> per_client;
    std::set<std::pair<Clock::time_point, int>> deadlines;
    /// The connections waiting for a request head, the longest waiting first:
    /// when every slot is taken, the first gives its slot to a newcomer.
    std::set<std::pair<Clock::time_point, int>> waiting;
    Clock::time_point accepting_again = Clock::time_point::min();

    ~Impl() {
        if (loop.joinable()) {
            const char byte = 0;
            [[maybe_unused]] auto written = ::write(wake_write, &byte, 1);
            loop.join();
        }
        for (auto& [fd, connection] : connections)
            ::close(fd);
        close_fd(listen_fd);
        close_fd(epoll_fd);
        close_fd(wake_read);
        close_fd(wake_write);
    }

    std::string open_listener();
    std::string open_loop();
    void run();
    int wait_milliseconds() const;
    void accept_some(Clock::time_point now);
    void add_connection(int fd, const sockaddr* peer, Clock::time_point now);
    bool make_room();
    void on_event(Connection& c, std::uint32_t events, Clock::time_point now);
    void on_deadline(Connection& c);
    void read_input(Connection& c, Clock::time_point now);
    void advance(Connection& c, Clock::time_point now);
    bool answer_next(Connection& c, Clock::time_point now);
    bool write_output(Connection& c, Clock::time_point now);
    bool end_after_answer(Connection& c, Clock::time_point now);
    bool drop_input(Connection& c);
    void settle(Connection& c);
    void close_connection(Connection& c);
    Answer echo(const Connection& c, const RequestHead& head) const;
};

std::string JudgeServer::Impl::open_listener() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(options.port);
    const int status = getaddrinfo(options.host.empty() ? nullptr : options.host.c_str(),
                                   port.c_str(), &hints, &found);
    if (status != 0)
        return "cannot resolve " + options.host + ": " + gai_strerror(status);
    std::string problem = "no address to listen on";
    for (addrinfo* at = found; at != nullptr && listen_fd < 0; at = at->ai_next) {
        listen_fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                             at->ai_protocol);
        const int on = 1;
        // A long queue: a burst of connections waits to be accepted (and,
        // beyond the limits, closed) instead of having its handshakes dropped.
        if (listen_fd < 0 || setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            ::bind(listen_fd, at->ai_addr, at->ai_addrlen) != 0 ||
            ::listen(listen_fd, SOMAXCONN) != 0) {
            problem = system_error("cannot listen on " + options.host + ":" + port);
            close_fd(listen_fd);
        }
    }
    freeaddrinfo(found);
    if (listen_fd < 0)
        return problem;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(listen_fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return system_error("cannot read the listening address");
    bound = numeric_address(reinterpret_cast<const sockaddr*>(&local));
    return {};
}

std::string JudgeServer::Impl::open_loop() {
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return system_error("cannot create a pipe");
    wake_read = wake[0];
    wake_write = wake[1];
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0)
        return system_error("cannot create an epoll set");
    for (int fd : {wake_read, listen_fd}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0)
            return system_error("cannot watch a socket");
    }
    return {};
}

void JudgeServer::Impl::run() {
    epoll_event events[64];
    for (;;) {
        const int count = epoll_wait(epoll_fd, events, 64, wait_milliseconds());
        if (count < 0 && errno != EINTR)
            return;
        Clock::time_point now = Clock::now();
        bool accept_ready = false;
        // Connections first: a slot freed in this turn serves whoever is
        // accepted in it.
        for (int i = 0; i < count; ++i) {
            const int fd = events[i].data.fd;
            if (fd == wake_read)
                return;
            if (fd == listen_fd) {
                accept_ready = true;
                continue;
            }
            if (auto found = connections.find(fd); found != connections.end())
                on_event(*found->second, events[i].events, now);
        }
        if (accept_ready || (accepting_again != Clock::time_point::min() && now >= accepting_again))
            accept_some(now);
        now = Clock::now();
        while (!deadlines.empty() && deadlines.begin()->first <= now)
            on_deadline(*connections.at(deadlines.begin()->second));
    }
}

int JudgeServer::Impl::wait_milliseconds() const {
    Clock::time_point next = Clock::time_point::max();
    if (!deadlines.empty())
        next = deadlines.begin()->first;
    if (accepting_again != Clock::time_point::min())
        next = std::min(next, accepting_again);
    if (next == Clock::time_point::max())
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

void JudgeServer::Impl::accept_some(Clock::time_point now) {
    if (accepting_again != Clock::time_point::min()) {
        if (now < accepting_again)
            return;
        accepting_again = Clock::time_point::min();
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = listen_fd;
        epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &event);
    }
    for (int turn = 0; turn < accepts_per_turn; ++turn) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &length,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            add_connection(fd, reinterpret_cast<const sockaddr*>(&peer), now);
        } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Out of descriptors: let open connections finish before trying
            // again, instead of waking for the same queue over and over.
            accepting_again = now + accept_pause;
            epoll_event event{};
            event.data.fd = listen_fd;
            epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &event);
            return;
        } else if (errno != EINTR && errno != ECONNABORTED && errno != EPERM) {
            return; // EAGAIN: nothing more is waiting
        }
    }
}

void JudgeServer::Impl::add_connection(int fd, const sockaddr* peer, Clock::time_point now) {
    const std::string client = client_key(peer);
    auto share = per_client.find(client);
    const unsigned held = share == per_client.end() ? 0 : share->second;
    if (held >= options.max_per_client ||
        (connections.size() >= options.max_connections && !make_room())) {
        ::close(fd); // beyond a limit: closed at once, never queued
        return;
    }
    auto connection = std::make_unique<Connection>(options.connection_memory);
    Connection& c = *connection;
    c.fd = fd;
    c.client = client;
    c.peer = numeric_address(peer);
    c.head_deadline = now + std::chrono::seconds(options.head_timeout_seconds);
    c.idle_deadline = now + std::chrono::seconds(options.idle_timeout_seconds);
    c.deadline = Clock::time_point::max();
    c.waiting_since = now;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
        ::close(fd);
        return;
    }
    c.watched = EPOLLIN;
    ++per_client[client];
    connections.emplace(fd, std::move(connection));
    settle(c);
}

// Every slot is taken: the connection that has waited longest for a request
// head gives its slot up. Slow clients, from however many addresses, then
// only push each other out, while a client that sends its head at once is
// answered in the turn it is accepted. False when no connection is waiting
// (every one is answering).
bool JudgeServer::Impl::make_room() {
    if (waiting.empty())
        return false;
    on_deadline(*connections.at(waiting.begin()->second));
    return true;
}

void JudgeServer::Impl::on_event(Connection& c, std::uint32_t events, Clock::time_point now) {
    if (c.phase == Phase::writing) {
        if (!write_output(c, now))
            return;
        advance(c, now);
        return;
    }
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0)
        return;
    if (c.phase == Phase::lingering) {
        if (drop_input(c))
            settle(c);
        return;
    }
    read_input(c, now);
}

void JudgeServer::Impl::on_deadline(Connection& c) {
    // A head begun and not finished in time gets a word; a connection with
    // nothing begun (or an answer it does not take) is simply closed.
    if (c.phase == Phase::reading && !c.in.empty()) {
        const std::string bytes = answer_bytes(refusal(408, "the request head took too long"));
        [[maybe_unused]] auto sent = ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    close_connection(c);
}

void JudgeServer::Impl::read_input(Connection& c, Clock::time_point now) {
    char buffer[16 * 1024];
    const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (got <= 0) {
        // The client has gone (or will send nothing more): a head it left
        // half done holds nothing; one it finished is still answered.
        c.peer_closed = true;
        if (c.reader.read(c.in) != HeadReader::State::complete) {
            close_connection(c);
            return;
        }
    } else {
        if (c.in.empty() && c.head_deadline == Clock::time_point::max())
            c.head_deadline = now + std::chrono::seconds(options.head_timeout_seconds);
        c.in.append(buffer, static_cast<std::size_t>(got));
        c.idle_deadline = now + std::chrono::seconds(options.idle_timeout_seconds);
    }
    advance(c, now);
}

// Answers what the input holds, one request at a time, for as long as the
// answers go out at once.
void JudgeServer::Impl::advance(Connection& c, Clock::time_point now) {
    while (c.phase == Phase::reading && answer_next(c, now)) {
        if (!write_output(c, now))
            return; // closed
    }
    c.in.erase(0, c.start); // once, not after every one of many small requests
    c.start = 0;
    if (c.phase == Phase::reading && c.peer_closed) {
        close_connection(c);
        return;
    }
    settle(c);
}

// Queues the answer to the next request once its head is complete (or
// rejected); false while it is not.
bool JudgeServer::Impl::answer_next(Connection& c, Clock::time_point now) {
    Answer answer;
    const std::string_view input = std::string_view(c.in).substr(c.start);
    std::size_t used = 0;
    switch (c.reader.read(input)) {
    case HeadReader::State::incomplete:
        return false;
    case HeadReader::State::rejected:
        answer = refusal(c.reader.status(), c.reader.reason());
        used = input.size();
        c.more_may_come = true;
        break;
    case HeadReader::State::complete: {
        const RequestHead& head = c.reader.head();
        answer = echo(c, head);
        used = c.reader.length();
        // A body is not part of the echo. One already here in full is
        // skipped; otherwise the connection ends after the answer, so its
        // bytes are never read as a request.
        bool body_skipped = head.body == RequestHead::Body::none;
        if (head.body == RequestHead::Body::length && input.size() - used >= head.content_length) {
            used += static_cast<std::size_t>(head.content_length);
            body_skipped = true;
        }
        answer.close = !head.keep_alive || !body_skipped || c.peer_closed;
        answer.http10_keep_alive = !answer.close && head.minor_version == 0;
        c.more_may_come = !body_skipped || input.size() > used;
        break;
    }
    }
    c.start += used;
    c.reader = HeadReader(options.connection_memory);
    c.out = answer_bytes(answer);
    c.sent = 0;
    c.close_after_answer = answer.close;
    c.phase = Phase::writing;
    c.waiting_since = Clock::time_point::max();
    c.idle_deadline = now + std::chrono::seconds(options.idle_timeout_seconds);
    return true;
}

// Sends what it can of the answer; false when the connection is closed.
// Once the answer is out, the connection reads again, lingers or closes.
bool JudgeServer::Impl::write_output(Connection& c, Clock::time_point now) {
    while (c.sent < c.out.size()) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close_connection(c);
            return false;
        }
        c.sent += static_cast<std::size_t>(n);
        c.idle_deadline = now + std::chrono::seconds(options.idle_timeout_seconds);
    }
    c.out.clear();
    c.sent = 0;
    if (c.close_after_answer)
        return end_after_answer(c, now);
    c.phase = Phase::reading;
    c.waiting_since = now;
    // The next head's time runs from its first byte; bytes already here
    // arrived before now.
    c.head_deadline = c.in.size() == c.start
                          ? Clock::time_point::max()
                          : now + std::chrono::seconds(options.head_timeout_seconds);
    return true;
}

// Closes at once when the client has nothing more to send; otherwise says
// so and drops what still comes for a while first. False once closed.
bool JudgeServer::Impl::end_after_answer(Connection& c, Clock::time_point now) {
    c.in.clear();
    c.start = 0;
    if (c.peer_closed || !c.more_may_come) {
        close_connection(c);
        return false;
    }
    ::shutdown(c.fd, SHUT_WR);
    c.phase = Phase::lingering;
    c.linger_deadline = now + std::min<Clock::duration>(
                                  linger_time, std::chrono::seconds(options.idle_timeout_seconds));
    return drop_input(c);
}

// Reads and drops what has come; false once the connection is closed.
bool JudgeServer::Impl::drop_input(Connection& c) {
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (got < 0 && errno == EINTR)
            continue;
        c.dropped += got > 0 ? static_cast<std::size_t>(got) : 0;
        if (got <= 0 || c.dropped > linger_bytes) {
            close_connection(c);
            return false;
        }
    }
}

// Brings the epoll events and the deadline in line with the phase.
void JudgeServer::Impl::settle(Connection& c) {
    const std::uint32_t wanted = c.phase == Phase::writing ? EPOLLOUT : EPOLLIN;
    if (wanted != c.watched) {
        epoll_event event{};
        event.events = wanted;
        event.data.fd = c.fd;
        epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &event);
        c.watched = wanted;
    }
    Clock::time_point deadline = c.idle_deadline;
    if (c.phase == Phase::reading)
        deadline = std::min(c.head_deadline, c.idle_deadline);
    else if (c.phase == Phase::lingering)
        deadline = c.linger_deadline;
    if (deadline != c.deadline) {
        deadlines.erase({c.deadline, c.fd});
        deadlines.emplace(deadline, c.fd);
        c.deadline = deadline;
    }
    const Clock::time_point waiting_since =
        c.phase == Phase::reading ? c.waiting_since : Clock::time_point::max();
    if (waiting_since != c.waiting_key) {
        waiting.erase({c.waiting_key, c.fd});
        if (waiting_since != Clock::time_point::max())
            waiting.emplace(waiting_since, c.fd);
        c.waiting_key = waiting_since;
    }
}

void JudgeServer::Impl::close_connection(Connection& c) {
    const int fd = c.fd;
    deadlines.erase({c.deadline, fd});
    waiting.erase({c.waiting_key, fd});
    if (auto share = per_client.find(c.client); share != per_client.end() && --share->second == 0)
        per_client.erase(share);
    // Closing takes the descriptor out of the epoll set as well.
    ::close(fd);
    c.fd = -1;
    connections.erase(fd); // destroys c
}

Answer JudgeServer::Impl::echo(const Connection& c, const RequestHead& head) const {
    SeenRequest seen;
    seen.client_address = c.peer.host;
    seen.client_port = c.peer.port;
    seen.method = head.method;
    seen.uri = head.target;
    seen.headers = head.headers;
    // The path alone chooses the form: "/json", with or without a query.
    const std::string_view target = head.target;
    const std::string_view path = target.substr(0, target.find('?'));
    const bool json = path == "/json";
    Answer answer;
    answer.content_type = json ? "application/json" : "text/plain; charset=utf-8";
    if (path == static_page_path) {
        answer.content_type = "text/html; charset=utf-8";
        answer.body = static_page(options.marker);
    } else {
        answer.body = json ? json_echo(seen, options.marker) : plain_echo(seen, options.marker);
    }
    answer.head_only = head.method == "HEAD";
    return answer;
}

std::unique_ptr<JudgeServer> JudgeServer::start(const JudgeServerOptions& options,
                                                std::string* error) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    std::string problem = impl->open_listener();
    if (problem.empty())
        problem = impl->open_loop();
    if (!problem.empty()) {
        if (error != nullptr)
            *error = problem;
        return nullptr;
    }
    impl->loop = std::thread([raw = impl.get()] { raw->run(); });
    return std::unique_ptr<JudgeServer>(new JudgeServer(std::move(impl)));
}

JudgeServer::JudgeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JudgeServer::~JudgeServer() = default;

std::uint16_t JudgeServer::port() const {
    return impl_->bound.port;
}

std::string JudgeServer::address() const {
    const std::string& host = impl_->bound.host;
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(impl_->bound.port);
}

} // namespace kestrova::judge
