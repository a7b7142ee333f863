// The pool in an SQLite file: WAL mode (readers never wait for the checker,
// and a killed process loses at most its open transaction), a busy time-out
// for writers, and one `pool check` at a time (a lock on FILE-checker).
#pragma once

#include "pool/store.h"

#include <memory>
#include <string>

namespace kestrova::pool {

/// How long a write waits for another process's transaction (SQLite's
/// busy time-out).
inline constexpr std::chrono::milliseconds sqlite_busy_wait{5000};

/// Opens (or with `create` makes) the pool in `path`. Throws StoreError.
std::unique_ptr<Store> open_sqlite_store(const std::string& path, bool create);

} // namespace kestrova::pool
