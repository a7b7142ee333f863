/*
 * Implements the test client sockets. Each Connection connects in its constructor and leaves fd_
 * at -1 on any failure, so every later call on it does nothing or reports failure. Sends and reads
 * are bounded by poll timeouts. read_to_end sets ended_ when the peer closes or resets, and
 * closed_by_peer and answer_within build on that flag. body_of and get_request only build and cut
 * request and response text.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kestrova::judge_test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero so poll never gets a negative, unbounded timeout once the deadline has passed.
int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

Connection::Connection(const std::string& host, std::uint16_t port, const std::string& from) {
    sockaddr_storage address{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    // host must be a numeric address: names are not looked up, and anything else leaves the object
    // unconnected.
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        return;
    }
    fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    // The port is chosen at connect, per destination, so thousands of
    // connections from one address do not run out of ports.
    const int on = 1;
    // The source address is IPv4 only; a failure to parse it, set the option or bind closes the
    // socket. IP_BIND_ADDRESS_NO_PORT is a Linux option.
    if (fd_ >= 0 && !from.empty() &&
        (inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
         setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) != 0 ||
         ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)) {
        ::close(fd_);
        fd_ = -1;
    }
    // Bounds the connect too (a full listen queue would hold it for minutes).
    const timeval step{10, 0};
    if (fd_ >= 0 && setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &step, sizeof step) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Connection::~Connection() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::uint16_t Connection::local_port() const {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return 0;
    // The port field sits at a different offset in each family, so the family decides the cast. A
    // failed getsockname, including on an unconnected object, gives 0.
    return local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

bool Connection::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        pollfd writable{fd_, POLLOUT, 0};
        // Each chunk waits at most five seconds for room, so a peer that stops reading makes send
        // return false instead of blocking.
        if (::poll(&writable, 1, 5000) <= 0)
            return false;
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would kill the test.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    // With nothing left to send, this is true exactly when connected, including for an empty
    // string.
    return fd_ >= 0;
}

std::string Connection::read_to_end(std::chrono::milliseconds limit) {
    std::string received;
    const auto deadline = Clock::now() + limit;
    while (fd_ >= 0 && !ended_) {
        pollfd readable{fd_, POLLIN, 0};
        // The deadline covers the whole read, not each chunk. On timeout, the bytes so far are
        // returned and ended_ stays false.
        if (::poll(&readable, 1, remaining_ms(deadline)) <= 0)
            break;
        char buffer[8192];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        // Zero is the peer's orderly close, and a negative result such as a reset counts as an end
        // too; once ended, later calls return nothing.
        if (n <= 0)
            ended_ = true;
        else
            received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
}

bool Connection::closed_by_peer(std::chrono::milliseconds limit) {
    read_to_end(limit);
    return ended_;
}

bool Connection::quiet_and_open() {
    pollfd readable{fd_, POLLIN, 0};
    // poll reports readable for pending data and for a close or reset alike, so any of these makes
    // this false.
    return fd_ >= 0 && ::poll(&readable, 1, 0) == 0;
}

std::string exchange(const std::string& host, std::uint16_t port, const std::string& request) {
    Connection connection(host, port);
    connection.send(request);
    return connection.read_to_end();
}

std::string answer_within(std::uint16_t port, const std::string& from,
                          std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    Connection connection("127.0.0.1", port, from);
    if (!connection.send(get_request("/")))
        return {};
    // The time already spent connecting and sending comes off the read's limit.
    const std::string answer =
        connection.read_to_end(std::chrono::milliseconds(remaining_ms(deadline)));
    // An answer not followed by the server's close is discarded.
    return connection.ended() ? answer : std::string();
}

std::string body_of(const std::string& response) {
    // Only the first blank line counts, so with several responses on one connection the result
    // also holds the later ones.
    const std::size_t blank = response.find("\r\n\r\n");
    return blank == std::string::npos ? std::string() : response.substr(blank + 4);
}

std::string get_request(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: judge\r\nConnection: close\r\n\r\n";
}

} // namespace kestrova::judge_test
