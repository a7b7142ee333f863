/*
 * Serves a fake origin that answers a proxy-form request with a response head and then an endless
 * body at a fixed pace. One loop thread owns an epoll set, every listener and every connection.
 * listen() runs on any thread and hands its new socket over through the mutex-guarded pending list
 * and an eventfd wake-up, and the loop then adopts it. On each 10 ms tick the loop gives every
 * streaming connection one chunk of bytes_per_second / 100, but only once the previous chunk was
 * fully taken. Destruction stops and joins the loop before closing every descriptor.
 */
#include "endless_streamer.h"

#include "support/socket_util.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrova::bench {

namespace {

using Clock = std::chrono::steady_clock;

// A tick of 10 ms, 100 per second: at 1,000,000 bytes/s each tick sends a 10,000-byte chunk.
constexpr auto tick = std::chrono::milliseconds(10);
constexpr int ticks_per_second = 100;
constexpr int listen_backlog = 1024;
constexpr int max_events = 128;
constexpr std::size_t max_request_bytes = 64 * 1024;
constexpr std::string_view pattern = "<p>more and more of a page that never ends</p>\n";
constexpr std::string_view head = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                                  "Connection: close\r\n\r\n";
constexpr std::string_view not_proxy_form = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n"
                                            "Connection: close\r\n\r\n";

// Repeats the 47-byte pattern and cuts the last copy short to hit size exactly; size 100 gives two
// whole copies and 6 bytes.
std::string body_chunk(std::size_t size) {
    std::string chunk;
    chunk.reserve(size);
    while (chunk.size() < size)
        chunk.append(pattern.substr(0, std::min(pattern.size(), size - chunk.size())));
    return chunk;
}

// in gathers request bytes until the blank line ends the head; streaming is set once the head has
// been queued.
struct Connection {
    std::string in;
    std::string out; ///< not yet taken by the socket
    bool streaming = false;
};

} // namespace

struct EndlessStreamer::Impl {
    const std::string chunk;
    // Created in member initialisers, so both descriptors exist before the constructor watches
    // wake_fd and starts the thread, which is started last.
    const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    const int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::atomic<bool> stopping{false};
    std::mutex mutex; // guards pending
    std::vector<int> pending;
    std::set<int> listeners;               // loop thread only
    std::map<int, Connection> connections; // loop thread only
    std::thread thread;

    explicit Impl(std::size_t bytes_per_second)
        : chunk(body_chunk(std::max<std::size_t>(1, bytes_per_second / ticks_per_second))) {
        watch(wake_fd);
        thread = std::thread([this] { run(); });
    }

    ~Impl() {
        // stopping is set before the wake so epoll_wait returns and the loop sees it; the join
        // comes first so the loop never touches a closed descriptor, and pending is closed because
        // listen may have queued after the last adoption.
        stopping = true;
        wake();
        thread.join();
        for (const auto& [fd, connection] : connections)
            ::close(fd);
        for (int fd : listeners)
            ::close(fd);
        for (int fd : pending)
            ::close(fd);
        ::close(wake_fd);
        ::close(epoll_fd);
    }

    void wake() const {
        const std::uint64_t one = 1;
        // Wakes before the loop reads add up in the eventfd counter and are handled by one read.
        [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
    }

    void watch(int fd) const {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
    }

    void run() {
        epoll_event events[max_events];
        auto next_tick = Clock::now() + tick;
        while (!stopping) {
            // epoll_wait waits only until the next tick, never a negative time. After feeding,
            // next_tick moves one tick on but not behind now, so a late loop does not burst to
            // catch up.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now());
            const int count = epoll_wait(epoll_fd, events, max_events,
                                         static_cast<int>(std::max<long long>(0, left.count())));
            for (int i = 0; i < count; ++i)
                dispatch(events[i].data.fd);
            if (Clock::now() >= next_tick) {
                feed_every_stream();
                next_tick = std::max(next_tick + tick, Clock::now());
            }
        }
    }

    void dispatch(int fd) {
        if (fd == wake_fd)
            adopt_pending();
        else if (listeners.contains(fd))
            accept_all(fd);
        else
            read_from(fd);
    }

    void adopt_pending() {
        std::uint64_t count = 0;
        // Reading resets the eventfd counter, which stops level-triggered EPOLLIN from firing
        // again.
        [[maybe_unused]] auto got = ::read(wake_fd, &count, sizeof count);
        std::lock_guard lock(mutex);
        for (int fd : pending) {
            listeners.insert(fd);
            watch(fd);
        }
        pending.clear();
    }

    void accept_all(int listener) {
        // Accepts until accept4 fails, so one readiness event takes every waiting connection.
        for (;;) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            test_support::set_no_delay(fd);
            connections[fd] = Connection{};
            watch(fd);
        }
    }

    void close_connection(int fd) {
        // Removed from epoll before closing and erased from the map last; the Connection reference
        // callers hold is gone afterwards.
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        connections.erase(fd);
    }

    void read_from(int fd) {
        auto found = connections.find(fd);
        if (found == connections.end())
            return;
        char buffer[16 * 1024];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the peer closed; EAGAIN and EINTR keep the connection.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            close_connection(fd);
            return;
        }
        Connection& connection = found->second;
        // Once streaming, input is still read so the peer's close is noticed, but it is dropped.
        if (got < 0 || connection.streaming)
            return; // after the request, input is read and dropped
        connection.in.append(buffer, static_cast<std::size_t>(got));
        // A request that reaches 64 KiB without a blank line is closed unanswered.
        if (connection.in.size() > max_request_bytes)
            close_connection(fd);
        else if (connection.in.find("\r\n\r\n") != std::string::npos)
            answer(fd, connection);
    }

    /// A head now; the body comes with the ticks.
    void answer(int fd, Connection& connection) {
        const bool proxy_form = connection.in.find(' ') != std::string::npos &&
                                connection.in.compare(connection.in.find(' ') + 1, 4, "http") == 0;
        connection.in.clear();
        if (!proxy_form) {
            [[maybe_unused]] auto sent =
                ::send(fd, not_proxy_form.data(), not_proxy_form.size(), MSG_NOSIGNAL);
            close_connection(fd);
            return;
        }
        connection.streaming = true;
        connection.out = head;
        flush(fd, connection);
    }

    /// Sends what the socket takes; false when the connection was closed.
    bool flush(int fd, Connection& connection) {
        // A partial send leaves the rest in out; since only EPOLLIN is watched, that rest waits
        // for the next tick.
        const ssize_t put = ::send(fd, connection.out.data(), connection.out.size(), MSG_NOSIGNAL);
        if (put < 0 && errno != EAGAIN && errno != EINTR) {
            close_connection(fd);
            return false;
        }
        connection.out.erase(0, put < 0 ? 0 : static_cast<std::size_t>(put));
        return true;
    }

    void feed_every_stream() {
        // Descriptors are gathered first because flush may close a connection and erase it from
        // the map while it is walked.
        std::vector<int> streams;
        for (const auto& [fd, connection] : connections)
            if (connection.streaming)
                streams.push_back(fd);
        for (int fd : streams) {
            Connection& connection = connections.at(fd);
            // A peer that reads slower than the pace gets no backlog.
            if (connection.out.empty())
                connection.out = chunk;
            flush(fd, connection);
        }
    }
};

EndlessStreamer::EndlessStreamer(std::size_t bytes_per_second)
    : impl_(std::make_unique<Impl>(bytes_per_second)) {}

EndlessStreamer::~EndlessStreamer() = default;

std::uint16_t EndlessStreamer::listen(const std::string& address) {
    std::uint16_t port = 0;
    // Port 0 lets the system pick a free port, which is returned; 0 means no listener. The kernel
    // queues connections until the loop adopts the socket.
    const int fd = test_support::listening_socket(address, 0, listen_backlog, &port);
    if (fd < 0)
        return 0;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->pending.push_back(fd);
    }
    impl_->wake();
    return port;
}

} // namespace kestrova::bench
