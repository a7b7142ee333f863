/*
 * Runs a private PostgreSQL cluster for tests. start finds the newest installed programs, makes a
 * temporary folder and runs initdb in a forked child; run_server then forks postgres on a loopback
 * port and polls with PQping until it answers. Each child goes through become, which puts it in
 * its own process group, so a timed-out child is killed with everything it spawned. The object
 * owns the process and folder until its destructor stops one and deletes the other, and
 * shared_postgres keeps one server per test binary.
 */
#include "support/postgres_server.h"

#include "support/loopback_server.h"
#include "support/real_proxies.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iostream>
#include <libpq-fe.h>
#include <pwd.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrova::test_support {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loaded 2-core machine is slow to make a cluster and to start one.
constexpr auto initdb_limit = 120s;
constexpr auto start_limit = 60s;
constexpr auto stop_limit = 60s;
constexpr auto poll_pause = 20ms;
// start takes a new port from unused_port and retries run_server this many times, keeping the last
// reason.
constexpr int port_attempts = 3;

/// The child's side of fork(): only async-signal-safe calls from here on.
/// The user changes before the parent-death signal is set, which a change of
/// user would clear.
[[noreturn]] void become(char* const* argv, const char* output, bool switch_user, uid_t uid,
                         gid_t gid, pid_t parent) {
    // As its own process-group leader, the child and all it spawns can be killed with one
    // kill(-pid).
    setpgid(0, 0);
    const int out = open(output, O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0)
        _exit(127);
    // setgroups and setgid must precede setuid, which drops the right to call them. Exit codes 127
    // and 126 surface as the child's status.
    if (switch_user && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
        _exit(126);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before the death signal was set, none will come, so the child stops
    // rather than outliving it.
    if (getppid() != parent)
        _exit(127);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask and an ignored SIGPIPE survive execv, so both are reset for the new program.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    close_range(3, ~0U, 0);
    execv(argv[0], argv);
    _exit(127);
}

/// Waits up to `limit` for `pid` to exit; its exit status, or -1.
int wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0 && errno != EINTR)
            return -1;
        if (Clock::now() >= until)
            return -1;
        std::this_thread::sleep_for(poll_pause);
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// "15" of ".../15/bin" as a number, for picking the newest.
int version_of(const fs::path& bin) {
    return std::atoi(bin.parent_path().filename().c_str());
}

} // namespace

std::string postgres_programs() {
    std::error_code error;
    fs::path best;
    // A missing folder sets error and the loop runs zero times, giving an empty result; only
    // folders holding both executables count.
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", error)) {
        const fs::path bin = entry.path() / "bin";
        if (access((bin / "postgres").c_str(), X_OK) != 0 ||
            access((bin / "initdb").c_str(), X_OK) != 0)
            continue;
        if (best.empty() || version_of(bin) > version_of(best))
            best = bin;
    }
    return best.string();
}

std::string postgres_skip_reason() {
    // When real servers are required no reason is given, so a missing PostgreSQL makes the test
    // fail instead of skip.
    if (!postgres_programs().empty() || real_proxies_required())
        return "";
    return "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/postgres)";
}

std::unique_ptr<PostgresServer> PostgresServer::start(std::string& why) {
    // The constructor is private, so make_unique cannot reach it. Once folder_ is set, any nullptr
    // return lets the destructor remove the folder.
    std::unique_ptr<PostgresServer> server(new PostgresServer);
    server->programs_ = postgres_programs();
    if (server->programs_.empty()) {
        why = "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/postgres)";
        return nullptr;
    }
    std::string pattern = (fs::temp_directory_path() / "kestrova-postgres-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        why = "cannot make a temporary folder";
        return nullptr;
    }
    server->folder_ = pattern;
    if (geteuid() == 0) {
        const passwd* user = getpwnam("postgres");
        if (user == nullptr)
            user = getpwnam("nobody");
        // The folder goes to the chosen user so the child, after dropping root, can create the
        // data folder inside it.
        if (user == nullptr || chown(pattern.c_str(), user->pw_uid, user->pw_gid) != 0) {
            why = "no unprivileged user to run PostgreSQL as";
            return nullptr;
        }
        server->switch_user_ = true;
        server->uid_ = user->pw_uid;
        server->gid_ = user->pw_gid;
    }
    // Trust authentication for user kestrova is what lets url() and the ping connect without a
    // password.
    std::vector<std::string> initdb = {server->programs_ + "/initdb",
                                       "-D",
                                       server->folder_ + "/data",
                                       "-U",
                                       "kestrova",
                                       "-A",
                                       "trust",
                                       "-E",
                                       "UTF8",
                                       "--locale=C",
                                       "--no-sync",
                                       "--no-instructions"};
    std::vector<char*> argv;
    for (std::string& word : initdb)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string output = server->folder_ + "/initdb.log";
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0)
        become(argv.data(), output.c_str(), server->switch_user_, server->uid_, server->gid_,
               parent);
    const int status = pid > 0 ? wait_for_exit(pid, initdb_limit) : -1;
    if (status != 0) {
        // Only a negative status (timeout or waitpid error) can leave the child running, so only
        // then is its group killed and reaped; a failed fork has nothing to kill.
        if (pid > 0 && status < 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        why = "initdb failed (" + std::to_string(status) + "): " + read_file(output);
        return nullptr;
    }
    for (int attempt = 0; attempt < port_attempts; ++attempt) {
        server->port_ = unused_port("127.0.0.1");
        if (server->run_server(why))
            return server;
    }
    return nullptr;
}

bool PostgresServer::run_server(std::string& why) {
    const std::string port = std::to_string(port_);
    // -k puts the Unix socket in the temporary folder rather than a system one.
    std::vector<std::string> command = {programs_ + "/postgres",
                                        "-D",
                                        folder_ + "/data",
                                        "-k",
                                        folder_,
                                        "-p",
                                        port,
                                        "-c",
                                        "listen_addresses=127.0.0.1",
                                        "-c",
                                        "fsync=off",
                                        "-c",
                                        "full_page_writes=off",
                                        "-c",
                                        "shared_buffers=32MB",
                                        "-c",
                                        "max_connections=60",
                                        "-c",
                                        "dynamic_shared_memory_type=mmap"};
    std::vector<char*> argv;
    for (std::string& word : command)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string output = folder_ + "/server.log";
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0)
        become(argv.data(), output.c_str(), switch_user_, uid_, gid_, parent);
    if (pid < 0) {
        why = "cannot fork";
        return false;
    }
    // Set from the parent as well as the child, so the group exists before any kill(-pid),
    // whichever runs first.
    setpgid(pid, pid);
    pid_ = pid;
    const std::string ping =
        "host=127.0.0.1 port=" + port + " user=kestrova dbname=postgres connect_timeout=5";
    const auto until = Clock::now() + start_limit;
    while (Clock::now() < until) {
        if (PQping(ping.c_str()) == PQPING_OK)
            return true;
        // A child that exited is reaped and pid_ cleared, so stop and the destructor do not signal
        // that pid again.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            why = "postgres ended at start: " + log();
            return false;
        }
        std::this_thread::sleep_for(poll_pause);
    }
    why = "postgres did not accept connections in time: " + log();
    stop();
    return false;
}

PostgresServer::~PostgresServer() {
    stop();
    if (!folder_.empty()) {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
}

std::string PostgresServer::url(std::string_view database) const {
    return "postgresql://kestrova@127.0.0.1:" + std::to_string(port_) + "/" + std::string(database);
}

std::string PostgresServer::create_database() {
    // The pid and a per-server counter give each call a distinct name of letters, digits and
    // underscores, usable unquoted in SQL.
    const std::string name =
        "pool_" + std::to_string(getpid()) + "_" + std::to_string(++databases_);
    const std::string error = run_sql(url("postgres"), "CREATE DATABASE " + name);
    if (!error.empty()) {
        std::cerr << "CREATE DATABASE " << name << ": " << error << "\n";
        return "";
    }
    return url(name);
}

bool PostgresServer::stop() {
    if (pid_ <= 0)
        return true;
    kill(pid_, SIGINT); // fast shutdown: clients are told, the data written stays
    bool clean = wait_for_exit(pid_, stop_limit) >= 0;
    // A timeout means postgres did not finish its shutdown, so the whole group is killed and
    // reaped, and false is returned.
    if (!clean) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    return clean;
}

bool PostgresServer::start_again() {
    std::string why;
    // A running server is left alone; otherwise the same port and folder are reused, so earlier
    // URLs stay valid.
    if (pid_ > 0)
        return false;
    if (run_server(why))
        return true;
    std::cerr << why << "\n";
    return false;
}

std::string PostgresServer::log() const {
    return read_file(folder_ + "/server.log");
}

std::string run_sql(const std::string& url, const std::string& statement) {
    PGconn* connection = PQconnectdb(url.c_str());
    std::string error;
    if (PQstatus(connection) != CONNECTION_OK) {
        error = PQerrorMessage(connection);
    } else {
        PGresult* result = PQexec(connection, statement.c_str());
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            error = PQresultErrorMessage(result);
        PQclear(result);
    }
    // PQfinish runs even when the connection failed, as libpq needs it to free the connection
    // object.
    PQfinish(connection);
    return error;
}

std::string query_sql(const std::string& url, const std::string& statement) {
    PGconn* connection = PQconnectdb(url.c_str());
    std::string value;
    if (PQstatus(connection) == CONNECTION_OK) {
        PGresult* result = PQexec(connection, statement.c_str());
        if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0)
            value = PQgetvalue(result, 0, 0);
        PQclear(result);
    }
    PQfinish(connection);
    return value;
}

PostgresServer* shared_postgres(std::string& why, bool& skip) {
    static std::string reason;
    // Function-local statics start the server once, on the first call, and C++ makes that
    // initialization thread-safe; a failed start stays nullptr with its reason and is not retried.
    static std::unique_ptr<PostgresServer> server = PostgresServer::start(reason);
    // skip is recomputed on every call and says whether a missing server means skip rather than
    // fail.
    skip = !postgres_skip_reason().empty();
    why = reason;
    return server.get();
}

std::string fresh_postgres_database(std::string& why, bool& skip) {
    PostgresServer* server = shared_postgres(why, skip);
    if (server == nullptr)
        return {};
    std::string url = server->create_database();
    if (url.empty())
        why = "cannot make a database: " + server->log();
    return url;
}

} // namespace kestrova::test_support
