// The ambient bridge: near the end of a stem track a loop of it comes in on the standby player and
// carries on alone after the track's end, until the next track comes in out of it (see
// PlaybackCoordinatorLoopCrossfade.cpp). A pause while the loop sounds alone parks the ended track
// at its end.

#include "playback/ParameterAutomation.h"
#include "playback/PlaybackCoordinator.h"
#include "playback/PlaybackCoordinatorSupport.h"

#include <algorithm>
#include <utility>

namespace velvora {

using namespace Qt::StringLiterals;
using coordinator::engineRate;
using coordinator::logLine;

PlaybackCoordinator::Region PlaybackCoordinator::ambientRegion() const
{
    if (currentTrack_ && currentTrack_->loopStart && currentTrack_->loopLength
        && *currentTrack_->loopLength > 0)
        return {std::max(*currentTrack_->loopStart, 0.0), *currentTrack_->loopLength};
    double length = currentBPM_ && *currentBPM_ > 0 ? 1920.0 / *currentBPM_ : 16.0;
    double start = 0;
    if (duration_ > 0) {
        length = std::min(length, std::max(duration_ * 0.5, 4.0));
        start = duration_ * 0.5 - length * 0.5;
    } else {
        start = currentPosition_;
    }
    return {std::max(start, 0.0), length};
}

void PlaybackCoordinator::handleBeginAmbient()
{
    if (!queue_.isEmpty())
        (void)startAmbientBridge();
}

bool PlaybackCoordinator::startAmbientBridge()
{
    if (!usingStems_ || !inPhase<phase::None>() || !currentTrack_)
        return false;
    const std::optional<Stems> found = stemsOnDisk(*currentTrack_);
    if (!found)
        return false;
    const Region region = ambientRegion();
    // The loop is a second copy of the stems; the track plays on while it is opened.
    const QUuid token = QUuid::createUuid();
    enterPhase(phase::OpeningBridgeBed{token, region.start, region.length});
    openStems(*found, [this, token, stems = *found](StemOpening& opened) {
        if (const auto* opening = phaseWithToken<phase::OpeningBridgeBed>(token))
            beginAmbientBridge(stems, {opening->loopStart, opening->loopLength}, opened);
    });
    return true;
}

void PlaybackCoordinator::beginAmbientBridge(
    const Stems& stems, const Region& region, StemOpening& opened)
{
    const std::optional<QString> failure = opened.loadWith([this](StemPlayer::OpenedStems&& bed) {
        host_.loadIntoStandby(std::move(bed), true, profile_);
    });
    if (failure) {
        logLine(u"Velvora: Ambient-Bett laden fehlgeschlagen: "_s + *failure);
        if (currentTrack_)
            markStemsUnopened(currentTrack_->id);
        enterPhase(phase::None{});
        // Tried once per pass, as a failed start; the track ends without its bridge.
        trackEnd_.danceSchoolBridgeFailed = true;
        return;
    }
    StemPlayer& bed = host_.standby();
    bed.setTimePitchRate(engineRate(playbackSpeed_));
    bed.setCrossfadeGain(0.0f);
    bed.startLoop(region.start, region.length);
    bed.fade(1.0f, std::clamp(profile_.fadeDuration, 1.0, 6.0));

    enterPhase(phase::BridgeUnderTrack{});
    lastAmbientStems_ = stems;
    lastAmbientRegion_ = region;
}

void PlaybackCoordinator::mainEndedInBridge()
{
    if (!inPhase<phase::BridgeUnderTrack>())
        return;
    StemPlayer& ended = host_.active();
    ended.stop();
    ended.setCrossfadeGain(1.0f);
    host_.swap();
    setPosition(duration_);

    if (profile_.danceSchoolMode) {
        holdAtTrackEnd();
        return;
    }

    const double hold = std::clamp(profile_.ambientHold, 2.0, 20.0);
    const QUuid token = QUuid::createUuid();
    enterPhase(phase::BridgeAlone{token});
    steps_.after(hold, [this, token] {
        if (phaseWithToken<phase::BridgeAlone>(token))
            bridgeToNext();
    });
}

void PlaybackCoordinator::bridgeToNext()
{
    if (!inPhase<phase::BridgeAlone>())
        return;
    if (!queue_.isEmpty() && stems(queue_.first())) {
        transitionFromAmbient(queue_.first(), true, 0);
        return;
    }
    if (!queue_.isEmpty()) {
        stopLoopAtTrackEnd();
        enterPhase(phase::None{});
        advanceQueue();
        return;
    }
    // Nothing follows: the run ends with the ended track in place, so that play starts it again.
    stopLoopAtTrackEnd();
    enterPhase(phase::ParkedAtEnd{true});
    trackEnding();
}

void PlaybackCoordinator::cancelAmbientBridge()
{
    const bool mainHadEnded = inPhase<phase::BridgeAlone>();
    if (!mainHadEnded && !inPhase<phase::BridgeUnderTrack>())
        return;
    enterPhase(phase::None{});
    StemPlayer& standby = host_.standby();
    automation_.cancelObject(&standby);
    standby.stop();
    standby.setCrossfadeGain(1.0f);
    if (mainHadEnded) {
        host_.active().stop();
        host_.active().setCrossfadeGain(1.0f);
    }
}

// --- The bridged track parked at its end ---

void PlaybackCoordinator::stopLoopAtTrackEnd()
{
    StemPlayer& loop = host_.active();
    automation_.cancelObject(&loop);
    loop.stop();
    loop.setCrossfadeGain(1.0f);
    host_.swap();
    host_.active().setCrossfadeGain(1.0f);
    controller_.disarm();
    trackEnd_.handled = true;
    setPosition(duration_);
}

void PlaybackCoordinator::parkAtEnd()
{
    stopLoopAtTrackEnd();
    enterPhase(phase::ParkedAtEnd{});
    assignIsPlaying(false);
}

void PlaybackCoordinator::continueFromParked()
{
    const phase::ParkedAtEnd parked = *phaseAs<phase::ParkedAtEnd>();
    if (!queue_.isEmpty()) {
        enterPhase(phase::None{});
        advanceQueue();
        return;
    }
    if (!parked.endReported) {
        enterPhase(phase::ParkedAtEnd{true});
        trackEnding();
        return;
    }
    // Ended and reported: the track plays again from its start.
    seek(0);
}

} // namespace velvora
