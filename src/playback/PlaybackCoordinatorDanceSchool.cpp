// Dance-school mode: a track fades out towards its end and the lesson pauses there until "Weiter";
// a stem track bridges into a hold at its end instead, when its bridge can start.

#include "playback/ParameterAutomation.h"
#include "playback/PlaybackCoordinator.h"

#include <algorithm>

namespace velvora {

void PlaybackCoordinator::danceSchoolTick(double time)
{
    if (usingStems_) {
        if (inPhase<phase::OpeningBridgeBed>() || inPhase<phase::BridgeUnderTrack>()
            || inPhase<phase::BridgeAlone>())
            return;
        if (!trackEnd_.danceSchoolBridgeFailed) {
            if (currentPosition_ < std::max(duration_ - profile_.ambientOffset, 0.0))
                return;
            // One try per pass: a failed load is not repeated ten times a second.
            if (startAmbientBridge())
                return;
            trackEnd_.danceSchoolBridgeFailed = true;
        }
        // Without its bridge the stem track would end in silence with nothing to press; it ends
        // like a file track instead, and "Weiter" goes on.
    }
    if (inPhase<phase::SinglePause>())
        return;
    const double fade = std::clamp(profile_.fadeDuration, 1.0, 6.0);
    if (inPhase<phase::None>() && time >= duration_ - fade) {
        enterPhase(phase::DanceSchoolFade{});
        activeEngine().fade(0.0f, std::max(duration_ - time, 0.5));
    }
    if (time >= duration_ - 0.05)
        pauseAtSingleEnd();
}

void PlaybackCoordinator::pauseAtSingleEnd()
{
    if (inPhase<phase::SinglePause>())
        return;
    enterPhase(phase::SinglePause{});
    if (usingStems_)
        host_.active().pause();
    else
        singleEngine_->player().pause();
    assignIsPlaying(false);
}

void PlaybackCoordinator::continueAfterSinglePause()
{
    if (!inPhase<phase::SinglePause>()) {
        continueFromHold();
        return;
    }
    // The track plays again from its start (or the next one does): a new pass, its bridge gets a
    // new try.
    trackEnd_ = {};
    leaveDanceSchoolEnd();
    if (!queue_.isEmpty()) {
        advanceQueue();
        return;
    }
    activeEngine().seek(0);
    setPosition(0);
    assignIsPlaying(true);
}

void PlaybackCoordinator::leaveDanceSchoolEnd()
{
    // The end fade may still be running when the pause is left quickly; it must not silence what
    // plays next.
    automation_.cancelObject(activeFadeKey());
    activeEngine().setCrossfadeGain(1.0f);
    enterPhase(phase::None{});
}

const void* PlaybackCoordinator::activeFadeKey() noexcept
{
    return usingStems_ ? static_cast<const void*>(&host_.active())
                       : static_cast<const void*>(singleEngine_.get());
}

} // namespace velvora
