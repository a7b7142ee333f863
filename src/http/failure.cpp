#include "http/failure.h"

namespace kestrova::http {

Failure Failure::of_local(LocalFailure failure, std::string detail) {
    Failure result(FailureKind::local, std::move(detail));
    result.local = failure;
    return result;
}

Failure Failure::of_status(int status) {
    Failure result(FailureKind::http_status);
    result.http_status = status;
    return result;
}

std::string_view failure_kind_name(FailureKind kind) {
    switch (kind) {
    case FailureKind::none:
        return "";
    case FailureKind::refused:
        return "refused";
    case FailureKind::connect_timed_out:
        return "connect-timeout";
    case FailureKind::answer_timed_out:
        return "answer-timeout";
    case FailureKind::http_status:
        return "http";
    case FailureKind::no_marker:
        return "no-marker";
    case FailureKind::connection_broke:
        return "connection-broke";
    case FailureKind::proxy_handshake:
        return "proxy-handshake";
    case FailureKind::wrong_protocol:
        return "wrong-protocol";
    case FailureKind::tls:
        return "tls";
    case FailureKind::too_many_redirects:
        return "too-many-redirects";
    case FailureKind::body_too_large:
        return "body-too-large";
    case FailureKind::name_not_found:
        return "name-not-found";
    case FailureKind::setup_failed:
        return "setup-failed";
    case FailureKind::no_address:
        return "no-address";
    case FailureKind::probe_page_down:
        return "probe-page-down";
    case FailureKind::other:
        return "other";
    case FailureKind::local:
        return "local";
    }
    return "other";
}

std::string_view local_failure_name(LocalFailure failure) {
    switch (failure) {
    case LocalFailure::none:
        return "";
    case LocalFailure::descriptors:
        return "no-descriptor";
    case LocalFailure::memory:
        return "no-memory";
    case LocalFailure::local_port:
        return "no-local-port";
    case LocalFailure::no_route:
        return "no-route";
    case LocalFailure::thread:
        return "no-thread";
    case LocalFailure::curl_handle:
        return "no-request-handle";
    }
    return "";
}

std::string Failure::name() const {
    if (kind == FailureKind::http_status)
        return "http-" + std::to_string(http_status);
    if (kind == FailureKind::local)
        return std::string(local_failure_name(local));
    return std::string(failure_kind_name(kind));
}

std::string Failure::text() const {
    if (!detail.empty())
        return detail;
    switch (kind) {
    case FailureKind::none:
        return "";
    case FailureKind::refused:
        return "the connection was refused";
    case FailureKind::connect_timed_out:
        return "no connection within the time-out";
    case FailureKind::answer_timed_out:
        return "no answer within the time-out";
    case FailureKind::http_status:
        return "the answer was HTTP " + std::to_string(http_status);
    case FailureKind::no_marker:
        return "the page came back without the marker";
    case FailureKind::connection_broke:
        return "the connection broke";
    case FailureKind::proxy_handshake:
        return "the proxy hand-shake failed";
    case FailureKind::wrong_protocol:
        return "the peer does not speak the protocol asked for";
    case FailureKind::tls:
        return "the TLS hand-shake failed";
    case FailureKind::too_many_redirects:
        return "too many redirects";
    case FailureKind::body_too_large:
        return "the answer was too large";
    case FailureKind::name_not_found:
        return "the host name was not found";
    case FailureKind::setup_failed:
        return "the request could not be set up";
    case FailureKind::no_address:
        return "no proxy address";
    case FailureKind::probe_page_down:
        return "the probe page did not answer";
    case FailureKind::other:
        return "the request failed";
    case FailureKind::local:
        return std::string(local_failure_reason(local));
    }
    return "the request failed";
}

} // namespace kestrova::http
