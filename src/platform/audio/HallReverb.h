#pragma once

#include <array>
#include <atomic>
#include <memory>

namespace velvora {

// Stereo reverb in the Freeverb manner, tuned as a large hall: about 20 ms of pre-delay, then per
// channel eight parallel damped combs and four all-passes in series; the right channel's delays
// are a little longer than the left's, which spreads the hall across the stereo field.
//
// The mix is a cross-fade, dry × (1 − wet) + hall × wet. Any thread sets the wet target; the
// render thread glides towards it block by block. At a wet share of exactly 0 the reverb does no
// work and the audio passes bit for bit; its delay lines are cleared then, so no stale hall
// returns when the mix opens again.
//
// All memory is taken at construction, for one sample rate. process() and reset() belong to the
// render thread: no allocation, no locks. A tiny constant offset in the hall's input keeps every
// value inside the feedback loops a normal float, so a long silent tail costs no more than music
// even where denormals are not flushed.
class HallReverb final {
public:
    explicit HallReverb(int sampleRate);
    ~HallReverb();
    HallReverb(const HallReverb&) = delete;
    HallReverb& operator=(const HallReverb&) = delete;

    // Any thread: wet share 0 … 1 (clamped); a value that is not finite is ignored.
    void setWet(float fraction) noexcept;
    [[nodiscard]] float wet() const noexcept { return target_.load(std::memory_order_relaxed); }

    // Render thread: reverberates in place.
    void process(float* left, float* right, int frames) noexcept;
    // Render thread: empties the hall and jumps to the wet target, for a voice that starts from
    // silence.
    void reset() noexcept;

private:
    static constexpr int kCombs = 8;
    static constexpr int kAllpasses = 4;

    struct Comb {
        float* buffer = nullptr;
        int size = 0;
        int index = 0;
        float store = 0; // the damping low-pass inside the loop
    };
    struct Allpass {
        float* buffer = nullptr;
        int size = 0;
        int index = 0;
    };
    struct Channel {
        std::array<Comb, kCombs> combs;
        std::array<Allpass, kAllpasses> allpasses;
    };

    void clear() noexcept;
    [[nodiscard]] float hall(Channel& channel, float input) const noexcept;

    double sampleRate_;
    std::unique_ptr<float[]> memory_; // every delay line, taken once
    std::size_t memorySize_ = 0;
    std::atomic<float> target_{0.0f};

    // Render thread.
    float* preDelay_ = nullptr;
    int preDelaySize_ = 0;
    int preDelayIndex_ = 0;
    Channel left_, right_;
    float wet_ = 0.0f; // the share heard at the end of the last block
    float feed_ = 0.0f; // how much of the input reaches the hall (0 … 1)
    bool empty_ = true; // the delay lines hold silence
};

} // namespace velvora
