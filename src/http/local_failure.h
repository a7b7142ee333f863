// Failures of this machine rather than of the peer: a request that could not
// get a descriptor, memory, a local port or a route says nothing about the
// proxy it was meant for.
#pragma once

#include <string_view>

struct sockaddr;

namespace kestrova::http {

enum class LocalFailure {
    none,
    descriptors, ///< no file descriptor or socket to be had (EMFILE, ENFILE)
    memory,      ///< no memory or socket buffer (ENOMEM, ENOBUFS)
    local_port,  ///< no local port left (EADDRNOTAVAIL)
    no_route,    ///< this machine has no route to the address at all
    thread,      ///< no thread could be started for the request
    curl_handle, ///< no libcurl handle could be made
};

/// The local failure an errno of socket() or connect() stands for; `none`
/// for every error a peer can cause. ENETUNREACH is not judged here (a
/// router may send it too): see `has_route_to`.
LocalFailure local_failure_of_errno(int error);

/// Whether this machine's own routing table has a way to `address`: a UDP
/// socket is connected to it, which sends nothing. True when that cannot be
/// told (no socket to be had, an unknown family).
bool has_route_to(const sockaddr* address, unsigned length);

/// The same for a proxy address: "host:port", "[v6]:port" or with a scheme.
/// Only IP literals are checked; a name is taken to have a route.
bool has_route_to_proxy(std::string_view proxy);

/// A short English reason ("no file descriptor", ...); "" for `none`.
std::string_view local_failure_reason(LocalFailure failure);

/// The stable name: "no-descriptor", "no-memory", "no-local-port",
/// "no-route", "no-thread", "no-request-handle"; "" for `none`.
std::string_view local_failure_name(LocalFailure failure);

} // namespace kestrova::http
