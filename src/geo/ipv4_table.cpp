#include "geo/ipv4_table.h"

#include <algorithm>

namespace kestrova::geo {

namespace {

constexpr const char* country_path[] = {"country", "iso_code", nullptr};
constexpr const char* registered_country_path[] = {"registered_country", "iso_code", nullptr};
constexpr const char* asn_path[] = {"autonomous_system_number", nullptr};
constexpr const char* as_org_path[] = {"autonomous_system_organization", nullptr};

std::string text_at(MMDB_entry_s entry, const char* const* path) {
    MMDB_entry_data_s data{};
    if (MMDB_aget_value(&entry, &data, path) != MMDB_SUCCESS || !data.has_data ||
        data.type != MMDB_DATA_TYPE_UTF8_STRING)
        return {};
    return std::string(data.utf8_string, data.data_size);
}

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

/// IPv4 addresses sit under ::/96 of an IPv6 tree.
constexpr int ipv4_depth_in_ipv6_tree = 96;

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

int Ipv4Table::build(const MMDB_s& mmdb) {
    // A tree of n nodes has n + 1 leaves.
    leaves_left_ = std::uint64_t{mmdb.metadata.node_count} + 1;
    std::uint64_t node = 0;
    if (mmdb.metadata.ip_version == 6) {
        for (int depth = 0; depth < ipv4_depth_in_ipv6_tree; ++depth) {
            MMDB_search_node_s read{};
            if (int status = MMDB_read_node(&mmdb, static_cast<std::uint32_t>(node), &read);
                status != MMDB_SUCCESS)
                return status;
            if (read.left_record_type != MMDB_RECORD_TYPE_SEARCH_NODE) {
                // One leaf holds the whole IPv4 space.
                int status = add_leaf(read.left_record_type, read.left_record_entry, 0);
                index_blocks();
                return status;
            }
            node = read.left_record;
        }
    }
    int status = walk(mmdb, node, 0, 0);
    index_blocks();
    record_of_offset_ = {};
    return status;
}

int Ipv4Table::walk(const MMDB_s& mmdb, std::uint64_t node, std::uint32_t prefix, int depth) {
    MMDB_search_node_s read{};
    if (node > UINT32_MAX)
        return MMDB_CORRUPT_SEARCH_TREE_ERROR;
    if (int status = MMDB_read_node(&mmdb, static_cast<std::uint32_t>(node), &read);
        status != MMDB_SUCCESS)
        return status;
    const std::uint32_t right_start = prefix | (std::uint32_t{1} << (31 - depth));
    const struct {
        std::uint8_t type;
        std::uint64_t record;
        MMDB_entry_s entry;
        std::uint32_t start;
    } sides[] = {{read.left_record_type, read.left_record, read.left_record_entry, prefix},
                 {read.right_record_type, read.right_record, read.right_record_entry, right_start}};
    for (const auto& side : sides) {
        int status = MMDB_SUCCESS;
        if (side.type == MMDB_RECORD_TYPE_SEARCH_NODE)
            status = depth == 31 ? MMDB_CORRUPT_SEARCH_TREE_ERROR
                                 : walk(mmdb, side.record, side.start, depth + 1);
        else
            status = add_leaf(side.type, side.entry, side.start);
        if (status != MMDB_SUCCESS)
            return status;
    }
    return MMDB_SUCCESS;
}

int Ipv4Table::add_leaf(std::uint8_t type, MMDB_entry_s entry, std::uint32_t start) {
    if (leaves_left_ == 0 || (type != MMDB_RECORD_TYPE_EMPTY && type != MMDB_RECORD_TYPE_DATA))
        return MMDB_CORRUPT_SEARCH_TREE_ERROR;
    --leaves_left_;
    std::uint32_t record = no_record;
    if (type == MMDB_RECORD_TYPE_DATA) {
        auto [known, added] =
            record_of_offset_.try_emplace(entry.offset, static_cast<std::uint32_t>(fields_.size()));
        if (added)
            fields_.push_back(read_record(entry));
        record = known->second;
    }
    if (records_.empty() || records_.back() != record) { // neighbours alike make one range
        starts_.push_back(start);
        records_.push_back(record);
    }
    return MMDB_SUCCESS;
}

void Ipv4Table::index_blocks() {
    if (starts_.empty()) { // a damaged tree stopped the walk before any leaf
        starts_.push_back(0);
        records_.push_back(no_record);
    }
    first_range_of_block_.assign(65537, 0);
    std::size_t range = 0;
    for (std::uint32_t block = 0; block < 65536; ++block) {
        while (range + 1 < starts_.size() && starts_[range + 1] <= block << 16)
            ++range;
        first_range_of_block_[block] = static_cast<std::uint32_t>(range);
    }
    first_range_of_block_[65536] = static_cast<std::uint32_t>(starts_.size() - 1);
}

const RecordFields* Ipv4Table::find(std::uint32_t address) const {
    const std::uint32_t block = address >> 16;
    const auto begin = starts_.begin() + first_range_of_block_[block];
    const auto end = starts_.begin() + first_range_of_block_[block + 1] + 1;
    const auto range = std::upper_bound(begin, end, address) - 1;
    const std::uint32_t record = records_[static_cast<std::size_t>(range - starts_.begin())];
    return record == no_record ? nullptr : &fields_[record];
}

} // namespace kestrova::geo
