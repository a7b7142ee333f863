#include "judge/judge_server.h"

#include "judge/judge_echo.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kestrova::judge {

namespace {

// What the library's URI callback saw of a request before it was parsed.
struct RequestState {
    std::string uri;
    bool head_seen = false;
};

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

void close_fd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

std::string system_error(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

} // namespace

struct JudgeServer::Impl {
    JudgeServerOptions options;
    int listen_fd = -1;
    int wake_read = -1;
    int wake_write = -1;
    NumericAddress bound;
    MHD_Daemon* daemon = nullptr;
    std::thread acceptor;
    // Connections handed to the library and not yet closed by it. Counted
    // here, not left to the library's own limit: libmicrohttpd 0.9.75 hung
    // in MHD_stop_daemon after refusing connections added from outside.
    std::atomic<unsigned> open_connections{0};

    ~Impl() {
        if (acceptor.joinable()) {
            const char byte = 0;
            [[maybe_unused]] auto written = ::write(wake_write, &byte, 1);
            acceptor.join();
        }
        if (daemon != nullptr)
            MHD_stop_daemon(daemon);
        close_fd(listen_fd);
        close_fd(wake_read);
        close_fd(wake_write);
    }

    std::string open_listener();
    std::string start_daemon();
    void accept_loop();
    MHD_Result answer(MHD_Connection* connection, const char* url, const char* method,
                      std::size_t* upload_size, void** state);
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
        if (listen_fd < 0 || setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            ::bind(listen_fd, at->ai_addr, at->ai_addrlen) != 0 || ::listen(listen_fd, 128) != 0) {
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
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return system_error("cannot create a pipe");
    wake_read = wake[0];
    wake_write = wake[1];
    return {};
}

std::string JudgeServer::Impl::start_daemon() {
    auto on_uri = [](void*, const char* uri, MHD_Connection*) -> void* {
        return new RequestState{uri != nullptr ? uri : ""};
    };
    auto on_completed = [](void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
        delete static_cast<RequestState*>(*state);
        *state = nullptr;
    };
    auto on_connection = [](void* self, MHD_Connection*, void**,
                            MHD_ConnectionNotificationCode code) {
        if (code == MHD_CONNECTION_NOTIFY_CLOSED)
            static_cast<Impl*>(self)->open_connections.fetch_sub(1);
    };
    auto on_request = [](void* self, MHD_Connection* connection, const char* url,
                         const char* method, const char*, const char*, std::size_t* upload_size,
                         void** state) {
        return static_cast<Impl*>(self)->answer(connection, url, method, upload_size, state);
    };
    using UriCallback = void* (*)(void*, const char*, MHD_Connection*);
    // clang-format off
    daemon = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC, 0,
        nullptr, nullptr, static_cast<MHD_AccessHandlerCallback>(on_request), this,
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(options.max_connections) + 16,
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(options.idle_timeout_seconds),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::size_t>(options.connection_memory),
        MHD_OPTION_URI_LOG_CALLBACK, static_cast<UriCallback>(on_uri), nullptr,
        MHD_OPTION_NOTIFY_COMPLETED, static_cast<MHD_RequestCompletedCallback>(on_completed), nullptr,
        MHD_OPTION_NOTIFY_CONNECTION, static_cast<MHD_NotifyConnectionCallback>(on_connection), this,
        MHD_OPTION_END);
    // clang-format on
    return daemon != nullptr ? std::string() : "the HTTP server library could not start";
}

void JudgeServer::Impl::accept_loop() {
    for (;;) {
        pollfd watched[2] = {{wake_read, POLLIN, 0}, {listen_fd, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0 && errno != EINTR)
            return;
        if (watched[0].revents != 0)
            return;
        if (watched[1].revents == 0)
            continue;
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &length,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            if (open_connections.fetch_add(1) >= options.max_connections) {
                open_connections.fetch_sub(1);
                ::close(fd); // beyond the limit: closed at once, never queued
            } else if (MHD_add_connection(daemon, fd, reinterpret_cast<sockaddr*>(&peer), length) !=
                       MHD_YES) {
                open_connections.fetch_sub(1); // the library has closed it
            }
        } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Out of descriptors: let open connections finish before trying again.
            pollfd wake{wake_read, POLLIN, 0};
            if (::poll(&wake, 1, 100) > 0)
                return;
        }
    }
}

MHD_Result JudgeServer::Impl::answer(MHD_Connection* connection, const char* url,
                                     const char* method, std::size_t* upload_size,
                                     void** state_slot) {
    if (*state_slot == nullptr)
        *state_slot = new RequestState{url};
    auto* state = static_cast<RequestState*>(*state_slot);
    if (!state->head_seen) {
        state->head_seen = true;
        return MHD_YES;
    }
    if (*upload_size != 0) { // a body is not part of the echo
        *upload_size = 0;
        return MHD_YES;
    }
    SeenRequest seen;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const NumericAddress client = numeric_address(info != nullptr ? info->client_addr : nullptr);
    seen.client_address = client.host;
    seen.client_port = client.port;
    seen.method = method;
    seen.uri = state->uri;
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void* headers, MHD_ValueKind, const char* name, const char* value) {
            static_cast<SeenRequest*>(headers)->headers.emplace_back(name != nullptr ? name : "",
                                                                     value != nullptr ? value : "");
            return MHD_YES;
        },
        &seen);
    const bool json = std::strcmp(url, "/json") == 0;
    const std::string body =
        json ? json_echo(seen, options.marker) : plain_echo(seen, options.marker);
#if MHD_VERSION >= 0x00097701
    MHD_Response* response = MHD_create_response_from_buffer_copy(body.size(), body.data());
#else
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
#endif
    if (response == nullptr)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                            json ? "application/json" : "text/plain; charset=utf-8");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

std::unique_ptr<JudgeServer> JudgeServer::start(const JudgeServerOptions& options,
                                                std::string* error) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    std::string problem = impl->open_listener();
    if (problem.empty())
        problem = impl->start_daemon();
    if (!problem.empty()) {
        if (error != nullptr)
            *error = problem;
        return nullptr;
    }
    impl->acceptor = std::thread([raw = impl.get()] { raw->accept_loop(); });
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
