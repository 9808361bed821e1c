#pragma once

#include "platform/sched/ScopedSteps.h"
#include "playback/ParameterAutomation.h"
#include "playback/PlaybackEngine.h"

#include <cstdint>

namespace velvora {

// What a new request does to the sound an engine (one file or four stems) still makes heard, one
// rule for both (see PlaybackEngine::supersede). `replacing` and `generation` are the engine's
// own: its sound is from before the request while `replacing` holds, and a schedule of its own
// after the request counts the generation on.

// Heard, the sound plays on with its end no longer counted; not heard yet, or no longer, it stops.
inline void supersedeSound(
    PlaybackEngine& engine, bool& replacing, int64_t& generation, bool& ended)
{
    if (replacing)
        return; // a request before: what it left sounding waits for the newest track
    if (!engine.isHeard()) {
        engine.stop();
        return;
    }
    ++generation; // its end no longer counts
    ended = false;
    replacing = true;
}

// What a resume does where there is nothing of the latest track to continue, one rule for both
// engines: a sound from before a load or a new request is not continued (it stops, and the new
// track waits for play), and after the end the voice has nothing left, so the track starts over.
// True when it did either; otherwise the engine continues its paused voice.
[[nodiscard]] inline bool stopsOrStartsOverOnResume(
    PlaybackEngine& engine, bool replacing, bool ended)
{
    if (replacing) {
        engine.stop();
        return true;
    }
    if (ended) {
        engine.play();
        return true;
    }
    return false;
}

// The sound fades out over `seconds` and then stops, unless the engine was taken over or stopped
// meanwhile; whatever plays there next starts at the gain the engine had.
inline void fadeOutSupersededSound(PlaybackEngine& engine, ScopedSteps& steps,
    ParameterAutomation& automation, const bool& replacing, const int64_t& generation,
    double seconds)
{
    if (!replacing)
        return;
    const float gain = engine.crossfadeGain();
    const int64_t faded = generation;
    engine.fade(0.0f, seconds);
    (void)steps.after(seconds, [&engine, &automation, &replacing, &generation, faded, gain] {
        if (!replacing || faded != generation)
            return; // taken over, or stopped, meanwhile
        automation.cancelObject(&engine);
        engine.stop();
        engine.setCrossfadeGain(gain);
    });
}

} // namespace velvora
