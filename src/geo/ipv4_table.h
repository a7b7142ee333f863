// The IPv4 part of one MaxMind DB file, flattened a /16 block at a time as
// lookups reach it. Walking libmaxminddb's search tree costs a memory access
// per bit of the address, about 20 for a real database and mostly cache
// misses, so two files gave only half a million lookups a second. Here the
// first lookup in a block walks the tree once for the whole block and keeps
// its ranges; later ones take a pointer and search a few ranges. Building
// only what is looked up keeps opening a file instant (a whole table took
// 0.1 s a file at start, more than a check of thousands of proxies spends on
// lookups) and memory in proportion to the blocks used.
// Included by geo's own sources only (it names libmaxminddb's types).
#pragma once

#include <atomic>
#include <cstdint>
#include <maxminddb.h>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrova::geo {

/// What a record says of its network.
struct RecordFields {
    std::string country;   ///< `country.iso_code`, else `registered_country.iso_code`
    std::uint32_t asn = 0; ///< `autonomous_system_number`
    std::string as_org;    ///< `autonomous_system_organization`
    bool has_network() const { return asn != 0 || !as_org.empty(); }
};

/// Decodes the fields from a record; absent ones stay empty.
RecordFields read_record(MMDB_entry_s entry);

/// Thread-safe: blocks are published once, whole, through atomic pointers;
/// records are decoded once under a lock and never change after.
class Ipv4Table {
public:
    /// `mmdb` must outlive the table and stay open.
    explicit Ipv4Table(const MMDB_s& mmdb);
    ~Ipv4Table();
    Ipv4Table(const Ipv4Table&) = delete;
    Ipv4Table& operator=(const Ipv4Table&) = delete;

    /// The fields of the record holding `address` (host byte order); null
    /// when the file has none for it (or that part of the tree is damaged).
    const RecordFields* find(std::uint32_t address) const;

private:
    /// Addresses of one /16 from `start` (its low 16 bits) on, up to the next.
    struct Range {
        std::uint16_t start = 0;
        const RecordFields* record = nullptr; ///< null: no record
    };
    struct Block {
        std::vector<Range> ranges; ///< ascending, the first from 0
    };
    /// A leaf of the tree met while walking a block.
    struct Leaf {
        std::uint16_t start;
        bool data; ///< else empty
        MMDB_entry_s entry;
    };

    const Block& block(std::uint32_t number) const;
    std::unique_ptr<Block> build_block(std::uint32_t number) const;
    bool walk(std::uint64_t node, std::uint32_t prefix, int depth, std::vector<Leaf>& leaves) const;
    bool add_leaf(std::uint8_t type, MMDB_entry_s entry, std::uint32_t start,
                  std::vector<Leaf>& leaves) const;
    const RecordFields* record_at(MMDB_entry_s entry) const; ///< with records_mutex_ held

    const MMDB_s& mmdb_;
    int ipv4_depth_ = 0; ///< 96 in an IPv6 tree: IPv4 lies under ::/96
    std::unique_ptr<std::atomic<const Block*>[]> blocks_; ///< 65536, null until looked up
    mutable std::mutex records_mutex_;
    mutable std::unordered_map<std::uint32_t, std::unique_ptr<RecordFields>> records_;
};

} // namespace kestrova::geo
