#pragma once

#include "platform/audio/GraphVoice.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace velvora {

// What an engine (one file or four stems) knows of where it stands, beside its voice's snapshot.
struct EnginePosition {
    bool loaded = false;
    double fileSampleRate = 0.0;
    int64_t generation = 0; // of the latest schedule
    bool ended = false; // the end report of the latest schedule has arrived
    double endFrame = 0.0; // where it ended
    int64_t startFrameOffset = 0; // where the latest schedule starts

    // Seconds into the file. One rule for both engines: the playhead reads whichever plays and
    // must not be able to tell them apart.
    [[nodiscard]] double timeOf(const VoiceSnapshot& snapshot) const noexcept
    {
        const bool ours = loaded && fileSampleRate > 0 && snapshot.generation == generation;
        // The rest of a schedule whose end has been rendered is still heard where it is.
        if (ours && (snapshot.state == VoiceState::playing || snapshot.state == VoiceState::paused))
            return snapshot.heardFrame / fileSampleRate;
        if (ended && fileSampleRate > 0)
            return endFrame / fileSampleRate;
        // A schedule that has run out stays at its end while its report is on the way.
        if (ours && snapshot.state == VoiceState::ended)
            return snapshot.heardFrame / fileSampleRate;
        // Until the latest schedule is heard, its start is what is shown.
        return static_cast<double>(startFrameOffset) / std::max(fileSampleRate, 1.0);
    }
};

// Whether the schedule `generation`, which starts at startFrameOffset, is being heard: a new track
// fades such a sound out under its start, where one still in its lead simply stops.
[[nodiscard]] inline bool heardPastItsStart(
    const VoiceSnapshot& heard, int64_t generation, int64_t startFrameOffset) noexcept
{
    return heard.generation == generation && heard.state == VoiceState::playing
        && heard.heardFrame > static_cast<double>(startFrameOffset);
}

// The device frame at which a schedule heard at source frame `heardFrame` on device frame
// `heardDeviceFrame` reaches source frame `end`, playing `rate` source frames per device frame.
[[nodiscard]] inline int64_t deviceFrameAt(
    int64_t end, double heardFrame, int64_t heardDeviceFrame, double rate) noexcept
{
    const double left = std::max(static_cast<double>(end) - heardFrame, 0.0);
    return heardDeviceFrame + static_cast<int64_t>(std::llround(left / std::max(rate, 1e-3)));
}

} // namespace velvora
