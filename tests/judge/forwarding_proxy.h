// A minimal forwarding HTTP proxy for grading tests: it takes absolute-form
// requests, connects to the site from its own exit address (another
// loopback address, so the site sees a client other than this machine's
// 127.0.0.1) and adds the headers it is told to. "{client}" in an added
// header stands for the address the request came from, as a transparent
// proxy reports it. One connection at a time, each step bounded.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::judge_test {

class ForwardingProxy {
public:
    ForwardingProxy(std::string exit_address, std::vector<std::string> added_headers);
    ~ForwardingProxy();
    ForwardingProxy(const ForwardingProxy&) = delete;
    ForwardingProxy& operator=(const ForwardingProxy&) = delete;

    /// "127.0.0.1:port", as http_request takes a proxy.
    std::string host_port() const;

private:
    void serve();
    void forward(int client);

    std::string exit_address_;
    std::vector<std::string> added_headers_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
};

} // namespace kestrova::judge_test
