#pragma once

#include "platform/sched/ScopedSteps.h"
#include "playback/ParameterAutomation.h"
#include "playback/PlaybackEngine.h"

#include <cstdint>

namespace velvora {

// What an engine (one file or four stems) knows of its latest schedule, and what a new request
// does to the sound it still makes heard: one rule for both (see PlaybackEngine::supersede). The
// engine owns one; every operation is handed the engine it belongs to.
struct SupersedeState {
    // Of the latest schedule; a report of another generation is stale.
    int64_t generation = 0;
    // The sound is from before a request (a load, or supersede()) and not let go yet.
    bool replacing = false;
    // The latest schedule's end report has arrived: the position stays at the end rather than
    // falling back to its start, and a resume starts the track again.
    bool ended = false;

    // Heard, the sound plays on with its end no longer counted; not heard yet, or no longer, it
    // stops.
    void supersede(PlaybackEngine& engine)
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

    // What a resume does where there is nothing of the latest track to continue: a sound from
    // before a load or a new request is not continued (it stops, and the new track waits for
    // play), and after the end the voice has nothing left, so the track starts over. True when it
    // did either; otherwise the engine continues its paused voice.
    [[nodiscard]] bool stopsOrStartsOverOnResume(PlaybackEngine& engine) const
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

    // The sound fades out over `seconds` and then stops, unless the engine was taken over or
    // stopped meanwhile; whatever plays there next starts at the gain the engine had. The steps
    // are the engine's, so that none outlives this state.
    void fadeOut(
        PlaybackEngine& engine, ScopedSteps& steps, ParameterAutomation& automation, double seconds)
    {
        if (!replacing)
            return;
        const float gain = engine.crossfadeGain();
        const int64_t faded = generation;
        engine.fade(0.0f, seconds);
        (void)steps.after(seconds, [this, &engine, &automation, faded, gain] {
            if (!replacing || faded != generation)
                return; // taken over, or stopped, meanwhile
            automation.cancelObject(&engine);
            engine.stop();
            engine.setCrossfadeGain(gain);
        });
    }
};

} // namespace velvora
