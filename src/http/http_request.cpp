/*
 * Builds and sends one HTTP request through a RequestObject and hands the results back through the
 * caller's pointers. perform uses the shared object or makes a one-shot one, and copies the
 * caller's cookies and headers into a Variables. It then sets time-outs and the proxy, adds
 * default headers and sends. Body, headers, status and cookies are read into the Variables and
 * written out together by hand_back. The report, when asked for, is filled on every path, early
 * failures included.
 */
#include "http/http_request.h"

#include "http/cookies.h"
#include "http/header_text.h"
#include "text/text.h"

#include <chrono>
#include <cstdint>
#include <utility>

namespace kestrova::http {

namespace {

using Clock = std::chrono::steady_clock;

// The per-phase budget in milliseconds when timeout_seconds is below 1.
constexpr std::int64_t unset_timeout_ms = 15'000;
// The whole request gets this many phase budgets.
constexpr int phases_in_total = 4;

struct DefaultHeader {
    std::string_view label;
    std::string_view line; ///< appended after CR LF; the Referer line gets the address
};

// with_default_headers appends these in this order, each only when its label is missing.
constexpr DefaultHeader default_headers[] = {
    {"Accept:", "Accept: */*"},
    {"Referer:", "Referer: "},
    {"Accept-Language:", "Accept-Language: zh-cn"},
    {"User-Agent:", "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)"},
    {"Content-Type:", "Content-Type: application/x-www-form-urlencoded"},
};

/// The caller's variables as they stand before the call (empty when omitted).
struct Variables {
    std::string cookies;
    std::string response_cookies;
    std::string headers;
    std::string response_headers;
    int status = 0;
};

// A null pointer means the caller omitted that argument, so nothing is written.
template <typename T> void write_back(T* variable, T&& value) {
    if (variable != nullptr)
        *variable = std::forward<T>(value);
}

void hand_back(const HttpRequest& request, Variables& variables) {
    write_back(request.cookies, std::move(variables.cookies));
    write_back(request.response_cookies, std::move(variables.response_cookies));
    write_back(request.headers, std::move(variables.headers));
    write_back(request.response_headers, std::move(variables.response_headers));
    write_back(request.status, std::move(variables.status));
}

SendOutcome failed_outcome(Failure failure) {
    SendOutcome outcome;
    outcome.failed = true;
    outcome.failure = std::move(failure);
    return outcome;
}

/// False when the proxy could not be set: the request must then not go out
/// at all, or it would go out directly.
bool set_connection(RequestObject& object, const HttpRequest& request) {
    // Time-outs are set even without a proxy; -1 leaves the object's own.
    if (const auto timeouts = phase_timeouts_for(request.timeout_seconds))
        object.set_timeouts(*timeouts);
    if (request.proxy.empty())
        return true;
    if (!object.set_proxy(request.proxy))
        return false;
    if (!request.proxy_user.empty())
        object.set_proxy_credentials(request.proxy_user, request.proxy_password,
                                     request.proxy_credential_flag.value_or(1));
    return true;
}

void set_header_lines(RequestObject& object, const Variables& variables) {
    if (!variables.cookies.empty())
        object.set_request_header("Cookie", variables.cookies);
    // A text without CR LF is taken as a single header line. Otherwise each non-empty line becomes
    // its own header, and returning true keeps the walk going.
    if (!text::contains(variables.headers, text::crlf)) {
        object.set_request_header(header_name(variables.headers), header_value(variables.headers));
        return;
    }
    text::for_each_piece(variables.headers, text::crlf, [&object](std::string_view line) {
        if (!line.empty())
            object.set_request_header(header_name(line), header_value(line));
        return true;
    });
}

void read_response(RequestObject& object, Variables& variables, std::string& body) {
    body = object.take_response_body();
    variables.response_headers =
        replace_ignoring_case(object.response_headers(), "Set-Cookie", "Set-Cookie");
    variables.status = object.status();
    variables.response_cookies = cookies_from_headers(variables.response_headers);
    // The response cookies are merged into the cookie text that was sent, and that merged text is
    // what the cookies argument receives.
    merge_cookies(variables.cookies, variables.response_cookies);
}

void fill_report(const HttpRequest& request, const SendOutcome& outcome,
                 Clock::time_point started) {
    if (request.report == nullptr)
        return;
    RequestReport& report = *request.report;
    // Measured from entry into http_request, so object creation and set-up count too.
    report.elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    report.failed = outcome.failed;
    report.timed_out = outcome.timed_out;
    report.body_capped = outcome.body_capped;
    report.stopped_by_observer = outcome.stopped_by_observer;
    report.failure = outcome.failure;
    report.connected = outcome.connected;
    report.certificate = outcome.certificate;
}

std::string perform(const HttpRequest& request, Clock::time_point started) {
    // Holds a one-shot object only when the caller gave no shared one; it must outlive every use
    // of object, which may point into it.
    RequestObject created(nullptr);
    RequestObject* object = request.shared_request_object;
    if (object == nullptr) {
        created = RequestObject::one_shot();
        if (!created.has_object()) {
            fill_report(request, failed_outcome(Failure::of_local(LocalFailure::curl_handle)),
                        started);
            return {};
        }
        object = &created;
    }
    Variables variables{request.cookies ? *request.cookies : std::string(),
                        {},
                        request.headers ? *request.headers : std::string(),
                        {},
                        0};
    // On this early return and the one above, hand_back is never reached, so every out argument
    // keeps its value from before the call.
    if (!set_connection(*object, request)) {
        fill_report(request,
                    failed_outcome({FailureKind::setup_failed, "the proxy address was refused"}),
                    started);
        return {};
    }
    object->open(method_name(request.method), request.url);
    if (request.no_redirect)
        object->set_follow_redirects(false);
    object->set_ignore_certificate_errors(true);
    // Defaults come after the caller's lines, so a label the caller already wrote wins; this text
    // is also what the headers argument receives.
    variables.headers = with_default_headers(std::move(variables.headers), request.url);
    set_header_lines(*object, variables);
    // An empty observer is passed on as null.
    const BodyObserver* observer = request.body_observer ? &request.body_observer : nullptr;
    object->send(request.post_bytes.empty() ? request.post_text : request.post_bytes,
                 {request.body_cap, request.keep_body, observer});
    std::string body;
    read_response(*object, variables, body);
    hand_back(request, variables);
    fill_report(request, object->outcome(), started);
    return body;
}

} // namespace

std::string http_request(const HttpRequest& request) {
    const auto started = Clock::now();
    try {
        return perform(request, started);
    } catch (...) {
        // Only running out of memory gets here; the call fails like any other.
        fill_report(request, failed_outcome(Failure::of_local(LocalFailure::memory)), started);
        return {};
    }
}

std::optional<PhaseTimeouts> phase_timeouts_for(int timeout_seconds) {
    if (timeout_seconds == -1)
        return std::nullopt;
    // For example, 10 gives 10 000 ms per phase and 40 000 ms for the whole request; 0 gives 15
    // 000 and 60 000.
    const std::int64_t t =
        timeout_seconds < 1 ? unset_timeout_ms : std::int64_t{timeout_seconds} * 1000;
    return PhaseTimeouts{t, t, t, t * phases_in_total};
}

const char* method_name(int method) {
    switch (method) {
    case 1:
        return "POST";
    case 2:
        return "HEAD";
    default:
        return "GET";
    }
}

std::string with_default_headers(std::string headers, std::string_view url) {
    // An empty text starts as the Accept line, so no leading CR LF is written, and the Accept
    // default is then skipped as already present.
    if (headers.empty())
        headers = "Accept: */*";
    for (const DefaultHeader& header : default_headers) {
        if (text::contains(headers, header.label))
            continue;
        headers.append(text::crlf).append(header.line);
        if (header.label == "Referer:")
            headers.append(url);
    }
    return headers;
}

std::string cookies_from_headers(std::string_view response_headers) {
    std::string cookies;
    text::for_each_piece(response_headers, text::crlf, [&cookies](std::string_view line) {
        // Only Set-Cookie lines: a header that merely mentions the name
        // (Access-Control-Expose-Headers: Set-Cookie) sets no cookie.
        if (header_name(line) != "Set-Cookie")
            return true;
        // "Set-Cookie: a=1; Path=/" yields the text between the label and the first semicolon,
        // which is "a=1" after trimming. Without a semicolon, the label is removed ignoring case.
        const std::string pair = text::contains(line, ";")
                                     ? text_between(line, "Set-Cookie:", ";")
                                     : replace_ignoring_case(line, "Set-Cookie:", "");
        cookies.append(text::trim(pair)).append("; ");
        return true;
    });
    // Drops the "; " after the last pair, so "a=1; b=2; " becomes "a=1; b=2"; with no Set-Cookie
    // line the text stays empty.
    cookies.resize(cookies.size() >= 2 ? cookies.size() - 2 : 0);
    return cookies;
}

} // namespace kestrova::http
