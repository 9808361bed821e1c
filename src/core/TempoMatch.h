#pragma once

#include <cstdint>

namespace velvora {

struct TempoMatch {
    // Octaves by which the base tempo was folded: +1 doubles it, -1 halves it.
    std::int64_t octaveShift = 0;
    // The tempo the track then plays at, rounded to a whole BPM.
    std::int64_t resultingBPM = 0;
    // The rate the target needed lay outside the bounds by more than 0.0005.
    bool clamped = false;
    float rate = 1.0f;

    friend bool operator==(const TempoMatch&, const TempoMatch&) = default;
};

// The playback rate at which a track of baseBPM plays at targetBPM, after folding the base by
// whole octaves to the nearest one (on a log scale) and clamping the rate into
// [lowerRate, upperRate]. A base or target that is not positive (or NaN), and arguments whose
// arithmetic would overflow, give rate 1.0 without shift or clamp, at the base tempo rounded
// (0 when even that does not fit).
[[nodiscard]] TempoMatch matchTempo(
    double baseBPM, double targetBPM, float lowerRate, float upperRate) noexcept;

} // namespace velvora
