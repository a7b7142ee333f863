/*
 * Maps the three tampering behaviours to the page tampering each one performs, and builds a mix
 * that adds each of them at 4 shares to the default mix. Every other behaviour maps to nothing.
 */
#include "farm_tampering.h"

namespace kestrova::bench {

using test_support::Tampering;

std::optional<Tampering> tampering_of(Behaviour behaviour) {
    switch (behaviour) {
    case Behaviour::script_injected:
        return Tampering::script_injected;
    case Behaviour::bytes_appended:
        return Tampering::bytes_appended;
    case Behaviour::byte_changed:
        return Tampering::byte_changed;
    default:
        return std::nullopt;
    }
}

Mix mix_with_tampering() {
    Mix mix = default_mix();
    for (Behaviour behaviour :
         {Behaviour::script_injected, Behaviour::bytes_appended, Behaviour::byte_changed})
        mix.emplace_back(behaviour, 4);
    return mix;
}

} // namespace kestrova::bench
