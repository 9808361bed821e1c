// The position ten times a second, a track's end and the queue: the tick decides in plain playback
// which transition starts (the ambient bridge through the crossfade controller's cues, the volume
// crossfade by its lead, the dance-school end) and when a track has ended.

#include "playback/PlaybackCoordinator.h"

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
    if (!hasTrack_ || inPhase<phase::OpeningTrack>())
        return;
    const phase::OpeningIncoming* opening = phaseAs<phase::OpeningIncoming>();
    if (inPhase<phase::BridgeAlone>() || inPhase<phase::ParkedAtEnd>()
        || (opening && !opening->hold)) {
        setPosition(duration_);
        return;
    }
    const double t = activeEngine().currentTime();
    setPosition(duration_ > 0 ? std::min(duration_, t) : t);

    // A loop sounds in place of the track: the position stays within the loop.
    const phase::Holding* holding = phaseAs<phase::Holding>();
    const phase::HeldLoop* hold
        = holding ? &holding->hold : (opening && opening->hold ? &*opening->hold : nullptr);
    if (hold && isPlaying_ && duration_ > 0) {
        if (hold->atEnd) {
            setPosition(duration_);
        } else if (hold->loopLength > 0) {
            double r = std::fmod(t - hold->loopStart, hold->loopLength);
            if (r < 0)
                r += hold->loopLength;
            setPosition(hold->loopStart + r);
        }
        return;
    }

    if (transitioning() || volumeCrossfading() || !isPlaying_ || !(duration_ > 0))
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

    if (controller_.isArmed() || volumeCrossfading())
        return;
    if (currentPosition_ >= duration_ - 0.05)
        endPassOnce();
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
    trackEnded();
}

void PlaybackCoordinator::trackEnded()
{
    if (profile_.queueMode && !queue_.isEmpty()) {
        advanceQueue();
        return;
    }
    assignIsPlaying(false);
    setPosition(duration_);
    if (onRunFinished)
        onRunFinished();
}

// --- The queue ---

void PlaybackCoordinator::advanceQueue()
{
    settleForNewTrack();
    if (queue_.isEmpty())
        return;
    const Track next = queue_.takeFirst();
    refreshQueueHeadStems();
    emit queueChanged();
    updateNextTitle();
    play(next);
}

void PlaybackCoordinator::takeIncomingTrack(const Track& track)
{
    if (!queue_.isEmpty() && queue_.first().id == track.id) {
        queue_.removeFirst();
        refreshQueueHeadStems();
        emit queueChanged();
    }
    currentTrack_ = track;
    updateNowPlaying();
}

void PlaybackCoordinator::updateNextTitle()
{
    nextTitle_ = queue_.isEmpty() ? std::nullopt : std::optional<QString>(queue_.first().title);
    emit nextTitleChanged();
}

void PlaybackCoordinator::prepareController()
{
    controller_.arm(duration_, nextTransitionKind() == TransitionKind::ambient);
}

void PlaybackCoordinator::rearmTransition()
{
    // Called after a change of the queue or of a track's stems: the next track may have gained or
    // lost its stems.
    refreshQueueHeadStems();
    if (!usingStems_ || !hasTrack_)
        return;
    if (!inPhase<phase::None>() && !inPhase<phase::DanceSchoolFade>()
        && !inPhase<phase::SinglePause>())
        return;
    prepareController();
}

void PlaybackCoordinator::refreshQueueHeadStems()
{
    queueHeadHasStems_ = !queue_.isEmpty() && stems(queue_.first()).has_value();
}

std::optional<TransitionKind> PlaybackCoordinator::nextTransitionKind() const
{
    if (!profile_.queueMode || profile_.danceSchoolMode || queue_.isEmpty())
        return std::nullopt;
    const bool bothStems = usingStems_ && queueHeadHasStems_;
    return profile_.firstEnabledTransition(bothStems
            ? QList<TransitionKind>{TransitionKind::ambient, TransitionKind::volume,
                TransitionKind::sequential}
            : QList<TransitionKind>{TransitionKind::volume, TransitionKind::sequential});
}

} // namespace velvora
