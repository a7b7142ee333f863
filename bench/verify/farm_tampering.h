// The farm's tampering proxies: they deliver the probe page with the marker,
// so a check without --integrity finds them usable, but changed (a script
// injected, bytes appended, one byte changed), so a check with it must find
// them modified.
#pragma once

#include "proxy_farm.h"
#include "support/page_tampering.h"

#include <optional>

namespace kestrova::bench {

/// What a behaviour does to the page it hands on; nothing for the others.
std::optional<test_support::Tampering> tampering_of(Behaviour behaviour);

/// The default mix with tampering proxies besides (4 shares of each kind).
Mix mix_with_tampering();

} // namespace kestrova::bench
