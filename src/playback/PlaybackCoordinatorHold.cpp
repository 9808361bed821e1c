// The ambient hold ("Ambient halten"): a loop of the playing stem track takes its place, on a
// second copy of the stems that the track crossfades into, else on the track itself; "Nächster
// Titel" and "Weiter im Titel" leave it through a loop crossfade.

#include "playback/PlaybackCoordinator.h"
#include "playback/PlaybackCoordinatorSupport.h"

#include <utility>

namespace velvora {

using namespace Qt::StringLiterals;
using coordinator::engineRate;
using coordinator::logLine;
using coordinator::loopCrossfadeLength;

void PlaybackCoordinator::holdAmbientNow()
{
    if (!usingStems_ || !settleForHold())
        return;

    const Region region = ambientRegion();
    const phase::HeldLoop hold{false, currentPosition_, region.start, region.length};
    controller_.disarm();
    // Pressed in a pause, the button still starts what it names: the loop sounds, so the player
    // shows playing; the paused track stays silent under it and is let go as it would have faded.
    assignIsPlaying(true);

    // What the library knows of the stems, without a look at the disk: a file gone since the
    // track started shows when the worker opens the copy, and the track itself becomes the loop.
    const std::optional<Stems> found = currentTrack_ ? stems(*currentTrack_) : std::nullopt;
    if (!found) {
        holdOnTrackItself(hold);
        return;
    }
    // The loop is a second copy of the stems; opening it can take a second, and the track plays
    // on meanwhile.
    const QUuid token = QUuid::createUuid();
    enterPhase(phase::OpeningHoldBed{token, hold});
    openStems(*found, [this, token](StemOpening& opened) {
        if (const auto* opening = phaseWithToken<phase::OpeningHoldBed>(token))
            beginHoldCrossfade(opening->hold, opened);
    });
}

void PlaybackCoordinator::beginHoldCrossfade(const phase::HeldLoop& hold, StemOpening& opened)
{
    const std::optional<QString> failure = opened.loadWith([this](StemPlayer::OpenedStems&& bed) {
        host_.loadIntoStandby(std::move(bed), true, profile_);
    });
    if (failure) {
        logLine(u"Velvora: Crossfade-Hold – Stems laden fehlgeschlagen: "_s + *failure);
        if (currentTrack_)
            markStemsUnopened(currentTrack_->id);
        holdOnTrackItself(hold);
        return;
    }

    StemPlayer& outgoing = host_.active();
    StemPlayer& bed = host_.standby();
    bed.setCrossfadeGain(1.0f);
    bed.setTimePitchRate(engineRate(playbackSpeed_));
    bed.startLoop(hold.loopStart, hold.loopLength);

    const double fade = loopCrossfadeLength(profile_);
    const QUuid token = QUuid::createUuid();
    enterPhase(phase::HoldCrossfade{token, &outgoing, hold});
    outgoing.fade(0.0f, fade);
    steps_.after(fade, [this, token] { completeHoldCrossfade(token); });
}

void PlaybackCoordinator::completeHoldCrossfade(const QUuid& token)
{
    const phase::HoldCrossfade* crossfade = phaseWithToken<phase::HoldCrossfade>(token);
    if (!crossfade)
        return;
    const phase::HoldCrossfade done = *crossfade;
    enterPhase(phase::Holding{done.hold});
    host_.swap();
    done.outgoing->stop();
    done.outgoing->setCrossfadeGain(1.0f);
    assignAmbient(true); // the loop is in its ambient mix already
}

void PlaybackCoordinator::holdOnTrackItself(const phase::HeldLoop& hold)
{
    // Without a second copy of the stems the playing track itself becomes the loop.
    enterPhase(phase::Holding{hold});
    setAmbient(true);
    host_.active().startLoop(hold.loopStart, hold.loopLength);
}

void PlaybackCoordinator::holdAtTrackEnd()
{
    const Region region = ambientRegion();
    enterPhase(phase::Holding{{true, 0, region.start, region.length}});
    assignAmbient(true); // the loop is in its ambient mix already
}

void PlaybackCoordinator::undoHoldCrossfade()
{
    // The loop stops and the track, still the active player, is back at its full level; the
    // hold is over, so its track ends and moves on as any other.
    cancelTransitionFades();
    enterPhase(phase::None{});
    prepareController();
}

// --- Out of the hold ---

void PlaybackCoordinator::continueFromHold()
{
    if (!inPhase<phase::Holding>())
        return;
    forgetAutoResume();
    if (!queue_.isEmpty() && stems(queue_.first())) {
        transitionFromAmbient(queue_.first(), true, 0);
        return;
    }
    if (!queue_.isEmpty()) {
        enterPhase(phase::None{});
        activeEngine().stop();
        advanceQueue();
        return;
    }
    if (onHoldResumeExternal && onHoldResumeExternal()) {
        enterPhase(phase::None{});
        assignAmbient(false); // the loop stops: its mix need not fade back
        activeEngine().stop();
        return;
    }
    if (!currentTrack_) {
        enterPhase(phase::None{});
        activeEngine().stop();
        assignIsPlaying(false);
        return;
    }
    const Track track = *currentTrack_;
    if (stems(track)) {
        transitionFromAmbient(track, false, 0);
        return;
    }
    enterPhase(phase::None{});
    activeEngine().stop();
    play(track);
}

void PlaybackCoordinator::continueInTrack()
{
    const phase::Holding* holding = phaseAs<phase::Holding>();
    if (!holding)
        return;
    const double heldPosition = holding->hold.heldPosition;
    forgetAutoResume();
    if (currentTrack_ && stems(*currentTrack_)) {
        transitionFromAmbient(*currentTrack_, false, heldPosition);
        return;
    }
    enterPhase(phase::None{});
    activeEngine().stop();
    if (currentTrack_)
        play(Track(*currentTrack_));
}

} // namespace velvora
