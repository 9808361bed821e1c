#include "core/TempoMatch.h"

#include "core/Numeric.h"

#include <cfloat>
#include <cmath>

namespace velvora {

namespace {

TempoMatch unmatched(double baseBPM) noexcept
{
    return TempoMatch{0, roundedToInt64(baseBPM).value_or(0), false, 1.0f};
}

} // namespace

// The mixed float/double arithmetic below is deliberate: the rate is a 32-bit value everywhere
// it is used, and the clamp tolerance is judged in that precision, so that a target a hair past
// a bound plays at the bound without being reported as clamped.
TempoMatch matchTempo(double baseBPM, double targetBPM, float lowerRate, float upperRate) noexcept
{
    if (!(baseBPM > 0 && targetBPM > 0))
        return unmatched(baseBPM);

    const auto octaveShift = roundedToInt64(std::log2(targetBPM / baseBPM));
    if (!octaveShift)
        return unmatched(baseBPM);
    const double folded = baseBPM * std::pow(2.0, static_cast<double>(*octaveShift));
    if (!std::isfinite(folded) || folded == 0)
        return unmatched(baseBPM);

    const double wantedExact = targetBPM / folded;
    if (!(wantedExact <= FLT_MAX)) // converting beyond the float range is undefined
        return unmatched(baseBPM);
    const float wanted = static_cast<float>(wantedExact);

    const float atLeastLower = wanted <= lowerRate ? lowerRate : wanted;
    const float rate = upperRate < atLeastLower ? upperRate : atLeastLower;

    const auto resultingBPM = roundedToInt64(static_cast<double>(rate) * folded);
    if (!resultingBPM)
        return unmatched(baseBPM);

    const bool clamped = std::fabs(rate - wanted) > 0.0005f;
    return TempoMatch{*octaveShift, *resultingBPM, clamped, rate};
}

} // namespace velvora
