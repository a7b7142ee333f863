/*
 * Runs a small HTTP forward proxy on a loopback port for tests, reaching sites from a chosen IPv4
 * address and adding configured headers. The constructor opens the listener and a wake pipe, then
 * starts one thread in serve, which accepts clients one after another and hands each to forward.
 * forward rewrites the request, fetches the whole answer with Connection: close and relays it. The
 * destructor stops the thread through the pipe before closing descriptors.
 */
#include "forwarding_proxy.h"

#include "support/socket_util.h"

#include <arpa/inet.h>
#include <cstdint>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrova::judge_test {

namespace {

// A peer that stays quiet for five seconds ends that exchange. The relayed answer may pass its cap
// by up to one 8192-byte read.
constexpr int step_ms = 5000;
constexpr std::size_t head_limit = 64 * 1024;
constexpr std::size_t answer_limit = 1024 * 1024;

// Loops over partial sends, waiting for writability before each one; MSG_NOSIGNAL turns a closed
// peer into a failed send instead of a SIGPIPE.
bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        pollfd writable{fd, POLLOUT, 0};
        if (::poll(&writable, 1, step_ms) <= 0)
            return false;
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads into `buffer` once; false at the end, on an error or after a quiet step.
bool read_some(int fd, std::string& buffer) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, step_ms) <= 0)
        return false;
    char chunk[8192];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0)
        return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
}

// Gives an empty string when getpeername fails, since the text buffer starts zeroed.
std::string peer_address(int fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    char text[INET_ADDRSTRLEN] = {};
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return text;
}

// A blocking connection to `host`:`port` from `exit_address`; -1 on failure.
int connect_from(const std::string& exit_address, const std::string& host, std::uint16_t port) {
    // The local port stays 0, so bind fixes only the source address the site sees. Both addresses
    // must be IPv4 literals; names are not resolved.
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    if (inet_pton(AF_INET, exit_address.c_str(), &local.sin_addr) != 1 ||
        inet_pton(AF_INET, host.c_str(), &remote.sin_addr) != 1)
        return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                    ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool hop_by_hop(const std::string& line) {
    const std::string name = line.substr(0, line.find(':'));
    for (const char* hop : {"connection", "proxy-connection", "keep-alive"})
        if (strcasecmp(name.c_str(), hop) == 0)
            return true;
    return false;
}

// Resumes the search after the inserted text, so a replacement that contains `from` is not
// replaced again.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
        text.replace(at, from.size(), to), at += to.size();
    return text;
}

} // namespace

ForwardingProxy::ForwardingProxy(std::string exit_address, std::vector<std::string> added_headers)
    : exit_address_(std::move(exit_address)), added_headers_(std::move(added_headers)) {
    listen_fd_ = test_support::listening_socket("127.0.0.1", 0, 16, &port_);
    // The thread starts only when both the listener and the wake pipe exist; otherwise the proxy
    // accepts nothing.
    if (listen_fd_ < 0 || pipe2(wake_, O_CLOEXEC) != 0)
        return;
    thread_ = std::thread([this] { serve(); });
}

ForwardingProxy::~ForwardingProxy() {
    if (thread_.joinable()) {
        // One byte makes serve's poll report the pipe and return. The join must come before
        // closing, because the thread still polls these descriptors; a forward already running
        // finishes first.
        const char byte = 0;
        [[maybe_unused]] auto written = ::write(wake_[1], &byte, 1);
        thread_.join();
    }
    for (int fd : {listen_fd_, wake_[0], wake_[1]})
        if (fd >= 0)
            ::close(fd);
}

std::string ForwardingProxy::host_port() const {
    return "127.0.0.1:" + std::to_string(port_);
}

void ForwardingProxy::serve() {
    for (;;) {
        pollfd watched[2] = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        // Blocks with no timeout. Any event on the pipe, or a poll error, ends the thread, and
        // this is checked before a waiting client is accepted.
        if (::poll(watched, 2, -1) <= 0 || watched[0].revents != 0)
            return;
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        forward(client);
        ::close(client);
    }
}

void ForwardingProxy::forward(int client) {
    std::string head;
    // A client that closes or stays quiet before the blank line gets no answer. Any bytes after
    // the head are not forwarded.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < head_limit)
        if (!read_some(client, head))
            return;
    // "GET http://127.0.0.1:port/path HTTP/1.1"
    const std::size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const std::size_t first_space = line.find(' ');
    const std::size_t last_space = line.rfind(' ');
    const std::string target = line.substr(first_space + 1, last_space - first_space - 1);
    if (first_space == std::string::npos || !target.starts_with("http://"))
        return;
    const std::size_t path_at = target.find('/', 7);
    const std::string authority = target.substr(7, path_at - 7);
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string::npos)
        return;
    const std::string path = path_at == std::string::npos ? "/" : target.substr(path_at);
    const int site =
        connect_from(exit_address_, authority.substr(0, colon),
                     static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1))));
    if (site < 0)
        return;
    std::string request =
        line.substr(0, first_space) + " " + path + line.substr(last_space) + "\r\n";
    const std::string headers = head.substr(line_end + 2, head.find("\r\n\r\n") - line_end);
    for (std::size_t at = 0; at < headers.size();) {
        const std::size_t end = headers.find("\r\n", at);
        const std::string header = headers.substr(at, end - at);
        if (!header.empty() && !hop_by_hop(header))
            request += header + "\r\n";
        at = end == std::string::npos ? headers.size() : end + 2;
    }
    // Added headers come after the client's own, with {client} filled in, e.g. X-Forwarded-For:
    // {client} becomes X-Forwarded-For: 127.0.0.1.
    for (const std::string& added : added_headers_)
        request += replaced(added, "{client}", peer_address(client)) + "\r\n";
    // The client's Connection headers were dropped. Connection: close makes the site end its
    // answer by closing, which is what stops the read loop.
    request += "Connection: close\r\n\r\n";
    std::string answer;
    // Whatever arrived is relayed as is, even a partial answer. If the request could not be sent,
    // the client gets nothing and is then closed.
    if (send_all(site, request))
        while (answer.size() < answer_limit && read_some(site, answer)) {
        }
    ::close(site);
    send_all(client, answer);
}

} // namespace kestrova::judge_test
