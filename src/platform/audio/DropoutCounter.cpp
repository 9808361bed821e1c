#include "platform/audio/DropoutCounter.h"

#include <algorithm>

namespace velvora {

void DropoutCounter::restart(double bufferSeconds) noexcept
{
    bufferSeconds_ = std::max(bufferSeconds, 0.0);
    lastArrival_ = -1.0;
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

void DropoutCounter::onGap(bool sounding) noexcept
{
    if (sounding)
        count_.fetch_add(1, std::memory_order_relaxed);
}

} // namespace velvora
