// The judge server's answers: what it saw of a request, as plain text
// (`NAME = value` lines) or as JSON. Pure, so both forms are tested without
// a server.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::judge {

struct SeenRequest {
    std::string client_address;
    std::uint16_t client_port = 0;
    std::string method;
    std::string uri; ///< the request target as sent, query included
    std::vector<std::pair<std::string, std::string>> headers; ///< in the order received
};

/// REMOTE_ADDR, REMOTE_PORT, REQUEST_METHOD, REQUEST_URI, then one
/// HTTP_NAME line per header (name upper-cased, '-' as '_'), then
/// "MARKER = marker" when a marker is given. LF line ends; a control byte
/// other than a tab comes out as \xNN, so every field keeps to its line.
std::string plain_echo(const SeenRequest& seen, const std::string& marker);

/// {"origin", "ip", "port", "method", "uri", "headers": {...}} and "marker"
/// when given. Headers keep their order; a repeated name has its values
/// joined by ", ". Bytes that are not UTF-8 come out replaced; control
/// bytes are escaped as JSON wants them.
std::string json_echo(const SeenRequest& seen, const std::string& marker);

} // namespace kestrova::judge
