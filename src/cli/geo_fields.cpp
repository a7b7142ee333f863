/*
 * Checks the --country codes and adds location data to a probed result. open_geoip_files opens the
 * database files once and shares them. For each result, fill_geo_fields picks the address to look
 * up. It uses proxy_host to reduce a proxy address to its host before parsing it as an IP address.
 */
#include "cli/geo_fields.h"

#include "geo/location_databases.h"

namespace kestrova::cli {

namespace {

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Accepts exactly two ASCII letters after spaces and tabs are trimmed, and returns them in
// capitals: " fr" gives "FR", while "FRA" and "F1" give nothing.
std::optional<std::string> country_code(std::string_view text) {
    text = trimmed(text);
    if (text.size() != 2 || !is_ascii_letter(text[0]) || !is_ascii_letter(text[1]))
        return std::nullopt;
    std::string code(text);
    for (char& c : code)
        c = static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
    return code;
}

} // namespace

std::shared_ptr<const geo::LocationDatabases> open_geoip_files(std::span<const std::string> files,
                                                               std::string& error) {
    if (files.empty())
        return nullptr;
    return geo::LocationDatabases::open(files, error);
}

std::optional<std::vector<std::string>> parse_country_codes(std::string_view list) {
    std::vector<std::string> codes;
    // The loop runs once more than there are commas, so an empty list or a trailing comma gives an
    // empty piece that is refused: "DE,fr , NL" gives DE, FR, NL, while "" and "DE," give nothing.
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string_view::npos)
            comma = list.size();
        std::optional<std::string> code = country_code(list.substr(start, comma - start));
        if (!code)
            return std::nullopt;
        codes.push_back(std::move(*code));
        start = comma + 1;
    }
    return codes;
}

std::string_view proxy_host(std::string_view address) {
    if (std::size_t scheme = address.find("://"); scheme != std::string_view::npos)
        address.remove_prefix(scheme + 3);
    if (std::size_t at = address.rfind('@'); at != std::string_view::npos)
        address.remove_prefix(at + 1);
    if (std::size_t colon = address.rfind(':');
        colon != std::string_view::npos && (address.front() != '[' || address[colon - 1] == ']'))
        address = address.substr(0, colon);
    return address;
}

void fill_geo_fields(CheckResult& result, const geo::LocationDatabases* databases) {
    const std::optional<geo::IpAddress> entry = geo::parse_ip_address(proxy_host(result.address));
    const std::optional<geo::IpAddress> exit = geo::parse_ip_address(result.exit_address);
    // exit_differs keeps its earlier value unless both addresses parse as IP addresses.
    if (entry && exit)
        result.exit_differs = *entry != *exit;
    // An exit address the judge gave but that does not parse is no place
    // to look up: the proxy's own address is not where it leaves from.
    const std::optional<geo::IpAddress>& where = result.exit_address.empty() ? entry : exit;
    if (!databases || !where)
        return;
    geo::Location location = databases->look_up(*where);
    result.country = std::move(location.country);
    result.asn = location.asn;
    result.as_org = std::move(location.as_org);
}

} // namespace kestrova::cli
