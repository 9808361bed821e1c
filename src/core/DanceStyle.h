#pragma once

#include "core/RawValue.h"

namespace velvora {

enum class DanceStyle {
    langsamerWalzer,
    wienerWalzer,
    tango,
    slowfox,
    quickstep,
    chaChaCha,
    rumba,
    samba,
    jive,
    pasoDoble,
    discofox,
    salsa,
    bachata,
    merengue,
    kizomba,
    zouk,
    westCoastSwing,
    blues,
};

template <> struct RawValues<DanceStyle> {
    static constexpr std::array<std::pair<DanceStyle, const char*>, 18> values{{
        {DanceStyle::langsamerWalzer, "langsamerWalzer"},
        {DanceStyle::wienerWalzer, "wienerWalzer"},
        {DanceStyle::tango, "tango"},
        {DanceStyle::slowfox, "slowfox"},
        {DanceStyle::quickstep, "quickstep"},
        {DanceStyle::chaChaCha, "chaChaCha"},
        {DanceStyle::rumba, "rumba"},
        {DanceStyle::samba, "samba"},
        {DanceStyle::jive, "jive"},
        {DanceStyle::pasoDoble, "pasoDoble"},
        {DanceStyle::discofox, "discofox"},
        {DanceStyle::salsa, "salsa"},
        {DanceStyle::bachata, "bachata"},
        {DanceStyle::merengue, "merengue"},
        {DanceStyle::kizomba, "kizomba"},
        {DanceStyle::zouk, "zouk"},
        {DanceStyle::westCoastSwing, "westCoastSwing"},
        {DanceStyle::blues, "blues"},
    }};
};

struct TempoWindow {
    double lower = 0;
    double upper = 0;
    [[nodiscard]] double centre() const noexcept { return (lower + upper) * 0.5; }
};

// The German name shown wherever a style is listed ("Langsamer Walzer", "Cha-Cha-Cha", ...).
[[nodiscard]] QString displayName(DanceStyle style);
// Both bounds inclusive, in BPM.
[[nodiscard]] TempoWindow tempoWindow(DanceStyle style) noexcept;
// Folds an analysed BPM into the style's window by the factors 1/4 ... 4 and rounds it to two
// decimals; a BPM that is not greater than 0 (or NaN) comes back unchanged.
[[nodiscard]] double normalizedBPM(DanceStyle style, double bpm) noexcept;

} // namespace velvora
