// Where a checked proxy's exit is (--geoip): the country and network of the
// address the judge saw, else of the proxy's own address, and whether the
// two differ. The txt filter of --country is the formatter's
// (check_results.h).
#pragma once

#include "cli/check_results.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::geo {
class LocationDatabases;
}

namespace kestrova::cli {

/// Opens the --geoip files before any probe; nothing, with `error` (one
/// line naming the file), when one cannot be read as a database.
std::shared_ptr<const geo::LocationDatabases> open_geoip_files(std::span<const std::string> files,
                                                               std::string& error);

/// The ISO codes of "DE,fr , NL" in capitals; nothing when a code is not
/// two ASCII letters or the list is empty.
std::optional<std::vector<std::string>> parse_country_codes(std::string_view list);

/// Fills `exit_differs` of a probed result whenever the judge gave an exit
/// address and the proxy is written as an IP address, and with `databases`
/// its `country`, `asn` and `as_org`: those of the exit address, else of
/// the proxy's own address. A proxy written as a host name is not resolved
/// (that would cost a lookup of unbounded time per row): without an exit
/// address its location stays unknown.
void fill_geo_fields(CheckResult& result, const geo::LocationDatabases* databases);

/// The host part of a proxy address as written ("192.0.2.1",
/// "[2001:db8::1]", "proxy.example"), without scheme, credentials and port.
std::string_view proxy_host(std::string_view address);

} // namespace kestrova::cli
