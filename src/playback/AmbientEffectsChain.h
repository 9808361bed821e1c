#pragma once

#include "core/CrossfadeProfile.h"
#include "playback/ParameterAutomation.h"

namespace velvora {

class AmbientEffects;

// The treatment of a stem player's "other" stem: a low-pass followed by a hall reverb. Neutral
// (filter open at 20000 Hz, reverb dry) the stem sounds as it is; in the ambient sound the filter
// closes to the profile's lowpassTargetHz and the reverb opens to its reverbTargetWet, which turns
// the track's harmonic part into a soft, distant bed.
//
// The chain holds the two parameters on the main thread and forwards every change to the stem
// voice's effect unit, which glides to it on the render thread. Every move first ends the
// previous move's ramps, so a reset in the middle of an apply continues from wherever the values
// stand. Main thread only; the automation and the unit must outlive the chain.
class AmbientEffectsChain final {
public:
    static constexpr float kOpenFrequency = 20000.0f; // Hz
    static constexpr float kMinimumFrequency = 20.0f; // Hz

    AmbientEffectsChain(ParameterAutomation& automation, AmbientEffects& effects);
    ~AmbientEffectsChain();
    AmbientEffectsChain(const AmbientEffectsChain&) = delete;
    AmbientEffectsChain& operator=(const AmbientEffectsChain&) = delete;

    // Into the ambient sound over `duration` seconds: the cut-off eases in and out towards
    // lowpassTargetHz, the wet share eases in towards reverbTargetWet. At once for 0 or less.
    void apply(const CrossfadeProfile& profile, double duration);
    // Back to the neutral sound: the cut-off eases in and out to 20000 Hz, the wet share eases
    // out to 0. At once for 0 or less.
    void reset(double duration);
    // Ends the chain's own running ramps where they stand; other objects' ramps go on.
    void cancelRamps();

    // The low-pass cut-off in Hz, kept within kMinimumFrequency … kOpenFrequency.
    [[nodiscard]] float frequency() const noexcept { return frequency_; }
    void setFrequency(float hertz);
    // The reverb's wet/dry mix in percent, kept within 0 … 100.
    [[nodiscard]] float wetDryMix() const noexcept { return wetDryMix_; }
    void setWetDryMix(float percent);

private:
    [[nodiscard]] ParameterAutomation::Key frequencyKey() const
    {
        return {this, "lowpassFrequency"};
    }
    [[nodiscard]] ParameterAutomation::Key wetDryMixKey() const
    {
        return {this, "reverbWetDryMix"};
    }
    void move(float frequency, float wetDryMix, double duration,
        ParameterAutomation::AnimationCurve wetCurve);

    ParameterAutomation& automation_;
    AmbientEffects& effects_;
    float frequency_ = kOpenFrequency;
    float wetDryMix_ = 0.0f;
};

} // namespace velvora
