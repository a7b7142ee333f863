/*
 * Opens each path as a memory-mapped MaxMind DB, after checking that it is a nonempty regular file
 * and sampling lookups to bring out damage early. It then gives each file its own Ipv4Table.
 * look_up tries the files in the given order: IPv4 addresses go through each file's table, and
 * IPv6 addresses through libmaxminddb's own lookup. The first file with a country supplies it, and
 * the first with an ASN or organisation supplies both. Once both are known, the remaining files
 * are skipped.
 */
#include "geo/location_databases.h"

#include "geo/ipv4_table.h"

#include <cerrno>
#include <cstring>
#include <maxminddb.h>
#include <netinet/in.h>
#include <optional>
#include <sys/stat.h>

namespace kestrova::geo {

struct LocationDatabases::File {
    explicit File(std::string path) : path(std::move(path)) {}
    ~File() {
        if (opened)
            MMDB_close(&mmdb);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    std::string path;
    MMDB_s mmdb{};
    // This flag guards MMDB_close, so a File whose open failed is not closed.
    bool opened = false;
    std::unique_ptr<Ipv4Table> ipv4; ///< once opened
};

namespace {

using File = LocationDatabases::File;

/// The address as libmaxminddb takes it. An IPv4 address is looked up as
/// such, which also finds it in an IPv6 database.
struct SocketAddress {
    // Only one member gets a family; an IPv4 address leaves v6's family at 0, which get() reads as
    // IPv4.
    explicit SocketAddress(const IpAddress& address) {
        if (address.v6) {
            v6.sin6_family = AF_INET6;
            std::memcpy(&v6.sin6_addr, address.bytes.data(), 16);
        } else {
            v4.sin_family = AF_INET;
            std::memcpy(&v4.sin_addr, address.bytes.data(), 4);
        }
    }
    const sockaddr* get() const {
        return v6.sin6_family == AF_INET6 ? reinterpret_cast<const sockaddr*>(&v6)
                                          : reinterpret_cast<const sockaddr*>(&v4);
    }
    sockaddr_in v4{};
    sockaddr_in6 v6{};
};

/// What libmaxminddb's status says of a file that would not open.
std::string open_problem(int status, int saved_errno) {
    // saved_errno is taken right after MMDB_open and is used only for the two read errors.
    switch (status) {
    case MMDB_FILE_OPEN_ERROR:
    case MMDB_IO_ERROR:
        return std::string("cannot read it: ") + std::strerror(saved_errno);
    case MMDB_OUT_OF_MEMORY_ERROR:
        return "cannot map it into memory";
    default:
        return std::string("not a MaxMind DB file, or truncated or corrupt (") +
               MMDB_strerror(status) + ")";
    }
}

/// Looks up addresses spread over the IPv4 space and a few IPv6 ones and
/// decodes their whole records: a damaged tree or data section shows here,
/// before a run, not as unknown fields halfway through. About a millisecond.
int sample_status(const MMDB_s& mmdb) {
    // Every file gets the IPv6 samples, so an IPv6 lookup in an IPv4 database counts as a pass.
    auto check = [&mmdb](const IpAddress& address) {
        int status = MMDB_SUCCESS;
        MMDB_lookup_result_s found =
            MMDB_lookup_sockaddr(&mmdb, SocketAddress(address).get(), &status);
        if (status == MMDB_IPV6_LOOKUP_IN_IPV4_DATABASE_ERROR)
            return MMDB_SUCCESS;
        if (status != MMDB_SUCCESS || !found.found_entry)
            return status;
        MMDB_entry_data_list_s* list = nullptr;
        // Decoding the whole entry reaches damage in the data section, not just in the tree; the
        // list is freed whatever the status.
        status = MMDB_get_entry_data_list(&found.entry, &list);
        MMDB_free_entry_data_list(list);
        return status;
    };
    // One address in each /8, first.1.2.3, so the sample spreads over the whole IPv4 tree.
    for (int first = 0; first < 256; ++first) {
        IpAddress address;
        address.bytes = {static_cast<std::uint8_t>(first), 1, 2, 3};
        if (int status = check(address); status != MMDB_SUCCESS)
            return status;
    }
    for (const char* text : {"::1", "2001:db8::1", "2a00:1450::1", "fe80::1"})
        if (int status = check(*parse_ip_address(text)); status != MMDB_SUCCESS)
            return status;
    return MMDB_SUCCESS;
}

std::unique_ptr<File> open_file(const std::string& path, std::string& error) {
    auto file = std::make_unique<File>(path);
    struct stat info {};
    // Checking with stat first gives plainer messages for a missing path, a directory or an empty
    // file.
    if (::stat(path.c_str(), &info) != 0) {
        error = path + ": cannot read it: " + std::strerror(errno);
        return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {
        error = path + ": not a file";
        return nullptr;
    }
    if (info.st_size == 0) { // which libmaxminddb would call an I/O error
        error = path + ": not a MaxMind DB file, or truncated or corrupt (the file is empty)";
        return nullptr;
    }
    // errno is cleared so that a value left over from earlier calls is not reported.
    errno = 0;
    int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &file->mmdb);
    if (status != MMDB_SUCCESS) {
        error = path + ": " + open_problem(status, errno);
        return nullptr;
    }
    // Set before sampling so that a file failing the sample is still closed when it is destroyed.
    file->opened = true;
    if (status = sample_status(file->mmdb); status != MMDB_SUCCESS) {
        error = path + ": corrupt (" + MMDB_strerror(status) + ")";
        return nullptr;
    }
    // The table is built only after the sample passes.
    file->ipv4 = std::make_unique<Ipv4Table>(file->mmdb);
    return file;
}

} // namespace

std::unique_ptr<LocationDatabases> LocationDatabases::open(std::span<const std::string> paths,
                                                           std::string& error) {
    // The first path that fails stops the whole open; `error` names it, and the files opened so
    // far are closed.
    std::vector<std::unique_ptr<File>> files;
    for (const std::string& path : paths) {
        std::unique_ptr<File> file = open_file(path, error);
        if (!file)
            return nullptr;
        files.push_back(std::move(file));
    }
    // The constructor is private, so make_unique cannot reach it.
    return std::unique_ptr<LocationDatabases>(new LocationDatabases(std::move(files)));
}

LocationDatabases::LocationDatabases(std::vector<std::unique_ptr<File>> files)
    : files_(std::move(files)) {}

LocationDatabases::~LocationDatabases() = default;

namespace {

/// The record `file` has for an IPv6 address, decoded; none when it has none.
std::optional<RecordFields> ipv6_record(const File& file, const IpAddress& address) {
    int status = MMDB_SUCCESS;
    MMDB_lookup_result_s found =
        MMDB_lookup_sockaddr(&file.mmdb, SocketAddress(address).get(), &status);
    if (status != MMDB_SUCCESS || !found.found_entry)
        return std::nullopt;
    return read_record(found.entry);
}

} // namespace

Location LocationDatabases::look_up(const IpAddress& address) const {
    // Only the first four bytes are read, so this value is used only when the address is IPv4.
    const std::uint32_t ipv4 = std::uint32_t{address.bytes[0]} << 24 |
                               std::uint32_t{address.bytes[1]} << 16 |
                               std::uint32_t{address.bytes[2]} << 8 | address.bytes[3];
    Location location;
    bool network_known = false;
    for (const auto& file : files_) {
        // Once both country and network are known, later files cannot change the result.
        if (!location.country.empty() && network_known)
            break;
        std::optional<RecordFields> v6_fields;
        const RecordFields* fields = nullptr;
        if (!address.v6) {
            // The pointer points into the table and stays valid as long as the table does.
            fields = file->ipv4->find(ipv4);
        } else if ((v6_fields = ipv6_record(*file, address))) {
            fields = &*v6_fields;
        }
        if (!fields)
            continue;
        // This file's country may also be empty; then the next file is tried.
        if (location.country.empty())
            location.country = fields->country;
        // Number and organisation come from the same file, even when one of them is 0 or empty
        // there.
        if (!network_known && fields->has_network()) {
            location.asn = fields->asn;
            location.as_org = fields->as_org;
            network_known = true;
        }
    }
    return location;
}

} // namespace kestrova::geo
