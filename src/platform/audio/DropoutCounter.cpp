#include "platform/audio/DropoutCounter.h"

#include <algorithm>

namespace velvora {

void DropoutCounter::restart(double bufferSeconds) noexcept
{
    bufferSeconds_ = std::max(bufferSeconds, 0.0);
    lastArrival_ = -1.0;
    cycleKnown_ = false;
    cycleStart_ = 0;
    cycleFrames_ = 0;
    cycleSeconds_ = 0.0;
}

void DropoutCounter::onCallback(
    double arrival, int frames, int sampleRate, bool underflow, bool sounding) noexcept
{
    // Callbacks may come in bursts when the device's period is larger than one callback, so a
    // single callback's length is no measure; what the device holds is.
    const double callbackSeconds = sampleRate > 0 ? static_cast<double>(frames) / sampleRate : 0.0;
    const double allowed = std::max(bufferSeconds_, callbackSeconds);
    const bool late = lastArrival_ >= 0.0 && arrival - lastArrival_ > allowed;
    lastArrival_ = arrival;
    if ((underflow || late) && sounding)
        count_.fetch_add(1, std::memory_order_relaxed);
}

void DropoutCounter::onCycle(double arrival, uint32_t clock, uint64_t position, uint64_t duration,
    int clockRate, bool underflow, bool sounding) noexcept
{
    // Where a cycle that follows without a gap begins: sinks differ in whether they count a cycle
    // that changes its length from the old length or the new, so either is no gap. Another clock
    // (the stream moved to another sink) counts from a position of its own.
    const bool skipped = cycleKnown_ && clock == clock_
        && position > cycleStart_ + std::max(cycleFrames_, duration);
    const double seconds = clockRate > 0 ? static_cast<double>(duration) / clockRate : 0.0;
    // A cycle that grows is waited for as long as its new length, one that shrinks as long as the
    // old one still being played.
    const double allowed = 2.0 * std::max(seconds, cycleSeconds_);
    const bool late = lastArrival_ >= 0.0 && arrival - lastArrival_ > allowed;
    cycleKnown_ = true;
    clock_ = clock;
    cycleStart_ = position;
    cycleFrames_ = duration;
    cycleSeconds_ = seconds;
    lastArrival_ = arrival;
    if ((underflow || skipped || late) && sounding)
        count_.fetch_add(1, std::memory_order_relaxed);
}

void DropoutCounter::onGap(bool sounding) noexcept
{
    if (sounding)
        count_.fetch_add(1, std::memory_order_relaxed);
}

} // namespace velvora
