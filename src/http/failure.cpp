/*
 * Gives transfer failures their names and words: a table indexed by FailureKind holds a stable
 * name for output files and a sentence for people for each kind, and Failure's name and text draw
 * on it. Local failures take both from their LocalFailure instead, and HTTP-status failures add
 * their status number.
 */
#include "http/failure.h"

#include <iterator>

namespace kestrova::http {

namespace {

struct KindWords {
    std::string_view name;     ///< stable, for output files ("http" takes its status)
    std::string_view sentence; ///< for people, when a failure has no words of its own
};

/// By FailureKind, in its order; the local kind takes its words from the
/// local failure.
constexpr KindWords kind_words[] = {
    {"", ""},
    {"refused", "the connection was refused"},
    {"connect-timeout", "no connection within the time-out"},
    {"answer-timeout", "no answer within the time-out"},
    {"http", "the answer was HTTP "},
    {"no-marker", "the page came back without the marker"},
    {"connection-broke", "the connection broke"},
    {"proxy-handshake", "the proxy hand-shake failed"},
    {"wrong-protocol", "the peer does not speak the protocol asked for"},
    {"tls", "the TLS hand-shake failed"},
    {"too-many-redirects", "too many redirects"},
    {"body-too-large", "the answer was too large"},
    {"name-not-found", "the host name was not found"},
    {"setup-failed", "the request could not be set up"},
    {"no-address", "no proxy address"},
    {"probe-page-down", "the probe page did not answer"},
    {"other", "the request failed"},
    {"local", ""},
};
// Checks only the count, so a kind added without a row fails to compile; the rows must still
// follow the enum's order by hand.
static_assert(std::size(kind_words) == static_cast<std::size_t>(FailureKind::local) + 1);

} // namespace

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
    return kind_words[static_cast<std::size_t>(kind)].name;
}

std::string Failure::name() const {
    // A status of 404 gives "http-404"; failure_kind_name alone gives just "http".
    if (kind == FailureKind::http_status)
        return "http-" + std::to_string(http_status);
    if (kind == FailureKind::local)
        return std::string(local_failure_name(local));
    return std::string(failure_kind_name(kind));
}

std::string Failure::text() const {
    // A detail given at construction, such as the one of_local passes on, wins over every stock
    // sentence.
    if (!detail.empty())
        return detail;
    if (kind == FailureKind::local)
        return std::string(local_failure_reason(local));
    std::string sentence(kind_words[static_cast<std::size_t>(kind)].sentence);
    if (kind == FailureKind::http_status)
        sentence += std::to_string(http_status);
    return sentence;
}

} // namespace kestrova::http
