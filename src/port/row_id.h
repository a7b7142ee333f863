// The identity of a list row, shared by the window port and the
// verification engine's hosts.
#pragma once

#include <cstdint>

namespace kestrova::port {

/// A row's identity: stays the same while other rows are added or removed.
/// Ids grow in the order rows are appended and are never reused.
using RowId = std::uint64_t;

} // namespace kestrova::port
