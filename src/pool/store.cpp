/*
 * Picks the default SQLite path from the environment and sends open_store to the PostgreSQL or
 * SQLite store by the form of `where`.
 */
#include "pool/store.h"

#include "pool/postgres_store.h"
#include "pool/sqlite_store.h"

#include <cstdlib>

namespace kestrova::pool {

std::string default_store_path() {
    const char* data = std::getenv("XDG_DATA_HOME");
    // The base directory rules: a relative path is ignored.
    if (data && data[0] == '/')
        return std::string(data) + "/kestrova/pool.sqlite3";
    const char* home = std::getenv("HOME");
    // With HOME unset or empty, this gives "./.local/share/kestrova/pool.sqlite3", relative to the
    // working directory.
    return std::string(home && home[0] ? home : ".") + "/.local/share/kestrova/pool.sqlite3";
}

std::unique_ptr<Store> open_store(const std::string& where, bool create) {
    if (is_postgres_url(where))
        return open_postgres_store(where, create);
    return open_sqlite_store(where, create);
}

} // namespace kestrova::pool
