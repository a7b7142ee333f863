// The database reader: fields from the right file for IPv4 and IPv6
// addresses, and files that cannot be read refused when opened.
#include "geo/location_databases.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <maxminddb.h>
#include <thread>
#include <unistd.h>

namespace kestrova::geo {
namespace {

// Both database paths below are built from this folder, so every test in this file reads the same
// two files.
const std::string data_folder = KESTROVA_GEO_TEST_DATA;
const std::string country_file = data_folder + "/test-country.mmdb";
const std::string asn_file = data_folder + "/test-asn.mmdb";

// Reads the whole file as raw bytes through istreambuf_iterator. A file that cannot be opened
// gives an empty string rather than an error, which is why the damaged-database test checks the
// size before using the result.
std::string read_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(IpAddress, ReadsLiteralAddressesOnly) {
    struct Case {
        const char* text;
        bool parses;
        bool v6;
    };
    const Case cases[] = {
        {"127.0.0.2", true, false},
        {"[2001:db8::1]", true, true},
        {"2001:db8::1", true, true},
        {"::ffff:127.0.0.2", true, false},
        {"proxy.example", false, false},
        {"127.0.0", false, false},
        {"127.0.0.2 ", false, false},
        {"", false, false},
        {"[]", false, false},
        {"[127.0.0.2", false, false},
    };
    for (const Case& c : cases) {
        std::optional<IpAddress> address = parse_ip_address(c.text);
        // Streaming c.text into the failure message names the failing case, since every case in
        // the loop reports from the same line.
        EXPECT_EQ(address.has_value(), c.parses) << c.text;
        if (address) {
            EXPECT_EQ(address->v6, c.v6) << c.text;
        }
    }
    // The mapped form is the same address as the plain one, not another.
    EXPECT_EQ(parse_ip_address("::ffff:127.0.0.2"), parse_ip_address("127.0.0.2"));
    EXPECT_NE(parse_ip_address("127.0.0.2"), parse_ip_address("127.0.0.3"));
    // These two share their low 32 bits, so this checks that the address family is part of
    // equality, not only the bits.
    EXPECT_NE(parse_ip_address("::1"), parse_ip_address("0.0.0.1"));
}

struct Expected {
    const char* address;
    Location location;
};

// Compares the three fields one by one so a failure shows which field differs. The parsed address
// is dereferenced unchecked, so every case here must hold a literal that parse_ip_address accepts.
void expect_locations(const LocationDatabases& databases, std::span<const Expected> cases) {
    for (const Expected& c : cases) {
        Location found = databases.look_up(*parse_ip_address(c.address));
        EXPECT_EQ(found.country, c.location.country) << c.address;
        EXPECT_EQ(found.asn, c.location.asn) << c.address;
        EXPECT_EQ(found.as_org, c.location.as_org) << c.address;
    }
}

// The country file (an IPv6 tree) and the ASN file (an IPv4 tree) read as
// one, in either order.
TEST(LocationDatabases, TakesEachFieldFromTheFileThatHasIt) {
    const Expected cases[] = {
        {"127.0.0.1", {"XA", 64500, "Test Loopback"}},
        {"127.0.0.2", {"ZZ", 64501, "Test Net A"}},
        {"::ffff:127.0.0.2", {"ZZ", 64501, "Test Net A"}},
        {"127.0.0.3", {"XB", 64502, "T\xc3\xa9st Net \"B\""}},
        {"127.0.0.4", {"XC", 64500, "Test Loopback"}}, // the registered country
        {"127.200.1.1", {"XA", 64500, "Test Loopback"}},
        {"::1", {"XD", 0, ""}}, // no IPv6 in the ASN file: no error either
        {"2001:db8::5", {"XE", 0, ""}},
        {"192.0.2.1", {"", 0, ""}},
        {"2001:db9::1", {"", 0, ""}},
    };
    // Opening the files in both orders checks that each field comes from the file that holds it,
    // whatever its position in the list.
    for (const std::vector<std::string>& files :
         {std::vector{country_file, asn_file}, std::vector{asn_file, country_file}}) {
        std::string error;
        auto databases = LocationDatabases::open(files, error);
        ASSERT_TRUE(databases) << error;
        // Success must also leave no message behind in error.
        EXPECT_EQ(error, "");
        expect_locations(*databases, cases);
    }
}

TEST(LocationDatabases, OneFileGivesOnlyWhatItHolds) {
    std::string error;
    // The same error string serves both opens; it is read only as the failure message of the
    // ASSERTs.
    auto countries = LocationDatabases::open(std::vector{country_file}, error);
    ASSERT_TRUE(countries) << error;
    // With only the country file, the ASN fields keep their defaults: 0 and "".
    const Expected country_cases[] = {{"127.0.0.2", {"ZZ", 0, ""}}};
    expect_locations(*countries, country_cases);
    auto networks = LocationDatabases::open(std::vector{asn_file}, error);
    ASSERT_TRUE(networks) << error;
    // With only the ASN file, an IPv6 address finds nothing in its IPv4 tree and gives defaults
    // rather than failing.
    const Expected network_cases[] = {{"127.0.0.2", {"", 64501, "Test Net A"}},
                                      {"::1", {"", 0, ""}}};
    expect_locations(*networks, network_cases);
}

/// What libmaxminddb itself finds for `address` in `path`, walking the tree.
Location direct_look_up(const std::string& path, const std::string& address) {
    // Opens the file afresh with libmaxminddb in MMDB_MODE_MMAP, so the reference answer comes
    // from the library's own tree walk and not from anything LocationDatabases built.
    MMDB_s mmdb{};
    EXPECT_EQ(MMDB_open(path.c_str(), MMDB_MODE_MMAP, &mmdb), MMDB_SUCCESS);
    // gai_error reports an address string that could not be parsed, and status reports a database
    // error. Both must be clear and found_entry set before any value is read.
    int gai_error = 0, status = 0;
    MMDB_lookup_result_s found = MMDB_lookup_string(&mmdb, address.c_str(), &gai_error, &status);
    Location location;
    if (gai_error == 0 && status == MMDB_SUCCESS && found.found_entry) {
        MMDB_entry_data_s data{};
        if (MMDB_get_value(&found.entry, &data, "country", "iso_code", nullptr) == MMDB_SUCCESS ||
            MMDB_get_value(&found.entry, &data, "registered_country", "iso_code", nullptr) ==
                MMDB_SUCCESS)
            location.country.assign(data.utf8_string, data.data_size);
        // When the key is absent, asn keeps its default of 0, which matches what look_up gives for
        // a missing number.
        if (MMDB_get_value(&found.entry, &data, "autonomous_system_number", nullptr) ==
            MMDB_SUCCESS)
            location.asn = data.uint32;
        if (MMDB_get_value(&found.entry, &data, "autonomous_system_organization", nullptr) ==
            MMDB_SUCCESS)
            location.as_org.assign(data.utf8_string, data.data_size);
    }
    // Closed on every call. The file is reopened for each of the 262 addresses checked per file.
    MMDB_close(&mmdb);
    return location;
}

// IPv4 addresses are found in a table flattened from the tree when the file
// is opened: it must say what the tree says, at every edge of every range.
TEST(LocationDatabases, TheFlatIpv4TableAgreesWithTheTree) {
    // Each file is opened alone, so the flat table built for it is compared with that file's own
    // tree and no other.
    for (const std::string& file : {country_file, asn_file}) {
        std::string error;
        auto databases = LocationDatabases::open(std::vector{file}, error);
        ASSERT_TRUE(databases) << error;
        std::vector<std::string> addresses = {"0.0.0.0", "126.255.255.255", "128.0.0.0",
                                              "255.255.255.255"};
        for (int last = 0; last < 256; ++last)
            addresses.push_back("127.0.0." + std::to_string(last));
        addresses.push_back("127.0.1.0");
        addresses.push_back("127.255.255.255");
        for (const std::string& address : addresses) {
            Location expected = direct_look_up(file, address);
            Location found = databases->look_up(*parse_ip_address(address));
            EXPECT_EQ(found.country, expected.country) << file << " " << address;
            EXPECT_EQ(found.asn, expected.asn) << file << " " << address;
            EXPECT_EQ(found.as_org, expected.as_org) << file << " " << address;
        }
    }
}

// Blocks are built by whichever lookup meets them first: threads that meet
// the same fresh blocks at once all get the same answers.
TEST(LocationDatabases, ThreadsMeetingAFreshBlockAgree) {
    // `reference` is queried only after the threads have finished. `fresh` gets no lookup before
    // the four threads hit it together, so its blocks are first built while the threads contend
    // for them.
    std::string error;
    const std::vector<std::string> files = {country_file, asn_file};
    auto reference = LocationDatabases::open(files, error);
    auto fresh = LocationDatabases::open(files, error);
    ASSERT_TRUE(reference && fresh) << error;
    std::vector<IpAddress> addresses;
    for (int third = 0; third < 4; ++third)
        for (int last = 0; last < 256; ++last)
            addresses.push_back(
                *parse_ip_address("127.0." + std::to_string(third) + "." + std::to_string(last)));
    // One result vector per thread, each written only by its own thread, so the push_backs need no
    // lock. They are read only after join.
    std::vector<std::vector<Location>> seen(4);
    std::vector<std::thread> threads;
    for (auto& mine : seen)
        threads.emplace_back([&fresh, &addresses, &mine] {
            for (const IpAddress& address : addresses)
                mine.push_back(fresh->look_up(address));
        });
    for (std::thread& thread : threads)
        thread.join();
    for (const auto& mine : seen)
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            // Each thread's i-th answer must equal the answer a database queried from one thread
            // gives. The organisation is not compared here.
            const Location expected = reference->look_up(addresses[i]);
            EXPECT_EQ(mine[i].country, expected.country) << i;
            EXPECT_EQ(mine[i].asn, expected.asn) << i;
        }
}

class DamagedDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the folder name keeps test processes running at once from sharing a
        // folder. TearDown removes the folder with everything in it.
        folder_ = std::filesystem::temp_directory_path() /
                  ("kestrova-geo-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string write(const std::string& name, const std::string& bytes) {
        const std::string path = (folder_ / name).string();
        // The temporary ofstream is destroyed at the end of this statement, flushing and closing
        // the file before its path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    /// The error of opening the good country file and `path`, in that
    /// order, so a bad second file is not hidden by a good first one.
    static std::string open_error(const std::string& path) {
        std::string error;
        // The good file comes first, so the failure must come from the second file. A damaged file
        // makes the whole open fail rather than being skipped.
        auto databases = LocationDatabases::open(std::vector{country_file, path}, error);
        EXPECT_FALSE(databases) << path;
        return error;
    }
    std::filesystem::path folder_;
};

TEST_F(DamagedDatabase, IsRefusedWithTheFileNamedAndWhy) {
    const std::string asn = read_bytes(asn_file);
    // More than 200 bytes keeps the half and short-by-one copies non-trivial and the 96-byte
    // overwrite inside the file.
    ASSERT_GT(asn.size(), 200u);
    std::string tree_overwritten = asn;
    // The search tree starts at the beginning of the file and the metadata sits at its end. The
    // file therefore still opens as a database, but its nodes are wrong, which calls for the
    // separate ": corrupt (" message.
    std::fill_n(tree_overwritten.begin(), 96, '\xff'); // nodes pointing past the tree
    struct Case {
        std::string path;
        std::string problem;
    };
    // The cases are a missing path, a directory, an empty file, a file cut in half, a file short
    // by one byte, plain text, and a damaged tree. Problems ending in "(" or ": " are followed by
    // detail that is not fixed here.
    const Case cases[] = {
        {(folder_ / "missing.mmdb").string(), ": cannot read it: "},
        {folder_.string(), ": not a file"},
        {write("empty.mmdb", ""), ": not a MaxMind DB file, or truncated or corrupt ("},
        {write("half.mmdb", asn.substr(0, asn.size() / 2)),
         ": not a MaxMind DB file, or truncated or corrupt ("},
        {write("short-by-one.mmdb", asn.substr(0, asn.size() - 1)),
         ": not a MaxMind DB file, or truncated or corrupt ("},
        {write("text.mmdb", "127.0.0.2 ZZ\n"),
         ": not a MaxMind DB file, or truncated or corrupt ("},
        {write("tree.mmdb", tree_overwritten), ": corrupt ("},
    };
    for (const Case& c : cases) {
        const std::string error = open_error(c.path);
        // starts_with lets the detail after the fixed prefix vary, while still requiring the
        // message to open with the file's path.
        EXPECT_TRUE(error.starts_with(c.path + c.problem)) << error;
    }
}

} // namespace
} // namespace kestrova::geo
