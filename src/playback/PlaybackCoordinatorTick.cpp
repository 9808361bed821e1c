// The position ten times a second and a track's end: the tick decides in plain playback which
// transition starts (the ambient bridge through the crossfade controller's cues, the volume
// crossfade by its lead, the dance-school end) and when a track has ended. What follows the end,
// and which transition the queue's next track comes by: PlaybackCoordinatorQueueFollow.cpp.

#include "playback/PlaybackCoordinator.h"
#include "playback/PlaybackCoordinatorSupport.h"

#include <algorithm>
#include <cmath>

namespace velvora {

void PlaybackCoordinator::startPositionTimer()
{
    if (positionTimer_ != TaskId{})
        steps_.cancel(positionTimer_);
    positionTimer_ = steps_.every(tickInterval, [this] { tick(); });
}

void PlaybackCoordinator::setPosition(double seconds)
{
    currentPosition_ = seconds;
    playhead_.setPosition(seconds);
}

void PlaybackCoordinator::tick()
{
    if (shownOnceHeard_ && showsTrackStillHeard())
        return;
    if (!hasTrack_ || inPhase<phase::OpeningTrack>())
        return;
    // While a loop sounds in place of the track, or a track comes in out of one, the position is
    // the loop's (or the track's end), and nothing of the track's own course (cues, end) runs.
    if (const std::optional<double> shown = positionInPlaceOfTrack()) {
        setPosition(*shown);
        return;
    }
    const double t = activeEngine().currentTime();
    setPosition(cappedToDuration(t));

    // In a queue follow the track's end has been taken; what is left is to show it running out.
    if (transitioning() || volumeCrossfading() || queueFollowing() || !isPlaying_
        || !(duration_ > 0))
        return;

    // The header claimed too little: nothing ends or fades at its claim, and once the real end
    // is known the total follows and all of this goes by it.
    if (activeEngine().playsPastDuration())
        return;

    if (profile_.danceSchoolMode) {
        danceSchoolTick(t);
        return;
    }

    // What a transition starts now sounds after what is already rendered: it goes by that.
    const double rendered = std::min(duration_, activeEngine().renderedTime());
    if (usingStems_)
        controller_.update(rendered);

    if (!volumeCrossfading() && !controller_.isArmed()
        && nextTransitionKind() == TransitionKind::volume) {
        const double lead = volumeCrossfadeLead(profile_);
        if (rendered >= duration_ - lead)
            startVolumeCrossfade(std::min(lead, std::max(0.5, duration_ - rendered)));
    }

    if (queue_.isEmpty() && !controller_.isArmed() && !volumeCrossfading()
        && !trackEnd_.approachingEndFired && currentPosition_ >= duration_ - 5.0) {
        trackEnd_.approachingEndFired = true;
        if (onApproachingEnd)
            onApproachingEnd();
    }

    // A volume crossfade whose files are still opening has the next track in hand: the follow's
    // lead reaches as far back as the crossfade's, and taking over would drop it in the tick it
    // began. Its failure leaves the follow to the next tick, the track's own end to its end report.
    if (controller_.isArmed() || volumeCrossfading() || inPhase<phase::OpeningVolumeIncoming>())
        return;
    const bool followedInQueue = profile_.queueMode && !queue_.isEmpty();
    if (currentPosition_ >= duration_ - (followedInQueue ? kQueueFollowLead : 0.05))
        endPassOnce();
}

bool PlaybackCoordinator::showsTrackStillHeard()
{
    // A hand-over under way shows the request's track as the new one is heard.
    if (!somethingFromBeforeSounds() && handOverWatch_ == TaskId{}) {
        showRequestedTrack();
        return false;
    }
    const ShownOnceHeard& shown = *shownOnceHeard_;
    setPosition(shown.position + shown.rate * (steps_.now() - shown.askedAt));
    return true;
}

double PlaybackCoordinator::cappedToDuration(double seconds) const noexcept
{
    return duration_ > 0 ? std::min(duration_, seconds) : seconds;
}

std::optional<double> PlaybackCoordinator::positionInPlaceOfTrack()
{
    // A bridged track that has ended stands at its end: while its loop sounds alone, once it is
    // parked there, and while the next track is opened and fades in out of that loop.
    if (inPhase<phase::BridgeAlone>() || inPhase<phase::ParkedAtEnd>())
        return duration_;
    // The loop sounds at full level from the moment it starts, while the track fades out under it
    // (or stays silent, when the hold began in a pause).
    if (const phase::HoldCrossfade* crossfade = phaseAs<phase::HoldCrossfade>())
        return heldLoopPosition(host_.standby(), crossfade->hold);
    if (const phase::Holding* holding = phaseAs<phase::Holding>())
        return heldLoopPosition(host_.active(), holding->hold);
    // Out of a loop the player shows the track it has shown, with the loop that sounded in its
    // place (the active player until the swap), while the next track is opened and while it fades
    // in: the title, the length and the time go over to that track together, when it has come in.
    const auto leftLoop = [this](const std::optional<phase::HeldLoop>& hold) {
        return hold ? heldLoopPosition(host_.active(), *hold) : duration_;
    };
    if (const phase::OpeningIncoming* opening = phaseAs<phase::OpeningIncoming>())
        return leftLoop(opening->hold);
    if (const phase::LoopCrossfade* crossfade = phaseAs<phase::LoopCrossfade>())
        return leftLoop(crossfade->hold);
    return std::nullopt;
}

double PlaybackCoordinator::heldLoopPosition(
    const StemPlayer& loop, const phase::HeldLoop& hold) const
{
    if (hold.atEnd)
        return duration_;
    // A looping player's time runs on through the repeats. What repeats is the region as the
    // player fitted it into the file (at least its shortest loop, moved back from the file's
    // end), which is not always the region asked for.
    double start = hold.loopStart;
    double length = hold.loopLength;
    if (loop.isLooping() && loop.fileSampleRate() > 0) {
        start = static_cast<double>(loop.loopStartFrame()) / loop.fileSampleRate();
        length = static_cast<double>(loop.loopFrameCount()) / loop.fileSampleRate();
    }
    const double t = loop.currentTime();
    if (!(length > 0))
        return cappedToDuration(t);
    double r = std::fmod(t - start, length);
    if (r < 0)
        r += length;
    return cappedToDuration(start + r);
}

void PlaybackCoordinator::handleSingleEngineFinished()
{
    if (volumeCrossfading() || inPhase<phase::SinglePause>())
        return;
    if (profile_.danceSchoolMode) {
        // The tick can miss the last 50 ms of a file; the file's own end is then the pause point,
        // or the lesson would hang in silence with the track still marked as playing.
        if (!usingStems_ && hasTrack_)
            pauseAtSingleEnd();
        return;
    }
    endPassOnce();
}

void PlaybackCoordinator::handleStemPlayerFinished()
{
    if (!usingStems_)
        return;
    // Only plain playback, the end fade of dance-school mode and a bridge under the track let
    // a player's end through; the other phases own the players.
    if (inPhase<phase::BridgeUnderTrack>()) {
        mainEndedInBridge();
        return;
    }
    // The track ended before the files of its bridge or crossfade were open: it ends as it
    // would without them.
    if (inPhase<phase::OpeningBridgeBed>() || inPhase<phase::OpeningVolumeIncoming>())
        enterPhase(phase::None{});
    if (!inPhase<phase::None>() && !inPhase<phase::DanceSchoolFade>())
        return;
    if (profile_.danceSchoolMode) {
        // No bridge or hold took this end over (it could not start), so the lesson pauses here
        // and waits for "Weiter" instead of standing silent with nothing to press.
        if (hasTrack_)
            pauseAtSingleEnd();
        return;
    }
    endPassOnce();
}

void PlaybackCoordinator::endPassOnce()
{
    // The tick may have ended the track a moment before the engine's own report arrives; one end
    // per pass, or the run would finish twice.
    if (trackEnd_.handled)
        return;
    trackEnd_.handled = true;
    trackEnding();
}

} // namespace velvora
