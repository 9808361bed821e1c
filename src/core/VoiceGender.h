/*
 * Pairs each of the two voice genders with its raw text, "female" or "male", in a RawValues
 * specialisation.
 */
#pragma once

#include "core/RawValue.h"

namespace velvora {

enum class VoiceGender { female, male };

template <> struct RawValues<VoiceGender> {
    static constexpr std::array<std::pair<VoiceGender, const char*>, 2> values{{
        {VoiceGender::female, "female"},
        {VoiceGender::male, "male"},
    }};
};

} // namespace velvora
