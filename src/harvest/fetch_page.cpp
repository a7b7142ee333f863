#include "harvest/fetch_page.h"

#include "http/failure.h"
#include "http/request_object.h"
#include "http/url_check.h"

#include <algorithm>
#include <cstdint>

namespace kestrova::harvest {

namespace {

constexpr std::string_view user_agent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";

std::int64_t milliseconds(std::chrono::milliseconds duration) {
    return std::max<std::int64_t>(duration.count(), 1);
}

/// A page may take its whole time to arrive as long as bytes keep coming:
/// receiving is bounded by the total and by the idle wait, not by a budget
/// of its own. A GET has nothing to send after its head.
http::PhaseTimeouts timeouts_of(const FetchSettings& settings) {
    const std::int64_t total = milliseconds(settings.total);
    return {milliseconds(settings.connect), milliseconds(settings.idle), total, total,
            milliseconds(settings.idle)};
}

bool prepare(http::RequestObject& object, std::string_view url, const FetchSettings& settings) {
    return object.set_timeouts(timeouts_of(settings)) && object.set_use_http_1_0(true) &&
           object.set_ignore_certificate_errors(!settings.check_certificates) &&
           // A redirect that sets a cookie works.
           object.keep_cookies() && object.open("GET", url) &&
           object.set_request_header("User-Agent", user_agent) &&
           object.set_request_header("Accept", "*/*") &&
           object.set_request_header("Pragma", "no-cache");
}

/// "64 MiB", or "1000 bytes" for a size that is no whole number of MiB.
std::string size_text(std::size_t bytes) {
    constexpr std::size_t mebibyte = std::size_t{1} << 20;
    if (bytes != 0 && bytes % mebibyte == 0)
        return std::to_string(bytes / mebibyte) + " MiB";
    return std::to_string(bytes) + " bytes";
}

/// What a fetch that ended with `outcome` and `status` says about its page
/// of `body_size` bytes.
FetchReport report_of(const http::SendOutcome& outcome, int status, std::size_t body_size,
                      const FetchSettings& settings) {
    FetchReport report;
    report.status = status;
    if (settings.error_status_fails && status >= 400) {
        report.problem = http::Failure::of_status(status).text();
    } else if (outcome.failed) {
        report.problem = outcome.failure.text();
        if (body_size != 0)
            report.problem += " (after " + std::to_string(body_size) + " bytes)";
    } else if (outcome.body_capped) {
        report.over_size = true;
        report.problem = "longer than the size limit of " + size_text(settings.max_body) +
                         ", only its first " + size_text(settings.max_body) + " were read";
    }
    return report;
}

} // namespace

std::string fetch_page(std::string_view address, const FetchSettings& settings,
                       FetchReport* report) {
    FetchReport ignored;
    FetchReport& said = report != nullptr ? *report : ignored;
    said = {};
    const std::string_view url = address.substr(0, address.find('#'));
    if (std::string problem = http::url_problem(url); !problem.empty()) {
        said.problem = problem;
        return {};
    }
    http::RequestObject object;
    if (!prepare(object, url, settings)) {
        said.problem = object.has_object() ? http::Failure(http::FailureKind::setup_failed).text()
                                           : object.outcome().failure.text();
        return {};
    }
    // Whatever went wrong, the bytes read until then are the page: none when
    // the connection failed, the first part when reading failed half-way.
    object.send({}, {.cap = settings.max_body, .keep = true, .keep_on_failure = true});
    std::string body = object.take_response_body();
    said = report_of(object.outcome(), object.status(), body.size(), settings);
    // An error page speaks of the error, not of the page asked for.
    if (settings.error_status_fails && said.status >= 400)
        body.clear();
    return body;
}

} // namespace kestrova::harvest
