// Out of a loop (a bridge's after its track ended, or a hold's) into a track: the track's stems
// open while the loop sounds on, then the track fades in on the standby player as the loop fades
// out. Without stems, or when they fail, the loop stops and the track starts plainly.

#include "playback/ParameterAutomation.h"
#include "playback/PlaybackCoordinator.h"
#include "playback/PlaybackCoordinatorSupport.h"

#include <algorithm>
#include <utility>

namespace velvora {

using namespace Qt::StringLiterals;
using coordinator::engineRate;
using coordinator::logLine;
using coordinator::loopCrossfadeLength;

namespace {

// A resume point closer to the start than this starts the track from its beginning.
constexpr double kResumeFromStart = 0.5;

} // namespace

void PlaybackCoordinator::transitionFromAmbient(Track track, bool fromQueue, double startTime)
{
    const std::optional<Stems> found = stems(track);
    if (!found) {
        startWithoutCrossfade(track, fromQueue);
        return;
    }
    std::optional<phase::HeldLoop> hold;
    if (const phase::Holding* holding = phaseAs<phase::Holding>())
        hold = holding->hold;
    // Opening four files can take a second; the loop goes on sounding meanwhile.
    const QUuid token = QUuid::createUuid();
    enterPhase(phase::OpeningIncoming{token, std::move(track), fromQueue, startTime, hold});
    // The track comes in however the loop stood: out of a paused hold it fades in from silence,
    // as a track asked to play does, and the player shows it playing from now on.
    assignIsPlaying(true);
    openStems(*found, [this, token](StemOpening& opened) {
        if (const auto* opening = phaseWithToken<phase::OpeningIncoming>(token))
            beginLoopCrossfade(*opening, opened);
    });
}

void PlaybackCoordinator::startWithoutCrossfade(const Track& track, bool fromQueue)
{
    host_.active().stop();
    enterPhase(phase::None{});
    if (fromQueue)
        advanceQueue();
    else
        play(track);
}

void PlaybackCoordinator::beginLoopCrossfade(phase::OpeningIncoming opening, StemOpening& opened)
{
    StemPlayer& outgoing = host_.active();
    StemPlayer& incoming = host_.standby();
    const std::optional<QString> failure = opened.loadWith(
        [&incoming](StemPlayer::OpenedStems&& stems) { incoming.load(std::move(stems)); });
    if (failure) {
        logLine(u"Velvora: Übergang aus Ambient fehlgeschlagen – "_s + *failure);
        markStemsUnopened(opening.track.id);
        startWithoutCrossfade(opening.track, opening.fromQueue);
        return;
    }

    incoming.setSongDuration(opening.track.duration);
    incoming.setTimePitchRate(engineRate(playbackSpeed_));
    incoming.setCrossfadeGain(0.0f);
    if (opening.startTime > kResumeFromStart)
        incoming.seek(opening.startTime);
    else
        incoming.play();

    startWaveform(opening.track);

    const double fade = loopCrossfadeLength(profile_);
    controller_.disarm();
    const QUuid token = QUuid::createUuid();
    enterPhase(phase::LoopCrossfade{
        token, &outgoing, std::move(opening.track), opening.fromQueue, opening.hold});

    incoming.fade(1.0f, fade);
    outgoing.fade(0.0f, fade);

    steps_.after(fade, [this, token] { completeAmbientTransition(token); });
}

void PlaybackCoordinator::completeAmbientTransition(const QUuid& token)
{
    const phase::LoopCrossfade* crossfade = phaseWithToken<phase::LoopCrossfade>(token);
    if (!crossfade)
        return;
    const phase::LoopCrossfade done = *crossfade;
    enterPhase(phase::None{});
    host_.swap();
    if (done.outgoing) {
        done.outgoing->stop();
        done.outgoing->setCrossfadeGain(1.0f);
    }

    // The track that faded in is what sounds now, even when the queue changed meanwhile.
    if (done.fromQueue) {
        takeIncomingTrack(done.track);
    } else {
        currentTrack_ = done.track;
        updateNowPlaying();
    }

    assignUsingStems(true);
    reapplyStemMix();
    assignCurrentTitle(currentTrack_ ? std::optional<QString>(currentTrack_->title) : std::nullopt);

    StemPlayer& active = host_.active();
    assignDuration(active.duration());
    setPosition(active.currentTime());

    trackEnd_ = {};
    prepareController();
    updateNextTitle();
}

void PlaybackCoordinator::completeLoopCrossfadeAtOnce(const QUuid& token)
{
    // The track coming in is what the user asked for; it takes over at once.
    automation_.cancelObject(&host_.playerA);
    automation_.cancelObject(&host_.playerB);
    host_.standby().setCrossfadeGain(1.0f);
    completeAmbientTransition(token);
}

void PlaybackCoordinator::stopBridgeLoopForNewTrack()
{
    enterPhase(phase::None{});
    host_.standby().stop();
    host_.active().stop();
    automation_.cancelObject(&host_.active());
    host_.active().setCrossfadeGain(1.0f);
}

} // namespace velvora
