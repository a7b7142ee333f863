// The IPv4 part of one MaxMind DB file, flattened when it is opened: walking
// libmaxminddb's search tree costs a memory access per bit of the address,
// about 20 for a real database, most of them cache misses, so two files gave
// only half a million lookups a second. The table finds an address with one
// index per /16 and a short binary search, and decodes each record once.
// Included by geo's own sources only (it names libmaxminddb's types).
#pragma once

#include <cstdint>
#include <maxminddb.h>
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

class Ipv4Table {
public:
    /// Walks the file's IPv4 tree and decodes every record it reaches; an
    /// MMDB_* status, not MMDB_SUCCESS when the tree is damaged.
    int build(const MMDB_s& mmdb);
    /// The fields of the record holding `address` (host byte order); null
    /// when the file has none for it.
    const RecordFields* find(std::uint32_t address) const;

private:
    static constexpr std::uint32_t no_record = UINT32_MAX;
    int walk(const MMDB_s& mmdb, std::uint64_t node, std::uint32_t prefix, int depth);
    int add_leaf(std::uint8_t type, MMDB_entry_s entry, std::uint32_t start);
    void index_blocks();

    std::vector<std::uint32_t> starts_;  ///< where each range begins, ascending from 0
    std::vector<std::uint32_t> records_; ///< each range's index in fields_, or no_record
    std::vector<std::uint32_t> first_range_of_block_; ///< per /16, and one past the last
    std::vector<RecordFields> fields_;
    std::unordered_map<std::uint32_t, std::uint32_t> record_of_offset_; ///< while building
    std::uint64_t leaves_left_ = 0; ///< a damaged tree cannot make the walk endless
};

} // namespace kestrova::geo
