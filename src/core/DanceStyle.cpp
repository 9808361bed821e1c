#include "core/DanceStyle.h"

#include "core/Numeric.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>

namespace velvora {

namespace {

constexpr std::size_t styleCount = RawValues<DanceStyle>::values.size();

// The eighteen lower bounds in case order, then the eighteen upper bounds in case order.
constexpr std::array<double, 2 * styleCount> tempoWindows{
    82, 172, 118, 110, 196, 118, 96, 94, 166, 116, 118, 176, 118, 120, 72, 66, 86, 58, //
    90, 182, 132, 120, 210, 130, 108, 104, 184, 126, 140, 210, 140, 160, 96, 90, 128, 82, //
};

constexpr std::array<const char*, styleCount> displayNames{
    "Langsamer Walzer",
    "Wiener Walzer",
    "Tango",
    "Slowfox",
    "Quickstep",
    "Cha-Cha-Cha",
    "Rumba",
    "Samba",
    "Jive",
    "Paso Doble",
    "Discofox",
    "Salsa",
    "Bachata",
    "Merengue",
    "Kizomba",
    "Zouk",
    "West Coast Swing",
    "Blues",
};

// A tempo detector reports half, double or another simple multiple of the counted tempo.
constexpr std::array<double, 9> foldFactors{
    1.0 / 4, 1.0 / 3, 1.0 / 2, 2.0 / 3, 1.0, 3.0 / 2, 2.0, 3.0, 4.0};

constexpr std::size_t indexOf(DanceStyle style) noexcept
{
    return static_cast<std::size_t>(style);
}

// The tables above are indexed by case; the raw-value table must list the cases in that order.
constexpr bool casesInDeclarationOrder()
{
    for (std::size_t i = 0; i < styleCount; ++i) {
        if (indexOf(RawValues<DanceStyle>::values[i].first) != i)
            return false;
    }
    return true;
}
static_assert(casesInDeclarationOrder());

} // namespace

QString displayName(DanceStyle style)
{
    return QString::fromUtf8(displayNames.at(indexOf(style)));
}

TempoWindow tempoWindow(DanceStyle style) noexcept
{
    const std::size_t index = indexOf(style);
    return TempoWindow{tempoWindows[index], tempoWindows[styleCount + index]};
}

double normalizedBPM(DanceStyle style, double bpm) noexcept
{
    if (!(bpm > 0))
        return bpm;

    const TempoWindow window = tempoWindow(style);
    std::array<double, foldFactors.size()> candidates{};
    for (std::size_t i = 0; i < foldFactors.size(); ++i)
        candidates[i] = bpm * foldFactors[i];

    auto inside = [&](double c) { return window.lower <= c && c <= window.upper; };
    bool anyInside = false;
    for (double c : candidates)
        anyInside = anyInside || inside(c);

    const double centre = window.centre();
    std::optional<double> best;
    for (double c : candidates) {
        if (anyInside && !inside(c))
            continue;
        // Strictly nearer only: on a tie the smaller factor stays.
        if (!best || std::fabs(c - centre) < std::fabs(*best - centre))
            best = c;
    }
    return roundedToHundredths(*best);
}

} // namespace velvora
