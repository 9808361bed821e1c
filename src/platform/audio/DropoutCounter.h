#pragma once

#include <atomic>
#include <cstdint>

namespace velvora {

// Counts the gaps in what an output delivered: callbacks whose library reported that the device
// ran dry, and callbacks that came later than the device's buffer could bridge. Only gaps in sound
// count: while the graph renders silence (paused, stopped, nothing loaded) a late callback is
// not heard. Fed by the render thread once per callback (lock-free, no allocation); read from any
// thread (see the threading page in AudioOutput.h).
class DropoutCounter final {
public:
    // The output's start(), on the thread that starts it (the guard's worker in the program),
    // before the stream's first callback or under the lock its callbacks run under, so never
    // beside onCallback(): the device holds `bufferSeconds` of audio, so a gap between two
    // callbacks longer than that means it ran out.
    void restart(double bufferSeconds) noexcept;
    // Render thread, at the start of every callback: `arrival` in seconds on a monotonic clock,
    // `frames` the size of the callback, `underflow` whether the library reported a gap,
    // `sounding` whether the audio before this callback was more than silence.
    void onCallback(
        double arrival, int frames, int sampleRate, bool underflow, bool sounding) noexcept;
    // A gap that the library reports apart from the callbacks.
    void onGap(bool sounding) noexcept;

    [[nodiscard]] int64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }

private:
    double bufferSeconds_ = 0.0;
    double lastArrival_ = -1.0;
    std::atomic<int64_t> count_{0};
};

} // namespace velvora
