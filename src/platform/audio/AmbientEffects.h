#pragma once

#include "platform/audio/BiquadLowpass.h"
#include "platform/audio/HallReverb.h"

namespace velvora {

// The treatment of a stem voice's "other" stem: the low-pass, then the hall. Neutral (filter open,
// hall dry) it passes the audio bit for bit. Any thread sets the targets; process() and reset()
// belong to the render thread and never allocate or lock.
class AmbientEffects final {
public:
    explicit AmbientEffects(int sampleRate)
        : lowpass_(sampleRate)
        , reverb_(sampleRate)
    {
    }

    void setCutoff(float hertz) noexcept { lowpass_.setCutoff(hertz); }
    [[nodiscard]] float cutoff() const noexcept { return lowpass_.cutoff(); }
    void setWet(float fraction) noexcept { reverb_.setWet(fraction); }
    [[nodiscard]] float wet() const noexcept { return reverb_.wet(); }

    void process(float* left, float* right, int frames) noexcept
    {
        lowpass_.process(left, right, frames);
        reverb_.process(left, right, frames);
    }
    // For a voice that starts from silence: no old tail, no glide from stale settings.
    void reset() noexcept
    {
        lowpass_.reset();
        reverb_.reset();
    }

private:
    BiquadLowpass lowpass_;
    HallReverb reverb_;
};

} // namespace velvora
