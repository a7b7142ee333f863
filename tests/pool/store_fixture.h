// One store test body for every store: SQLite in a temporary file and
// PostgreSQL in a fresh database of the tests' own server. The stores run on
// an injected clock: `now` is a number the test moves.
#pragma once

#include "pool/history.h"
#include "pool/schema.h"
#include "pool/store.h"

#include <functional>
#include <gtest/gtest.h>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::pool {

inline constexpr Seconds start = 1'800'000'000;

/// Where a test's store lives, and a way around the store to its database.
class StoreBackend {
public:
    virtual ~StoreBackend() = default;
    /// open_store() on this backend's place.
    virtual std::unique_ptr<Store> open(bool create) = 0;
    /// Runs one SQL statement on the database directly; "" when it worked,
    /// else why not.
    virtual std::string exec(const std::string& statement) = 0;
    /// The first value of what a query gives, as text ("" for none).
    virtual std::string query(const std::string& statement) = 0;
    virtual Dialect dialect() const = 0;
};

/// "sqlite" or "postgresql"; nothing with `skip` (why) when the machine
/// has no such server, or with `error` when it failed to make one.
std::unique_ptr<StoreBackend> make_backend(std::string_view kind, std::string& skip,
                                           std::string& error);

/// The store suite, for each kind of store.
class PoolStore : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override;

    std::unique_ptr<Store> open(bool create = true) { return backend_->open(create); }
    std::string exec(const std::string& statement) { return backend_->exec(statement); }
    std::string query(const std::string& statement) { return backend_->query(statement); }
    Dialect dialect() const { return backend_->dialect(); }

    std::vector<Row> all(Store& store, ListQuery query = {});
    std::vector<std::string> addresses(Store& store, ListQuery query = {});
    /// Checks every due row with `verdict(row)` and writes the results.
    std::size_t check_due(Store& store, const std::function<Observation(const Row&)>& verdict,
                          const IntervalPolicy& policy = {});

    Seconds now = start;

private:
    std::unique_ptr<StoreBackend> backend_;
};

Observation usable(std::int64_t ms, std::string protocol = "http");
Observation refused();
std::vector<Key> keys(std::initializer_list<std::string_view> proxies);

} // namespace kestrova::pool
