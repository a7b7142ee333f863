// Where an address is: its country and autonomous system, read from MaxMind
// DB files (the GeoLite2 and DB-IP Lite country, city and ASN databases all
// share that format).
#pragma once

#include "geo/ip_address.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kestrova::geo {

struct Location {
    std::string country;   ///< ISO 3166 code ("DE"), "" unknown
    std::uint32_t asn = 0; ///< autonomous system number, 0 unknown
    std::string as_org;    ///< the organisation owning it (UTF-8), "" unknown
};

/// Several database files read as one: a country database and an ASN
/// database, say. The country comes from the first file, in the order
/// given, that has one for the address (`country`, else
/// `registered_country`), the network (number and organisation) likewise.
/// Files are memory-mapped and read only; each file's IPv4 part is also
/// flattened into a table, a /16 block at a time as lookups reach it
/// (ipv4_table.h). Lookups are thread-safe and cost well under a
/// microsecond once their block is built.
class LocationDatabases {
public:
    /// Opens every file and reads a sample of its records; nothing, with
    /// `error` naming the file and what is wrong with it, when one is
    /// missing, unreadable, truncated or corrupt.
    static std::unique_ptr<LocationDatabases> open(std::span<const std::string> paths,
                                                   std::string& error);
    ~LocationDatabases();
    LocationDatabases(const LocationDatabases&) = delete;
    LocationDatabases& operator=(const LocationDatabases&) = delete;

    Location look_up(const IpAddress& address) const;

    struct File;

private:
    explicit LocationDatabases(std::vector<std::unique_ptr<File>> files);
    std::vector<std::unique_ptr<File>> files_;
};

} // namespace kestrova::geo
