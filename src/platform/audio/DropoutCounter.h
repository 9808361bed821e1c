#pragma once

#include <atomic>
#include <cstdint>

namespace velvora {

// Counts the gaps in what an output delivered: callbacks whose library reported that the device
// ran dry, callbacks that came later than the device's buffer could bridge, and cycles that a
// server with a clock of its own ran without this output. Only gaps in sound count: while the
// graph renders silence (paused, stopped, nothing loaded) a late callback is not heard. Fed by the
// render thread once per callback (lock-free, no allocation); read from any thread (see the
// threading page in AudioOutput.h).
class DropoutCounter final {
public:
    // The output's start(), on the thread that starts it (the guard's worker in the program),
    // before the stream's first callback or under the lock its callbacks run under, so never
    // beside onCallback() or onCycle(): the device holds `bufferSeconds` of audio, so a gap
    // between two callbacks longer than that means it ran out.
    void restart(double bufferSeconds) noexcept;
    // Render thread, at the start of every callback: `arrival` in seconds on a monotonic clock,
    // `frames` the size of the callback, `underflow` whether the library reported a gap,
    // `sounding` whether the audio before this callback was more than silence.
    void onCallback(
        double arrival, int frames, int sampleRate, bool underflow, bool sounding) noexcept;
    // Render thread, at the start of every callback of a server that runs its own cycles and says
    // where each begins on its clock (PipeWire): `position` and `duration` in the clock's frames
    // at `clockRate` of the clock numbered `clock`. A cycle that begins past the end of the last
    // one this output filled ran without it, and the sink played nothing from it there. A callback
    // later than twice the cycle, the most a device behind such a server holds, counts too: the
    // server's own timer may have slept, which the positions do not show.
    void onCycle(double arrival, uint32_t clock, uint64_t position, uint64_t duration,
        int clockRate, bool underflow, bool sounding) noexcept;
    // A gap that the library reports apart from the callbacks.
    void onGap(bool sounding) noexcept;

    [[nodiscard]] int64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }

private:
    double bufferSeconds_ = 0.0;
    double lastArrival_ = -1.0;
    bool cycleKnown_ = false;
    uint32_t clock_ = 0;
    uint64_t cycleStart_ = 0; // of the last cycle this output filled, in the clock's frames
    uint64_t cycleFrames_ = 0;
    double cycleSeconds_ = 0.0;
    std::atomic<int64_t> count_{0};
};

} // namespace velvora
