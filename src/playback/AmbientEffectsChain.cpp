/*
 * Holds the low-pass cut-off and the reverb wet share, clamps each value, and passes every change
 * to the effect unit. Timed moves run through the shared automation, whose ramps read and write
 * the values through this chain's setters under keys tied to this object.
 */
#include "playback/AmbientEffectsChain.h"

#include "platform/audio/AmbientEffects.h"

#include <algorithm>
#include <cmath>

namespace velvora {

using Curve = ParameterAutomation::AnimationCurve;

AmbientEffectsChain::AmbientEffectsChain(ParameterAutomation& automation, AmbientEffects& effects)
    : automation_(automation)
    , effects_(effects)
{
    // The unit starts at the chain's neutral values: the cut-off at 20000 Hz and the reverb dry,
    // sent as a wet share of 0.0.
    effects_.setCutoff(frequency_);
    effects_.setWet(wetDryMix_ / 100.0f);
}

AmbientEffectsChain::~AmbientEffectsChain()
{
    // The ramps' setters point at this chain.
    cancelRamps();
}

void AmbientEffectsChain::setFrequency(float hertz)
{
    // A NaN or infinite value is dropped, and the cut-off stays where it was.
    if (!std::isfinite(hertz))
        return;
    frequency_ = std::clamp(hertz, kMinimumFrequency, kOpenFrequency);
    effects_.setCutoff(frequency_);
}

void AmbientEffectsChain::setWetDryMix(float percent)
{
    if (!std::isfinite(percent))
        return;
    wetDryMix_ = std::clamp(percent, 0.0f, 100.0f);
    effects_.setWet(wetDryMix_ / 100.0f);
}

void AmbientEffectsChain::apply(const CrossfadeProfile& profile, double duration)
{
    // The profile's wet target is a fraction and the chain works in percent, so 0.35 becomes 35.
    move(profile.lowpassTargetHz, profile.reverbTargetWet * 100.0f, duration, Curve::easeIn);
}

void AmbientEffectsChain::reset(double duration)
{
    move(kOpenFrequency, 0.0f, duration, Curve::easeOut);
}

void AmbientEffectsChain::move(
    float frequency, float wetDryMix, double duration, ParameterAutomation::AnimationCurve wetCurve)
{
    // Ending the old ramps first lets the new ones start from the current values instead of
    // fighting a ramp that is still running.
    cancelRamps();
    automation_.ramp(
        frequencyKey(), frequency, duration, Curve::easeInOut, [this] { return frequency_; },
        [this](float hertz) { setFrequency(hertz); });
    automation_.ramp(
        wetDryMixKey(), wetDryMix, duration, wetCurve, [this] { return wetDryMix_; },
        [this](float percent) { setWetDryMix(percent); });
}

void AmbientEffectsChain::cancelRamps()
{
    automation_.cancel(frequencyKey());
    automation_.cancel(wetDryMixKey());
}

} // namespace velvora
