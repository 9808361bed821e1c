#pragma once

#include <atomic>

namespace velvora {

// Stereo 2nd-order Butterworth low-pass (RBJ biquad, Q = 1/√2) whose cut-off can be moved while
// it plays. Any thread sets the target; the render thread glides towards it on a logarithmic
// scale, recomputing the coefficients every kUpdateInterval frames while it moves, so a 60 Hz
// staircase of targets is heard as a smooth sweep.
//
// Fully open (a cut-off at or above openCutoff()) the filter steps out of the way: the audio
// passes bit for bit, so an untreated stem still cancels exactly against its source. Engaging
// and leaving that bypass cross-fades over kBypassFadeFrames, so neither is heard as a click.
//
// process() and reset() belong to the render thread: no allocation, no locks.
class BiquadLowpass final {
public:
    static constexpr float kOpenHz = 20000.0f; // the neutral cut-off
    static constexpr float kMinimumHz = 20.0f;
    static constexpr int kUpdateInterval = 32; // frames between coefficient updates
    static constexpr int kBypassFadeFrames = 64;

    explicit BiquadLowpass(int sampleRate);

    // Any thread. Clamped to kMinimumHz … openCutoff(); a value that is not finite is ignored.
    void setCutoff(float hertz) noexcept;
    [[nodiscard]] float cutoff() const noexcept { return target_.load(std::memory_order_relaxed); }

    // kOpenHz, or a little below Nyquist when the sample rate leaves no room for it.
    [[nodiscard]] float openCutoff() const noexcept { return openHz_; }

    // Render thread: filters in place.
    void process(float* left, float* right, int frames) noexcept;
    // Render thread: forgets the filter's memory and jumps to the target, for a voice that starts
    // from silence (a glide from a stale cut-off would be heard as a sweep).
    void reset() noexcept;

private:
    struct Channel {
        double x1 = 0, x2 = 0; // last inputs
        double y1 = 0, y2 = 0; // last outputs
    };

    void updateCoefficients() noexcept;
    void engage() noexcept;
    void remember(Channel& channel, const float* samples, int frames) noexcept;
    void filter(
        Channel& channel, float* samples, int frames, float fadeFrom, float fadeStep) noexcept;

    double sampleRate_;
    float openHz_;
    double logOpen_; // log2 of openHz_
    double glide_; // share of the remaining distance covered per update interval
    double maxGlideStep_; // octaves per update interval
    std::atomic<float> target_;

    // Render thread.
    double logCutoff_; // log2 of the cut-off the coefficients stand for
    double b0_ = 1, a1_ = 0, a2_ = 0; // b1 = 2·b0 and b2 = b0 for a low-pass
    bool running_ = false; // false: bypassed
    float mix_ = 0; // share of the filtered signal while running (0 … 1)
    Channel left_, right_;
};

} // namespace velvora
