// The coordinator's transitions: the volume crossfade, the ambient bed, the ambient bridge, the
// ambient hold and the dance-school end of a track. The phase they are in is one value
// (TransitionPhase); each is a timeline of delayed steps, and every step carries the token of its
// phase and does nothing once the coordinator left that phase, so a cancelled transition never
// reaches into what plays next.

#include "core/DebugLog.h"
#include "playback/ParameterAutomation.h"
#include "playback/PlaybackCoordinator.h"

#include <QDebug>
#include <QScopedValueRollback>
#include <algorithm>
#include <cmath>
#include <utility>

namespace velvora {

using namespace Qt::StringLiterals;

namespace {

// The bed of "Ambient-Bett" fades in to this share of its ambient level.
constexpr float kBedLevel = 0.7f;
constexpr double kBedFadeIn = 1.5;
constexpr double kBedFadeOut = 3.0;
constexpr double kBedStopAfterFade = 3.1;
constexpr double kBedStopFade = 1.0;
constexpr double kBedStopAfter = 1.1;
// How long the playing stem track takes into and out of its ambient mix.
constexpr double kAmbientMixSeconds = 6.0;
// A resume point closer to the start than this starts the track from its beginning.
constexpr double kResumeFromStart = 0.5;

float engineRate(float speed)
{
    return std::clamp(speed, 0.5f, 1.5f);
}

void logLine(const QString& line)
{
    qWarning().noquote() << line;
}

QString describe(const std::exception& error)
{
    return QString::fromUtf8(error.what());
}

} // namespace

// --- The transition phase and its interruptions ---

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

void PlaybackCoordinator::settleTransition(Interruption interruption)
{
    autoResumeID_.reset();
    crossfadeArming_.failedIncomingTrackID.reset();
    const bool halt = interruption == Interruption::halt;
    if (inPhase<phase::OpeningVolumeIncoming>() || inPhase<phase::OpeningBridgeBed>()) {
        enterPhase(phase::None{}); // nothing has started to sound yet
    } else if (inPhase<phase::VolumeCrossfade>()) {
        undoVolumeCrossfade();
    } else if (inPhase<phase::BridgeUnderTrack>()) {
        cancelAmbientBridge();
    } else if (inPhase<phase::BridgeAlone>()) {
        if (halt)
            parkAtEnd();
        else
            cancelAmbientBridge();
    } else if (inPhase<phase::OpeningHoldBed>() || inPhase<phase::HoldCrossfade>()) {
        undoHoldCrossfade();
    } else if (const phase::OpeningIncoming* opening = phaseAs<phase::OpeningIncoming>()) {
        // Nothing has started to come in yet: a pause goes back to the loop's own resting state,
        // a new track stops the loop.
        if (opening->hold) {
            const phase::HeldLoop hold = *opening->hold;
            if (halt)
                enterPhase(phase::Holding{hold});
            else
                enterPhase(phase::None{});
        } else if (halt) {
            parkAtEnd();
        } else {
            enterPhase(phase::None{});
            host_.standby().stop();
            host_.active().stop();
            automation_.cancelObject(&host_.active());
            host_.active().setCrossfadeGain(1.0f);
        }
    } else if (const phase::LoopCrossfade* crossfade = phaseAs<phase::LoopCrossfade>()) {
        if (halt && crossfade->outgoing) {
            // The track coming in is what the user asked for; it takes over at once.
            automation_.cancelObject(&host_.playerA);
            automation_.cancelObject(&host_.playerB);
            host_.standby().setCrossfadeGain(1.0f);
            const QUuid token = crossfade->token;
            completeAmbientTransition(token);
        } else {
            cancelTransitionFades();
            enterPhase(phase::None{});
        }
    } else if (inPhase<phase::DanceSchoolFade>()) {
        undoDanceSchoolFade();
    }
    // A hold, the single pause and a parked end are resting states already; a new track ends
    // them as it starts. A track that opens waits on; a new one replaces it.
}

void PlaybackCoordinator::cancelTransitionFades()
{
    automation_.cancelAll();

    host_.standby().stop();
    host_.playerA.setCrossfadeGain(1.0f);
    host_.playerB.setCrossfadeGain(1.0f);

    secondaryEngine_->stop();
    secondaryEngine_->setCrossfadeGain(1.0f);
    singleEngine_->setCrossfadeGain(1.0f);
}

void PlaybackCoordinator::undoTrackEndMove()
{
    if (inPhase<phase::OpeningHoldBed>())
        undoHoldCrossfade();
    else if (inPhase<phase::OpeningVolumeIncoming>() || inPhase<phase::OpeningBridgeBed>())
        enterPhase(phase::None{});
    else if (inPhase<phase::BridgeUnderTrack>())
        cancelAmbientBridge();
    else if (inPhase<phase::VolumeCrossfade>())
        undoVolumeCrossfade();
    else if (inPhase<phase::DanceSchoolFade>())
        undoDanceSchoolFade();
}

void PlaybackCoordinator::undoVolumeCrossfade()
{
    cancelTransitionFades();
    enterPhase(phase::None{});
}

void PlaybackCoordinator::undoHoldCrossfade()
{
    // The loop stops and the track, still the active player, is back at its full level; the
    // hold is over, so its track ends and moves on as any other.
    cancelTransitionFades();
    enterPhase(phase::None{});
    prepareController();
}

const void* PlaybackCoordinator::activeFadeKey() noexcept
{
    return usingStems_ ? static_cast<const void*>(&host_.active())
                       : static_cast<const void*>(singleEngine_.get());
}

void PlaybackCoordinator::undoDanceSchoolFade()
{
    automation_.cancelObject(activeFadeKey());
    activeEngine().setCrossfadeGain(1.0f);
    enterPhase(phase::None{});
}

void PlaybackCoordinator::leaveSinglePause()
{
    // The end fade may still be running when the pause is left quickly; it must not silence what
    // plays next.
    automation_.cancelObject(activeFadeKey());
    activeEngine().setCrossfadeGain(1.0f);
    enterPhase(phase::None{});
}

void PlaybackCoordinator::stopLoopAtTrackEnd()
{
    StemPlayer& loop = host_.active();
    automation_.cancelObject(&loop);
    loop.stop();
    loop.setCrossfadeGain(1.0f);
    host_.swap();
    host_.active().setCrossfadeGain(1.0f);
    controller_.hasNext = false;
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
        trackEnded();
        return;
    }
    // Ended and reported: the track plays again from its start.
    seek(0);
}

void PlaybackCoordinator::holdAtTrackEnd()
{
    const Region region = ambientRegion();
    enterPhase(phase::Holding{{true, 0, region.start, region.length}});
    // The loop is in its ambient mix already.
    const QScopedValueRollback mixIsSet(suppressAmbientSideEffect_, true);
    setAmbient(true);
}

// --- Choice of transition and the volume crossfade ---

void PlaybackCoordinator::startVolumeCrossfade(double fadeLength)
{
    crossfadeArming_.requestedLength = fadeLength;
    // Only out of plain playback.
    if (queue_.isEmpty() || !inPhase<phase::None>())
        return;
    const Track next = queue_.first();
    if (crossfadeArming_.failedIncomingTrackID == next.id)
        return;

    // The track plays on while the next one's files are opened.
    const QUuid token = QUuid::createUuid();
    const std::optional<Stems> found = stems(next);
    enterPhase(phase::OpeningVolumeIncoming{token, next, found.has_value()});
    if (found) {
        openStems(*found, [this, token](StemOpening& opened) {
            if (!phaseWithToken<phase::OpeningVolumeIncoming>(token))
                return;
            const std::optional<QString> failure
                = opened.loadWith([this](StemPlayer::OpenedStems&& stems) {
                      host_.standby().load(std::move(stems));
                  });
            if (failure)
                logLine(u"Velvora: Crossfade – Stems laden fehlgeschlagen: "_s + *failure);
            beginVolumeCrossfade(!failure);
        });
        return;
    }
    openFile(next.sourcePath.localPath(), [this, token](FileOpening& opened) {
        const phase::OpeningVolumeIncoming* waiting
            = phaseWithToken<phase::OpeningVolumeIncoming>(token);
        if (!waiting)
            return;
        const std::optional<AudioEngine::EngineError> error = opened.loadInto(*secondaryEngine_);
        if (error)
            logLine(u"Velvora: Crossfade – Titel laden fehlgeschlagen: "_s + describe(*error));
        else
            engineFiles_.insert(secondaryEngine_.get(),
                {waiting->incoming.id, waiting->incoming.sourcePath.localPath()});
        beginVolumeCrossfade(!error);
    });
}

void PlaybackCoordinator::beginVolumeCrossfade(bool loaded)
{
    const phase::OpeningVolumeIncoming opening = *phaseAs<phase::OpeningVolumeIncoming>();
    enterPhase(phase::None{});
    if (!loaded) {
        crossfadeArming_.failedIncomingTrackID = opening.incoming.id;
        return;
    }
    // The time the files took is gone from the fade, as if the tick had asked now.
    const double left = duration_ - activeEngine().renderedTime();
    PlaybackEngine& incoming = opening.incomingIsStems
        ? static_cast<PlaybackEngine&>(host_.standby())
        : static_cast<PlaybackEngine&>(*secondaryEngine_);
    runVolumeCrossfade(incoming, opening.incomingIsStems, opening.incoming,
        std::min(volumeCrossfadeLead(profile_), std::max(0.5, left)));
}

void PlaybackCoordinator::runVolumeCrossfade(
    PlaybackEngine& incoming, bool incomingIsStems, const Track& next, double fadeLength)
{
    PlaybackEngine& outgoing = activeEngine();
    const QUuid token = QUuid::createUuid();
    enterPhase(phase::VolumeCrossfade{token, &outgoing, incomingIsStems, next});

    incoming.setRate(engineRate(playbackSpeed_));
    incoming.setCrossfadeGain(0.0f);
    incoming.play();
    incoming.fade(1.0f, fadeLength);
    outgoing.fade(0.0f, fadeLength);

    DebugLog::logOnMainActor(u"🎚️ Crossfade → "_s + next.title);

    steps_.after(fadeLength, [this, token] { completeVolumeCrossfade(token); });
}

void PlaybackCoordinator::completeVolumeCrossfade(const QUuid& token)
{
    const phase::VolumeCrossfade* crossfade = phaseWithToken<phase::VolumeCrossfade>(token);
    if (!crossfade)
        return;
    const phase::VolumeCrossfade done = *crossfade;
    enterPhase(phase::None{});
    if (done.outgoing) {
        done.outgoing->stop();
        done.outgoing->setCrossfadeGain(1.0f);
    }

    // The side that faded in is what sounds now, whatever happened to the queue meanwhile.
    if (done.incomingIsStems) {
        host_.swap();
        assignUsingStems(true);
        reapplyStemMix();
    } else {
        std::swap(singleEngine_, secondaryEngine_);
        secondaryEngine_->setCrossfadeGain(1.0f);
        assignUsingStems(false);
    }

    takeIncomingTrack(done.incoming);
    startWaveform(*currentTrack_);
    assignCurrentTitle(currentTrack_->title);

    PlaybackEngine& active = activeEngine();
    assignDuration(active.duration());
    setPosition(active.currentTime());

    trackEnd_ = {};
    assignIsPlaying(true);
    prepareController();
    updateNextTitle();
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

void PlaybackCoordinator::fadeOut(double seconds)
{
    if (!hasTrack_)
        return;
    activeEngine().fade(0.0f, std::max(seconds, 0.1));
}

void PlaybackCoordinator::play(const Track& track, double fadeIn)
{
    playTrack(track, fadeIn);
}

// --- Ambient bed ---

void PlaybackCoordinator::startAmbientBed(double releaseAfter)
{
    if (!lastAmbientStems_ || !lastAmbientRegion_)
        return;
    // The bed's stems open on a worker; a later start or a stop overtakes this one.
    const QUuid opening = QUuid::createUuid();
    bed_.openingToken = opening;
    openStems(*lastAmbientStems_,
        [this, opening, region = *lastAmbientRegion_, releaseAfter](StemOpening& opened) {
            if (bed_.openingToken != opening)
                return;
            bed_.openingToken.reset();
            beginAmbientBed(region, releaseAfter, opened);
        });
}

void PlaybackCoordinator::beginAmbientBed(
    const Region& region, double releaseAfter, StemOpening& opened)
{
    const std::optional<QString> failure = opened.loadWith(
        [this](StemPlayer::OpenedStems&& stems) { bedPlayer_.load(std::move(stems)); });
    if (failure) {
        logLine(u"Velvora: Ambient-Bett laden fehlgeschlagen – "_s + *failure);
        return;
    }
    const QUuid token = QUuid::createUuid();
    bed_.token = token;

    bedPlayer_.setBeatLevel(0.0f);
    bedPlayer_.setStemVolume(StemPlayer::Stem::other, profile_.ambientVolumePct);
    bedPlayer_.ambientEffects().apply(profile_, 0.0);
    // The loop was taken at the track's own tempo; the bed never follows the tempo setting.
    bedPlayer_.setTimePitchRate(1.0f);
    bedPlayer_.setCrossfadeGain(0.0f);
    bedPlayer_.startLoop(region.start, region.length);
    bedPlayer_.fade(kBedLevel, kBedFadeIn);

    steps_.after(kBedFadeIn + releaseAfter, [this, token] {
        if (bed_.token != token)
            return;
        bedPlayer_.fade(0.0f, kBedFadeOut);
        steps_.after(kBedStopAfterFade, [this, token] {
            if (bed_.token == token)
                bedPlayer_.stop();
        });
    });
}

void PlaybackCoordinator::stopAmbientBed()
{
    bed_.openingToken.reset(); // a bed still being opened never starts
    if (!bed_.token)
        return;
    bed_.token.reset();
    bedPlayer_.fade(0.0f, kBedStopFade);
    // Without a token: a bed started within this second is stopped as well.
    steps_.after(kBedStopAfter, [this] { bedPlayer_.stop(); });
}

// --- Ambient bridge ---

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
    const std::optional<Stems> found = stems(*currentTrack_);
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
    trackEnded();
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

void PlaybackCoordinator::beginLoopCrossfade(phase::OpeningIncoming opening, StemOpening& opened)
{
    StemPlayer& outgoing = host_.active();
    StemPlayer& incoming = host_.standby();
    const std::optional<QString> failure = opened.loadWith(
        [&incoming](StemPlayer::OpenedStems&& stems) { incoming.load(std::move(stems)); });
    if (failure) {
        logLine(u"Velvora: Übergang aus Ambient fehlgeschlagen – "_s + *failure);
        startWithoutCrossfade(opening.track, opening.fromQueue);
        return;
    }

    incoming.setTimePitchRate(engineRate(playbackSpeed_));
    incoming.setCrossfadeGain(0.0f);
    if (opening.startTime > kResumeFromStart)
        incoming.seek(opening.startTime);
    else
        incoming.play();

    startWaveform(opening.track);

    const double fade = std::clamp(profile_.fadeDuration, 2.0, 8.0);
    controller_.hasNext = false;
    const QUuid token = QUuid::createUuid();
    enterPhase(phase::LoopCrossfade{token, &outgoing, std::move(opening.track), opening.fromQueue});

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

void PlaybackCoordinator::reapplyStemMix()
{
    const QScopedValueRollback mixIsSet(suppressAmbientSideEffect_, true);
    setDrumsEnabled(true);
    setBassEnabled(true);
    setVocalsEnabled(true);
    setAmbient(false);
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

// --- Ambient hold and dance-school mode ---

void PlaybackCoordinator::holdAmbientNow()
{
    if (!usingStems_ || inPhase<phase::OpeningHoldBed>() || inPhase<phase::OpeningTrack>())
        return;
    // The hold takes over from plain playback and from what moves towards the track's end; a
    // loop that already sounds in place of the track, or a crossfade out of one, keeps its course.
    if (inPhase<phase::BridgeAlone>()) {
        holdAtTrackEnd(); // the bridge's loop sounds alone already: it becomes the hold
        return;
    }
    undoTrackEndMove();
    if (!inPhase<phase::None>())
        return;

    const Region region = ambientRegion();
    const phase::HeldLoop hold{false, currentPosition_, region.start, region.length};
    controller_.hasNext = false;
    // Pressed in a pause, the button still starts what it names: the loop sounds, so the player
    // shows playing; the paused track stays silent under it and is let go as it would have faded.
    assignIsPlaying(true);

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
        holdOnTrackItself(hold);
        return;
    }

    StemPlayer& outgoing = host_.active();
    StemPlayer& bed = host_.standby();
    bed.setCrossfadeGain(1.0f);
    bed.setTimePitchRate(engineRate(playbackSpeed_));
    bed.startLoop(hold.loopStart, hold.loopLength);

    const double fade = std::clamp(profile_.fadeDuration, 2.0, 8.0);
    const QUuid token = QUuid::createUuid();
    enterPhase(phase::HoldCrossfade{token, &outgoing, hold});
    outgoing.fade(0.0f, fade);
    steps_.after(fade, [this, token] {
        const phase::HoldCrossfade* crossfade = phaseWithToken<phase::HoldCrossfade>(token);
        if (!crossfade)
            return;
        const phase::HoldCrossfade done = *crossfade;
        enterPhase(phase::Holding{done.hold});
        host_.swap();
        done.outgoing->stop();
        done.outgoing->setCrossfadeGain(1.0f);
        const QScopedValueRollback mixIsSet(suppressAmbientSideEffect_, true);
        setAmbient(true);
    });
}

void PlaybackCoordinator::holdOnTrackItself(const phase::HeldLoop& hold)
{
    // Without a second copy of the stems the playing track itself becomes the loop.
    enterPhase(phase::Holding{hold});
    setAmbient(true);
    host_.active().startLoop(hold.loopStart, hold.loopLength);
}

void PlaybackCoordinator::continueFromHold()
{
    if (!inPhase<phase::Holding>())
        return;
    autoResumeID_.reset();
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
        {
            const QScopedValueRollback mixIsSet(suppressAmbientSideEffect_, true);
            setAmbient(false);
        }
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
    autoResumeID_.reset();
    if (currentTrack_ && stems(*currentTrack_)) {
        transitionFromAmbient(*currentTrack_, false, heldPosition);
        return;
    }
    enterPhase(phase::None{});
    activeEngine().stop();
    if (currentTrack_)
        play(Track(*currentTrack_));
}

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
    leaveSinglePause();
    if (!queue_.isEmpty()) {
        advanceQueue();
        return;
    }
    activeEngine().seek(0);
    setPosition(0);
    assignIsPlaying(true);
}

void PlaybackCoordinator::applyAmbientMode()
{
    if (!usingStems_ || suppressAmbientSideEffect_ || inAmbientBridge_)
        return;
    if (isAmbient_)
        host_.active().enterAmbient(profile_, kAmbientMixSeconds);
    else
        host_.active().exitAmbient(kAmbientMixSeconds);
}

void PlaybackCoordinator::setAmbientVolume(float level)
{
    const float v = std::clamp(level, 0.0f, 1.0f);
    CrossfadeProfile changed = profile_;
    changed.ambientVolumePct = v;
    setProfile(changed);
    if (!usingStems_ || !(isAmbient_ || holdingAmbient_ || inAmbientBridge_))
        return;
    // A bridge's loop that is still being opened takes the profile's level when it starts.
    if (inPhase<phase::OpeningBridgeBed>())
        return;
    // While the loop still sounds under the track (a bridge before the track's end, or the
    // crossfade into a hold) it is the standby player; the track keeps its own mix.
    const bool loopUnderTrack
        = inPhase<phase::BridgeUnderTrack>() || inPhase<phase::HoldCrossfade>();
    StemPlayer& ambient = loopUnderTrack ? host_.standby() : host_.active();
    ambient.setStemVolume(StemPlayer::Stem::other, v);
}

} // namespace velvora
