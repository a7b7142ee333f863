// The page fetch of a harvest run: one direct GET through the HTTP layer's
// request object, which keeps the options, time-outs, failure texts and
// certificate handling of every transfer of ours.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova::harvest {

/// How one fetch goes: limits, so that no server can hold a harvest run for
/// ever, and what counts as a page.
struct FetchSettings {
    std::chrono::milliseconds connect{30'000};    ///< resolving and connecting
    std::chrono::milliseconds idle{60'000};       ///< longest wait for the next byte
    std::chrono::milliseconds total{300'000};     ///< the whole fetch, redirects included
    std::size_t max_body = std::size_t{64} << 20; ///< bytes kept at most; the rest is not read
    /// Server certificates are checked (false: any is accepted, as curl -k).
    bool check_certificates = true;
    /// An answer of status 400 or above is a page that could not be fetched:
    /// its body is no page, and `FetchReport::problem` names the status.
    bool error_status_fails = false;
};

/// What a fetch says about its page besides the bytes.
struct FetchReport {
    /// Why there is no page or only its first part (ASCII, for messages, in
    /// the HTTP layer's words); "" when the whole page came.
    std::string problem;
    /// The page was longer than `max_body`: its first `max_body` bytes came.
    bool over_size = false;
    /// The status of the last answer whose head came; 0 when none did.
    int status = 0;
};

/// Fetches `address` (http or https) with one GET as HTTP/1.0, with the user
/// agent "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)" and
/// "Accept: */*": always from the server (no cache), directly (never through
/// a proxy, whatever the environment says), redirects followed (cookies kept
/// along them), certificates checked unless told otherwise, anything from the
/// first "#" on left out, a user name and password in the address handed to
/// the server.
///
/// The result is the whole body whatever the status code (unless
/// `error_status_fails`), NUL bytes and all; empty when the address is empty
/// or cannot be parsed or the connection or request fails. When reading
/// fails half-way, or a bound runs out, the bytes read until then are the
/// result; a body longer than `max_body` gives its first `max_body` bytes.
/// `report`, when given, says which of these happened. Safe to call on many
/// threads at once.
std::string fetch_page(std::string_view address, const FetchSettings& settings = {},
                       FetchReport* report = nullptr);

} // namespace kestrova::harvest
