// The pool in a PostgreSQL database, shared by checkers on many hosts.
// Uniqueness, transactions and leases are the database's: a lease takes due
// rows with FOR UPDATE SKIP LOCKED, so two checkers never lease one row, and
// a lease that its holder never gives back expires by its time. Checkers
// claim nothing else of each other.
//
// A connection that is lost (the server restarted, the network went) ends
// the operation with StoreUnavailable; the next operation connects again,
// trying for a bounded time. A store is used by one thread at a time.
#pragma once

#include "pool/store.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace kestrova::pool {

struct PostgresOptions {
    /// How long the next operation after a lost connection tries to connect
    /// again (a few attempts, the pauses doubling) before it gives up.
    std::chrono::milliseconds reconnect_wait{5000};
};

/// Whether `where` names a PostgreSQL database: a postgresql:// or
/// postgres:// URL, as libpq reads them.
bool is_postgres_url(std::string_view where);

/// The URL without its password, for messages.
std::string without_password(std::string_view url);

/// Opens the pool in the database at `url` (which must exist). `create`:
/// a database without the pool's tables gets them; otherwise that is a
/// StoreError. Migrates an older schema (one opener at a time). Throws
/// StoreError: not a pool, a newer version; StoreUnavailable: cannot connect.
std::unique_ptr<Store> open_postgres_store(const std::string& url, bool create,
                                           const PostgresOptions& options = {});

} // namespace kestrova::pool
