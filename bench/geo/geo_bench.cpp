// geo_bench: lookups per second on one core through LocationDatabases, the
// way kestrova-cli check --geoip looks up each result (every field, both
// files), over addresses drawn at random from the whole IPv4 space and from
// the IPv6 blocks the benchmark databases hold. Each round looks up every
// address once; the best and the median round are printed.
//   geo_bench --country FILE --asn FILE [--lookups N] [--rounds R]
#include "../support/machine.h"
#include "../verify/seeded_random.h"
#include "geo/location_databases.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <time.h>
#include <vector>

using namespace kestrova;

namespace {

struct Options {
    std::string country_file;
    std::string asn_file;
    std::size_t lookups = 2'000'000;
    int rounds = 5;
};

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--country")
            options.country_file = value;
        else if (name == "--asn")
            options.asn_file = value;
        else if (name == "--lookups")
            options.lookups = std::strtoul(value.c_str(), nullptr, 10);
        else if (name == "--rounds")
            options.rounds = std::atoi(value.c_str());
        else
            return false;
    }
    return argc % 2 == 1 && !options.country_file.empty() && !options.asn_file.empty() &&
           options.lookups > 0 && options.rounds > 0;
}

std::vector<geo::IpAddress> ipv4_addresses(std::size_t count) {
    bench::SeededRandom random(7);
    std::vector<geo::IpAddress> addresses(count);
    for (geo::IpAddress& address : addresses) {
        const auto word = static_cast<std::uint32_t>(random.next());
        for (int i = 0; i < 4; ++i)
            address.bytes[i] = static_cast<std::uint8_t>(word >> (24 - 8 * i));
    }
    return addresses;
}

/// Inside 2000::/20, where the benchmark databases put their IPv6 blocks.
std::vector<geo::IpAddress> ipv6_addresses(std::size_t count) {
    bench::SeededRandom random(8);
    std::vector<geo::IpAddress> addresses(count);
    for (geo::IpAddress& address : addresses) {
        address.v6 = true;
        const std::uint64_t bits = random.next();
        const auto block = static_cast<std::uint16_t>(random.between(0, 49'999));
        address.bytes = {0x20, 0x00, static_cast<std::uint8_t>(block >> 8),
                         static_cast<std::uint8_t>(block)};
        for (int i = 4; i < 16; ++i)
            address.bytes[i] = static_cast<std::uint8_t>(bits >> (8 * (i % 8)));
    }
    return addresses;
}

/// This thread's processor time in seconds: on a shared machine, the time
/// the lookups really had a core.
double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Round {
    double per_wall_second = 0;
    double per_cpu_second = 0;
    std::size_t found = 0; ///< lookups that gave a country and a network
};

Round one_round(const geo::LocationDatabases& databases,
                const std::vector<geo::IpAddress>& addresses) {
    Round round;
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    for (const geo::IpAddress& address : addresses) {
        geo::Location location = databases.look_up(address);
        round.found += !location.country.empty() && location.asn != 0 ? 1 : 0;
    }
    const double cpu = thread_cpu_seconds() - cpu_start;
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    const auto count = static_cast<double>(addresses.size());
    round.per_wall_second = count / wall.count();
    round.per_cpu_second = count / cpu;
    return round;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void measure(const char* what, const geo::LocationDatabases& databases,
             const std::vector<geo::IpAddress>& addresses, int rounds) {
    // The first round also maps the files in and builds the IPv4 blocks
    // as it meets them: what a check pays once.
    const Round first = one_round(databases, addresses);
    std::printf("%-18s first round: %9.0f lookups per second of processor time\n", what,
                first.per_cpu_second);
    std::vector<double> wall, cpu;
    std::size_t found = 0;
    for (int i = 0; i < rounds; ++i) {
        Round round = one_round(databases, addresses);
        wall.push_back(round.per_wall_second);
        cpu.push_back(round.per_cpu_second);
        found = round.found;
    }
    std::printf("%-18s lookups per second of processor time: median %9.0f (%9.0f to %9.0f); "
                "per second of wall time: median %9.0f; %zu of %zu found in both files\n",
                what, median(cpu), *std::min_element(cpu.begin(), cpu.end()),
                *std::max_element(cpu.begin(), cpu.end()), median(wall), found, addresses.size());
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: geo_bench --country FILE --asn FILE [--lookups N] [--rounds R]\n");
        return 2;
    }
    bench::print_machine("geo_bench: LocationDatabases::look_up on one core");
    std::printf("load average before: %s\n", bench::load_average().c_str());
    std::string error;
    const std::vector<std::string> files = {options.country_file, options.asn_file};
    auto databases = geo::LocationDatabases::open(files, error);
    if (!databases) {
        std::fprintf(stderr, "geo_bench: %s\n", error.c_str());
        return 1;
    }
    for (const std::string& file : files)
        std::printf("database %s: %.1f MB\n", file.c_str(),
                    static_cast<double>(std::filesystem::file_size(file)) / 1e6);
    measure("IPv4, both files", *databases, ipv4_addresses(options.lookups), options.rounds);
    measure("IPv6, both files", *databases, ipv6_addresses(options.lookups), options.rounds);
    std::printf("load average after: %s\n", bench::load_average().c_str());
    return 0;
}
