#include "geo/location_databases.h"

#include <cerrno>
#include <cstring>
#include <maxminddb.h>
#include <netinet/in.h>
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
    bool opened = false;
};

namespace {

using File = LocationDatabases::File;

/// The address as libmaxminddb takes it. An IPv4 address is looked up as
/// such, which also finds it in an IPv6 database.
struct SocketAddress {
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

constexpr const char* country_path[] = {"country", "iso_code", nullptr};
constexpr const char* registered_country_path[] = {"registered_country", "iso_code", nullptr};
constexpr const char* asn_path[] = {"autonomous_system_number", nullptr};
constexpr const char* as_org_path[] = {"autonomous_system_organization", nullptr};

void read_country(const MMDB_entry_s& entry, Location& location) {
    location.country = text_at(entry, country_path);
    if (location.country.empty())
        location.country = text_at(entry, registered_country_path);
}

void read_network(const MMDB_entry_s& entry, Location& location) {
    location.asn = number_at(entry, asn_path);
    location.as_org = text_at(entry, as_org_path);
}

/// What libmaxminddb's status says of a file that would not open.
std::string open_problem(int status, int saved_errno) {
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
    auto check = [&mmdb](const IpAddress& address) {
        int status = MMDB_SUCCESS;
        MMDB_lookup_result_s found =
            MMDB_lookup_sockaddr(&mmdb, SocketAddress(address).get(), &status);
        if (status == MMDB_IPV6_LOOKUP_IN_IPV4_DATABASE_ERROR)
            return MMDB_SUCCESS;
        if (status != MMDB_SUCCESS || !found.found_entry)
            return status;
        MMDB_entry_data_list_s* list = nullptr;
        status = MMDB_get_entry_data_list(&found.entry, &list);
        MMDB_free_entry_data_list(list);
        return status;
    };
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
    errno = 0;
    int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &file->mmdb);
    if (status != MMDB_SUCCESS) {
        error = path + ": " + open_problem(status, errno);
        return nullptr;
    }
    file->opened = true;
    if (status = sample_status(file->mmdb); status != MMDB_SUCCESS) {
        error = path + ": corrupt (" + MMDB_strerror(status) + ")";
        return nullptr;
    }
    return file;
}

} // namespace

std::unique_ptr<LocationDatabases> LocationDatabases::open(std::span<const std::string> paths,
                                                           std::string& error) {
    std::vector<std::unique_ptr<File>> files;
    for (const std::string& path : paths) {
        std::unique_ptr<File> file = open_file(path, error);
        if (!file)
            return nullptr;
        files.push_back(std::move(file));
    }
    return std::unique_ptr<LocationDatabases>(new LocationDatabases(std::move(files)));
}

LocationDatabases::LocationDatabases(std::vector<std::unique_ptr<File>> files)
    : files_(std::move(files)) {}

LocationDatabases::~LocationDatabases() = default;

Location LocationDatabases::look_up(const IpAddress& address) const {
    const SocketAddress socket_address(address);
    Location location;
    bool network_known = false;
    for (const auto& file : files_) {
        if (!location.country.empty() && network_known)
            break;
        int status = MMDB_SUCCESS;
        MMDB_lookup_result_s found =
            MMDB_lookup_sockaddr(&file->mmdb, socket_address.get(), &status);
        if (status != MMDB_SUCCESS || !found.found_entry)
            continue;
        if (location.country.empty())
            read_country(found.entry, location);
        if (!network_known) {
            read_network(found.entry, location);
            network_known = location.asn != 0 || !location.as_org.empty();
        }
    }
    return location;
}

} // namespace kestrova::geo
