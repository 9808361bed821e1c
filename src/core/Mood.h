/*
 * Declares the three stored moods and their raw texts, which the RawValue helpers use to convert,
 * hash and list them.
 */
#pragma once

#include "core/RawValue.h"

namespace velvora {

enum class Mood { ruhig, lebendig, rhythmisch };

template <> struct RawValues<Mood> {
    static constexpr std::array<std::pair<Mood, const char*>, 3> values{{
        {Mood::ruhig, "ruhig"},
        {Mood::lebendig, "lebendig"},
        {Mood::rhythmisch, "rhythmisch"},
    }};
};

} // namespace velvora
