// The transition phase and what interrupts it. Each column of the table in TransitionPhase.h is one
// function here that answers it for every phase; the steps it takes (undo a crossfade, park a
// bridged track at its end, ...) live with their transition.

#include "playback/ParameterAutomation.h"
#include "playback/PlaybackCoordinator.h"
#include "playback/PlaybackCoordinatorSupport.h"

#include <algorithm>
#include <cmath>

namespace velvora {

void PlaybackCoordinator::enterPhase(TransitionPhase next)
{
    transition_ = std::move(next);
    const phase::OpeningIncoming* opening = phaseAs<phase::OpeningIncoming>();
    // The bridge's loop sounds alone until the next track's stems are open.
    const bool bridge = inPhase<phase::OpeningBridgeBed>() || inPhase<phase::BridgeUnderTrack>()
        || inPhase<phase::BridgeAlone>() || (opening && !opening->hold);
    const bool holding = inPhase<phase::HoldCrossfade>() || inPhase<phase::Holding>();
    const bool single = inPhase<phase::SinglePause>();
    if (inAmbientBridge_ != bridge)
        assignInAmbientBridge(bridge);
    if (holdingAmbient_ != holding)
        assignHoldingAmbient(holding);
    if (awaitingSingleResume_ != single)
        assignAwaitingSingleResume(single);
}

// --- The columns of the interruption table ---

void PlaybackCoordinator::forgetInterruptedState()
{
    forgetAutoResume();
    crossfadeArming_.failedIncomingTrackID.reset();
}

void PlaybackCoordinator::forgetAutoResume()
{
    autoResumeID_.reset();
}

void PlaybackCoordinator::settleForHalt()
{
    forgetInterruptedState();
    // What sounded from before stops with the halt: the track asked for is what is left.
    showRequestedTrack();
    if (inPhase<phase::OpeningVolumeIncoming>() || inPhase<phase::OpeningBridgeBed>()) {
        enterPhase(phase::None{}); // nothing has started to sound yet
    } else if (inPhase<phase::VolumeCrossfade>()) {
        undoVolumeCrossfade();
    } else if (inPhase<phase::BridgeUnderTrack>()) {
        cancelAmbientBridge();
    } else if (inPhase<phase::BridgeAlone>()) {
        parkAtEnd();
    } else if (inPhase<phase::OpeningHoldBed>() || inPhase<phase::HoldCrossfade>()) {
        undoHoldCrossfade();
    } else if (const phase::OpeningIncoming* opening = phaseAs<phase::OpeningIncoming>()) {
        // Nothing has started to come in yet: back to the loop's own resting state.
        if (opening->hold) {
            const phase::HeldLoop hold = *opening->hold;
            enterPhase(phase::Holding{hold});
        } else {
            parkAtEnd();
        }
    } else if (const phase::LoopCrossfade* crossfade = phaseAs<phase::LoopCrossfade>()) {
        if (crossfade->outgoing) {
            const QUuid token = crossfade->token;
            completeLoopCrossfadeAtOnce(token);
        } else {
            cancelTransitionFades();
            enterPhase(phase::None{});
        }
    } else if (inPhase<phase::DanceSchoolFade>()) {
        leaveDanceSchoolEnd();
    } else if (queueFollowing()) {
        // The playing track ended before the next one was heard: it waits at its end, and play
        // moves on to the next one.
        const bool ended = !activeEngine().isHeard();
        if (!leaveQueueFollow() && ended) {
            trackEnd_.handled = true;
            setPosition(duration_);
            enterPhase(phase::ParkedAtEnd{});
        }
    }
    // A hold, the single pause and a parked end are resting states already; a track that opens
    // waits on, paused.
}

PlaybackCoordinator::SeekEffect PlaybackCoordinator::settleForSeek()
{
    // A loop sounds in place of the track, or one track crossfades into another: the track's own
    // timeline is not what is heard.
    if (inPhase<phase::HoldCrossfade>() || inPhase<phase::Holding>()
        || inPhase<phase::OpeningIncoming>() || inPhase<phase::LoopCrossfade>()
        || inPhase<phase::BridgeAlone>())
        return SeekEffect::none;
    // The track has no timeline of its own yet: it starts there once it is open.
    if (inPhase<phase::OpeningTrack>())
        return SeekEffect::startsWhenOpen;
    if (inPhase<phase::OpeningHoldBed>())
        undoHoldCrossfade();
    else if (inPhase<phase::OpeningVolumeIncoming>() || inPhase<phase::OpeningBridgeBed>())
        enterPhase(phase::None{});
    else if (inPhase<phase::BridgeUnderTrack>())
        cancelAmbientBridge();
    else if (inPhase<phase::VolumeCrossfade>())
        undoVolumeCrossfade();
    else if (inPhase<phase::DanceSchoolFade>() || inPhase<phase::SinglePause>())
        leaveDanceSchoolEnd();
    else if (inPhase<phase::ParkedAtEnd>())
        enterPhase(phase::None{}); // the ended track is the active player again
    else if (queueFollowing())
        leaveQueueFollow();
    return SeekEffect::seeks;
}

void PlaybackCoordinator::settleForNewTrack()
{
    forgetInterruptedState();
    if (inPhase<phase::OpeningVolumeIncoming>() || inPhase<phase::OpeningBridgeBed>()) {
        enterPhase(phase::None{}); // nothing has started to sound yet
    } else if (inPhase<phase::VolumeCrossfade>()) {
        undoVolumeCrossfade();
    } else if (inPhase<phase::BridgeUnderTrack>() || inPhase<phase::BridgeAlone>()) {
        cancelAmbientBridge();
    } else if (inPhase<phase::OpeningHoldBed>() || inPhase<phase::HoldCrossfade>()) {
        undoHoldCrossfade();
    } else if (const phase::OpeningIncoming* opening = phaseAs<phase::OpeningIncoming>()) {
        // Nothing has started to come in yet: the loop stops.
        if (opening->hold)
            enterPhase(phase::None{});
        else
            stopBridgeLoopForNewTrack();
    } else if (inPhase<phase::LoopCrossfade>()) {
        cancelTransitionFades();
        enterPhase(phase::None{});
    } else if (inPhase<phase::DanceSchoolFade>()) {
        leaveDanceSchoolEnd();
    } else if (queueFollowing()) {
        leaveQueueFollow();
    }
    // A hold, the single pause and a parked end are resting states; the new track ends them as it
    // starts. A track that opens is replaced by the new one.
}

bool PlaybackCoordinator::settleForHold()
{
    // The hold takes over from plain playback and from what moves towards the track's end; a
    // loop that already sounds in place of the track, or a crossfade out of one, keeps its course.
    if (inPhase<phase::BridgeAlone>()) {
        holdAtTrackEnd(); // the bridge's loop sounds alone already: it becomes the hold
        return false;
    }
    if (inPhase<phase::OpeningVolumeIncoming>() || inPhase<phase::OpeningBridgeBed>())
        enterPhase(phase::None{});
    else if (inPhase<phase::BridgeUnderTrack>())
        cancelAmbientBridge();
    else if (inPhase<phase::VolumeCrossfade>())
        undoVolumeCrossfade();
    else if (inPhase<phase::DanceSchoolFade>())
        leaveDanceSchoolEnd();
    else if (queueFollowing())
        leaveQueueFollow();
    // A hold that opens, a track that opens, the loop phases, the single pause and a parked end
    // are left alone.
    return inPhase<phase::None>();
}

void PlaybackCoordinator::cancelTransitionFades()
{
    automation_.cancelAll();

    // The standby player and the secondary engine stop, and every engine is back at full level
    // (each call acts on its own voice alone, so their order does not matter).
    host_.standby().stop();
    secondaryEngine_->stop();
    coordinator::forEachEngine(
        *this, [](PlaybackEngine& engine) { engine.setCrossfadeGain(1.0f); });
}

// --- Pause, stop and seek ---

void PlaybackCoordinator::togglePlayPause()
{
    if (!hasTrack_)
        return;
    if (isPlaying_) {
        settleForHalt();
        pauseEngines();
        assignIsPlaying(false);
        return;
    }
    if (inPhase<phase::OpeningTrack>()) {
        assignIsPlaying(true); // it starts once its files are open
        return;
    }
    if (inPhase<phase::SinglePause>()) {
        continueAfterSinglePause(); // play acts as "Weiter"
        return;
    }
    if (inPhase<phase::ParkedAtEnd>()) {
        continueFromParked();
        return;
    }
    // An engine that played to its end starts its file again; that new pass ends once more, or
    // the once-per-track end would keep a replayed track from ever finishing its run.
    if (trackEnd_.handled && duration_ > 0 && currentPosition_ >= duration_ - 0.05)
        trackEnd_ = trackEnd_.rewound();
    activeEngine().resume();
    assignIsPlaying(true);
}

void PlaybackCoordinator::stop()
{
    settleForHalt();
    pauseEngines();
    assignIsPlaying(false);
}

void PlaybackCoordinator::stopTransitions()
{
    settleForHalt();
}

void PlaybackCoordinator::seek(double fraction)
{
    if (!hasTrack_ || !(duration_ > 0) || std::isnan(fraction))
        return;
    switch (settleForSeek()) {
    case SeekEffect::none:
        return;
    case SeekEffect::startsWhenOpen: {
        phase::OpeningTrack& opening = *phaseAs<phase::OpeningTrack>();
        opening.startFraction = std::clamp(fraction, 0.0, 1.0);
        setPosition(opening.startFraction * duration_);
        assignIsPlaying(true);
        return;
    }
    case SeekEffect::seeks:
        break;
    }
    const double f = std::max(std::min(fraction, 1.0), 0.0);
    const double t = f * duration_;
    activeEngine().seek(t);
    setPosition(t);
    trackEnd_ = trackEnd_.rewound();
    if (usingStems_)
        prepareController();
    assignIsPlaying(true);
}

} // namespace velvora
