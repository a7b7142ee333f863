// Why a request, or a probe built on one, gave no good answer: one kind per
// cause a user can act on, each with a stable name for output files, scripts
// and the manual. The HTTP layer fills in what the transfer showed; the
// engine adds what only it knows (the page lacked the marker, the probe page
// itself was down). A failure of this machine carries which one.
#pragma once

#include "http/local_failure.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kestrova::http {

enum class FailureKind : std::uint8_t {
    none,
    refused,            ///< "refused": the connection was refused (or unreachable)
    connect_timed_out,  ///< "connect-timeout": no connection within the time-out
    answer_timed_out,   ///< "answer-timeout": connected, but no whole answer in time
    http_status,        ///< "http-N": an answer of status N without the page
    no_marker,          ///< "no-marker": a page came back without the marker
    connection_broke,   ///< "connection-broke": closed or reset before the answer ended
    proxy_handshake,    ///< "proxy-handshake": a SOCKS or tunnel hand-shake failed
    wrong_protocol,     ///< "wrong-protocol": the peer does not speak HTTP as asked
    tls,                ///< "tls": a TLS hand-shake or certificate failed
    too_many_redirects, ///< "too-many-redirects"
    body_too_large,     ///< "body-too-large": more than the request takes in
    name_not_found,     ///< "name-not-found": a host name did not resolve
    setup_failed,       ///< "setup-failed": the request could not be set up as asked
    no_address,         ///< "no-address": an empty proxy address; nothing was sent
    probe_page_down,    ///< "probe-page-down": the page did not answer directly either
    other,              ///< "other": a transfer failure without a name of its own
    local,              ///< this machine's own failure (see `Failure::local`)
};

struct Failure {
    FailureKind kind = FailureKind::none;
    int http_status = 0;                     ///< http_status: the status code
    LocalFailure local = LocalFailure::none; ///< local: which resource was missing
    std::string detail{};                    ///< our own words (ASCII), for logs

    Failure() = default;
    Failure(FailureKind kind, std::string detail = {}) : kind(kind), detail(std::move(detail)) {}

    static Failure of_local(LocalFailure failure, std::string detail = {});
    static Failure of_status(int status);

    explicit operator bool() const { return kind != FailureKind::none; }
    bool is_local() const { return kind == FailureKind::local; }
    /// The stable name: "refused", "http-503", "no-descriptor", ...; "" for none.
    std::string name() const;
    /// `detail` when there is one, else a sentence made from the kind.
    std::string text() const;
};

/// The stable name of a kind; "http-N" reads "http" here, the local kind
/// "local".
std::string_view failure_kind_name(FailureKind kind);

/// A value or why there is none: the one way a routine that can fail says so.
template <class T> class Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const { return std::get<0>(state_); }
    T& value() { return std::get<0>(state_); }
    const T& operator*() const { return value(); }
    const T* operator->() const { return &value(); }
    /// Only when not ok().
    const Failure& failure() const { return std::get<1>(state_); }

private:
    std::variant<T, Failure> state_;
};

/// For routines that give nothing but success or a failure.
struct Done {};

} // namespace kestrova::http
