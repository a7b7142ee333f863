/*
 * Flattens the IPv4 part of a MaxMind DB tree into sorted ranges, one /16 block at a time, on the
 * first lookup into each block. find takes the top 16 bits as the block number and binary-searches
 * that block's ranges. block builds a missing block with build_block and publishes it through a
 * compare-exchange on its atomic slot. build_block descends to the block's node, and walk recurses
 * through the low 16 bits, gathering leaves through add_leaf. Adjacent leaves with the same
 * decoded record merge into one range. Records are decoded once per data offset into records_
 * under records_mutex_, so blocks share RecordFields pointers that live as long as the table.
 */
#include "geo/ipv4_table.h"

#include <algorithm>

namespace kestrova::geo {

namespace {

// Each path ends in nullptr, the form MMDB_aget_value takes.
constexpr const char* country_path[] = {"country", "iso_code", nullptr};
constexpr const char* registered_country_path[] = {"registered_country", "iso_code", nullptr};
constexpr const char* asn_path[] = {"autonomous_system_number", nullptr};
constexpr const char* as_org_path[] = {"autonomous_system_organization", nullptr};

// One slot for each possible value of the top 16 address bits.
constexpr std::uint32_t block_count = 65536;

// An absent field, a failed lookup and a value that is not a string all read as "".
std::string text_at(MMDB_entry_s entry, const char* const* path) {
    MMDB_entry_data_s data{};
    if (MMDB_aget_value(&entry, &data, path) != MMDB_SUCCESS || !data.has_data ||
        data.type != MMDB_DATA_TYPE_UTF8_STRING)
        return {};
    return std::string(data.utf8_string, data.data_size);
}

// An absent field, a negative int32, a uint64 above 32 bits and any other type all give 0, which
// has_network treats as unknown.
std::uint32_t number_at(MMDB_entry_s entry, const char* const* path) {
    MMDB_entry_data_s data{};
    if (MMDB_aget_value(&entry, &data, path) != MMDB_SUCCESS || !data.has_data)
        return 0;
    switch (data.type) {
    case MMDB_DATA_TYPE_UINT16:
        return data.uint16;
    case MMDB_DATA_TYPE_UINT32:
        return data.uint32;
    case MMDB_DATA_TYPE_INT32:
        return data.int32 > 0 ? static_cast<std::uint32_t>(data.int32) : 0;
    case MMDB_DATA_TYPE_UINT64:
        return data.uint64 <= UINT32_MAX ? static_cast<std::uint32_t>(data.uint64) : 0;
    default:
        return 0;
    }
}

} // namespace

RecordFields read_record(MMDB_entry_s entry) {
    RecordFields fields;
    fields.country = text_at(entry, country_path);
    if (fields.country.empty())
        fields.country = text_at(entry, registered_country_path);
    fields.asn = number_at(entry, asn_path);
    fields.as_org = text_at(entry, as_org_path);
    return fields;
}

// In an IPv4 tree the address bits start at the root, so no descent is needed before them.
Ipv4Table::Ipv4Table(const MMDB_s& mmdb)
    : mmdb_(mmdb), ipv4_depth_(mmdb.metadata.ip_version == 6 ? 96 : 0),
      blocks_(std::make_unique<std::atomic<const Block*>[]>(block_count)) {}

// Slots never looked up still hold null, and deleting null does nothing.
Ipv4Table::~Ipv4Table() {
    for (std::uint32_t number = 0; number < block_count; ++number)
        delete blocks_[number].load(std::memory_order_relaxed);
}

const RecordFields* Ipv4Table::find(std::uint32_t address) const {
    const std::vector<Range>& ranges = block(address >> 16).ranges;
    const auto low = static_cast<std::uint16_t>(address & 0xffff);
    // Ranges are few (one to a few dozen): the last that starts at or before.
    auto after = std::upper_bound(ranges.begin(), ranges.end(), low,
                                  [](std::uint16_t a, const Range& r) { return a < r.start; });
    // Every built range list starts at 0, so `begin` comes back only for an empty block (a damaged
    // tree), and that gives null.
    return after == ranges.begin() ? nullptr : std::prev(after)->record;
}

const Ipv4Table::Block& Ipv4Table::block(std::uint32_t number) const {
    std::atomic<const Block*>& slot = blocks_[number];
    // The acquire load pairs with the acq_rel exchange, so a block seen here is seen whole.
    if (const Block* built = slot.load(std::memory_order_acquire))
        return *built;
    // Two threads may build the same block; the first to publish it wins.
    std::unique_ptr<Block> mine = build_block(number);
    const Block* expected = nullptr;
    // A failed exchange loads the winner into `expected`, and `mine` is freed.
    if (slot.compare_exchange_strong(expected, mine.get(), std::memory_order_acq_rel))
        return *mine.release();
    return *expected;
}

std::unique_ptr<Ipv4Table::Block> Ipv4Table::build_block(std::uint32_t number) const {
    auto block = std::make_unique<Block>();
    std::vector<Leaf> leaves;
    // Down to the block's node: 96 zero bits in an IPv6 tree, then its 16.
    std::uint64_t node = 0;
    bool walked = true;
    // The first ipv4_depth_ steps go left (zero bits); then the block number's 16 bits are taken
    // from the top. At depth ipv4_depth_ the shift is 15, which takes bit 0x8000.
    for (int depth = 0; depth < ipv4_depth_ + 16 && walked; ++depth) {
        MMDB_search_node_s read{};
        const bool right = depth >= ipv4_depth_ && (number >> (15 - (depth - ipv4_depth_)) & 1);
        // A node index above 32 bits cannot be passed to MMDB_read_node, so it is treated as a
        // failed read.
        if (node > UINT32_MAX ||
            MMDB_read_node(&mmdb_, static_cast<std::uint32_t>(node), &read) != MMDB_SUCCESS) {
            walked = false;
            break;
        }
        const std::uint8_t type = right ? read.right_record_type : read.left_record_type;
        // A leaf above the block's node covers all 65536 addresses from start 0; UINT64_MAX marks
        // that nothing is left to walk.
        if (type != MMDB_RECORD_TYPE_SEARCH_NODE) { // one leaf holds the whole block
            walked =
                add_leaf(type, right ? read.right_record_entry : read.left_record_entry, 0, leaves);
            node = UINT64_MAX;
            break;
        }
        node = right ? read.right_record : read.left_record;
    }
    if (walked && node != UINT64_MAX)
        walked = walk(node, 0, 0, leaves);
    if (!walked)
        return block; // a damaged tree: nothing known in this block
    // The lock is held only for decoding records; walking the tree needs no lock.
    std::lock_guard lock(records_mutex_);
    for (const Leaf& leaf : leaves) {
        const RecordFields* record = leaf.data ? record_at(leaf.entry) : nullptr;
        // Leaves arrive in ascending order of start. record_at gives one pointer per record and
        // empty leaves all give null, so pointer equality merges neighbours with the same record.
        if (block->ranges.empty() || block->ranges.back().record != record)
            block->ranges.push_back({leaf.start, record}); // alike neighbours make one range
    }
    return block;
}

// The subtree of a node `depth` bits below the block's; `prefix` holds
// the bits taken so far in the block's low 16.
bool Ipv4Table::walk(std::uint64_t node, std::uint32_t prefix, int depth,
                     std::vector<Leaf>& leaves) const {
    MMDB_search_node_s read{};
    if (node > UINT32_MAX ||
        MMDB_read_node(&mmdb_, static_cast<std::uint32_t>(node), &read) != MMDB_SUCCESS)
        return false;
    // The bit for the right child is at 15 - depth: 0x8000 at depth 0, 0x0001 at depth 15.
    const std::uint32_t right_prefix = prefix | (std::uint32_t{1} << (15 - depth));
    const bool left_node = read.left_record_type == MMDB_RECORD_TYPE_SEARCH_NODE;
    const bool right_node = read.right_record_type == MMDB_RECORD_TYPE_SEARCH_NODE;
    // Below the last bit there is nothing to split: a node there is damage.
    if ((left_node || right_node) && depth == 15)
        return false;
    // The left side is walked before the right so that leaves ascend; the first failure stops the
    // walk.
    return (left_node ? walk(read.left_record, prefix, depth + 1, leaves)
                      : add_leaf(read.left_record_type, read.left_record_entry, prefix, leaves)) &&
           (right_node
                ? walk(read.right_record, right_prefix, depth + 1, leaves)
                : add_leaf(read.right_record_type, read.right_record_entry, right_prefix, leaves));
}

bool Ipv4Table::add_leaf(std::uint8_t type, MMDB_entry_s entry, std::uint32_t start,
                         std::vector<Leaf>& leaves) const {
    // Any other record type fails the walk, and the whole block is then left empty.
    if (type != MMDB_RECORD_TYPE_EMPTY && type != MMDB_RECORD_TYPE_DATA)
        return false;
    leaves.push_back({static_cast<std::uint16_t>(start), type == MMDB_RECORD_TYPE_DATA, entry});
    return true;
}

const RecordFields* Ipv4Table::record_at(MMDB_entry_s entry) const {
    // Keying by data offset shares one decoded record between leaves; unique_ptr keeps each
    // pointer valid when the map rehashes.
    auto [known, added] = records_.try_emplace(entry.offset);
    if (added)
        known->second = std::make_unique<RecordFields>(read_record(entry));
    return known->second.get();
}

} // namespace kestrova::geo
