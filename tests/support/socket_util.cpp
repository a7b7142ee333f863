/*
 * IPv4 TCP helpers for tests: binding and listening on a numeric address, reporting the port the
 * kernel chose, and probing with a timeout whether an address accepts connections. Every socket
 * here is non-blocking and close-on-exec.
 */
#include "support/socket_util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrova::test_support {

namespace {

bool to_address(const std::string& address, std::uint16_t port, sockaddr_in& out) {
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    // inet_pton returns 1 only for a numeric IPv4 address; a name such as "localhost" fails.
    return inet_pton(AF_INET, address.c_str(), &out.sin_addr) == 1;
}

} // namespace

int bound_socket(const std::string& address, std::uint16_t port, std::uint16_t* bound) {
    sockaddr_in where{};
    if (!to_address(address, port, where))
        return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int yes = 1;
    // Lets a port that still has connections in TIME_WAIT be bound again.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    socklen_t length = sizeof where;
    // getsockname reads back the actual port, which the kernel chooses when port is 0.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
        ::close(fd);
        return -1;
    }
    *bound = ntohs(where.sin_port);
    return fd;
}

int listening_socket(const std::string& address, std::uint16_t port, int backlog,
                     std::uint16_t* bound) {
    const int fd = bound_socket(address, port, bound);
    if (fd >= 0 && ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void set_no_delay(int fd) {
    const int yes = 1;
    // Turns off Nagle's algorithm so small writes go out at once.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

bool can_connect(const std::string& address, std::uint16_t port, int timeout_ms) {
    sockaddr_in where{};
    if (!to_address(address, port, where))
        return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    // A non-blocking connect usually reports EINPROGRESS. It counts as connected only if the
    // socket becomes writable within timeout_ms and SO_ERROR is 0; a timeout, a refusal or any
    // other errno gives false.
    if (!connected && errno == EINPROGRESS) {
        pollfd waiting{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        connected = ::poll(&waiting, 1, timeout_ms) == 1 &&
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    ::close(fd);
    return connected;
}

} // namespace kestrova::test_support
