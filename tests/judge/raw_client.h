// Plain TCP clients for the judge tests: exact bytes out, everything the
// server sends back in, each wait bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kestrova::judge_test {

using namespace std::chrono_literals;

/// A connected TCP socket to `host`:`port`, closed by the destructor;
/// from the IPv4 address `from` when one is given (another loopback
/// address, so the server sees another client).
class Connection {
public:
    Connection(const std::string& host, std::uint16_t port, const std::string& from = "");
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return fd_ >= 0; }
    /// This end's port.
    std::uint16_t local_port() const;
    /// Sends what the peer takes; false when it stops taking bytes.
    bool send(const std::string& bytes);
    /// Reads until the peer closes (or resets) or `limit` passes.
    std::string read_to_end(std::chrono::milliseconds limit = 10s);
    /// True when the peer has closed (or reset) the connection within `limit`.
    bool closed_by_peer(std::chrono::milliseconds limit);
    /// True when nothing has arrived and the peer has not closed yet.
    bool quiet_and_open();
    /// True once a read has seen the peer's close (or reset).
    bool ended() const { return ended_; }

private:
    int fd_ = -1;
    bool ended_ = false;
};

/// One request on a fresh connection, read to the server's close.
std::string exchange(const std::string& host, std::uint16_t port, const std::string& request);

/// The answer to a GET on a fresh connection from `from`, as soon as the
/// server has sent it and closed; "" when that takes longer than `limit`
/// (connecting included).
std::string answer_within(std::uint16_t port, const std::string& from,
                          std::chrono::milliseconds limit);

/// The body of an HTTP response (after the blank line); "" without one.
std::string body_of(const std::string& response);

/// A GET for `target` that asks the server to close afterwards.
std::string get_request(const std::string& target);

} // namespace kestrova::judge_test
