#include "refusing_addresses.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrova::bench {

std::string refusing_address(std::size_t i, int port) {
    const std::size_t x = i / 254;
    return "127." + std::to_string(98 + x / 256) + "." + std::to_string(x % 256) + "." +
           std::to_string(i % 254 + 1) + ":" + std::to_string(port);
}

bool refuses(int port) {
    const int socket_fd = socket(AF_INET, SOCK_STREAM, 0);
    if (socket_fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.98.0.1", &address.sin_addr);
    const bool refused =
        connect(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno == ECONNREFUSED;
    close(socket_fd);
    return refused;
}

} // namespace kestrova::bench
