// A PostgreSQL server of the machine's postgresql package, run by the tests
// as their own instance: initdb and postgres in a temporary folder, on a free
// loopback port, never the system's cluster. As root, both run as the
// "postgres" system user (else "nobody"), which owns the folder: PostgreSQL
// refuses to run as root. The server is stopped (fast shutdown) and its
// folder removed by the destructor; if the test process dies, the kernel
// kills it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kestrova::test_support {

/// The folder of the newest PostgreSQL's programs on this machine
/// ("/usr/lib/postgresql/15/bin"); "" when none is installed.
std::string postgres_programs();

/// Why a PostgreSQL test should skip: PostgreSQL is not installed. "" when
/// it is, or when the real servers are required (KESTROVA_REQUIRE_REAL_PROXIES,
/// as install-deps puts PostgreSQL in place): then its absence fails.
std::string postgres_skip_reason();

class PostgresServer {
public:
    /// Makes a cluster and starts it. Nothing, with `why`, when it cannot.
    static std::unique_ptr<PostgresServer> start(std::string& why);
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    std::uint16_t port() const { return port_; }
    /// postgresql://kestrova@127.0.0.1:PORT/DATABASE
    std::string url(std::string_view database) const;
    /// A new empty database; its URL ("" when it failed, with the reason on
    /// standard error).
    std::string create_database();

    /// Fast shutdown, as a restart begins: clients are disconnected. Waits
    /// (bounded) until the server has exited.
    bool stop();
    /// Starts the stopped server again on the same port and folder, and
    /// waits (bounded) until it accepts connections.
    bool start_again();
    /// The server's log, for failure messages.
    std::string log() const;

private:
    PostgresServer() = default;
    bool run_server(std::string& why);

    std::string programs_;
    std::string folder_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool switch_user_ = false;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    int databases_ = 0;
};

/// Runs one SQL statement on the database at `url`; "" when it worked, else
/// the server's message.
std::string run_sql(const std::string& url, const std::string& statement);
/// The first value of a query's answer on the database at `url`, as text;
/// "" for none or a failure.
std::string query_sql(const std::string& url, const std::string& statement);

/// The shared server of this test binary, started on first use; nullptr
/// with `why` when it cannot start (`skip` set when postgres_skip_reason()
/// says so, the one reason to skip).
PostgresServer* shared_postgres(std::string& why, bool& skip);

/// The URL of a new, empty database on the shared server; "" with `why`
/// when there is none (`skip` as shared_postgres says).
std::string fresh_postgres_database(std::string& why, bool& skip);

} // namespace kestrova::test_support
