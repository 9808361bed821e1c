// The coordinator's transitions: the volume crossfade, the ambient bed, the ambient bridge, the
// ambient hold and the dance-school end of a track. Each is a timeline of delayed steps; every
// step carries the token of its transition and does nothing once that token was cleared or
// replaced, so a cancelled transition never reaches into what plays next.

#include "core/DebugLog.h"
#include "playback/ParameterAutomation.h"
#include "playback/PlaybackCoordinator.h"

#include <QDebug>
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

// --- Choice of transition and the volume crossfade ---

void PlaybackCoordinator::startVolumeCrossfade(double fadeLength)
{
    requestedCrossfadeLength_ = fadeLength;
    if (queue_.isEmpty() || volumeCrossfading_)
        return;
    const Track next = queue_.first();
    if (failedIncomingTrackID_ == next.id)
        return;

    PlaybackEngine& outgoing = activeEngine();
    PlaybackEngine* incoming = nullptr;
    bool incomingIsStems = false;
    if (const std::optional<Stems> found = stems(next)) {
        try {
            host_.standby().load(*found);
        } catch (const std::exception& error) {
            logLine(u"Velvora: Crossfade – Stems laden fehlgeschlagen: "_s + describe(error));
            failedIncomingTrackID_ = next.id;
            return;
        }
        incoming = &host_.standby();
        incomingIsStems = true;
    } else {
        try {
            secondaryEngine_->load(next.sourcePath.localPath());
        } catch (const std::exception& error) {
            logLine(u"Velvora: Crossfade – Titel laden fehlgeschlagen: "_s + describe(error));
            failedIncomingTrackID_ = next.id;
            return;
        }
        incoming = secondaryEngine_.get();
    }

    crossfadeIncomingIsStems_ = incomingIsStems;
    volumeCrossfading_ = true;
    const QUuid token = QUuid::createUuid();
    volumeTransitionID_ = token;
    crossfadeOutgoing_ = &outgoing;
    crossfadeIncomingTrack_ = next;

    incoming->setRate(engineRate(playbackSpeed_));
    incoming->setCrossfadeGain(0.0f);
    incoming->play();
    incoming->fade(1.0f, fadeLength);
    outgoing.fade(0.0f, fadeLength);

    DebugLog::logOnMainActor(u"🎚️ Crossfade → "_s + next.title);

    steps_.after(fadeLength, [this, token] {
        if (volumeTransitionID_ == token)
            completeVolumeCrossfade();
    });
}

void PlaybackCoordinator::completeVolumeCrossfade()
{
    volumeCrossfading_ = false;
    volumeTransitionID_.reset();
    if (crossfadeOutgoing_) {
        crossfadeOutgoing_->stop();
        crossfadeOutgoing_->setCrossfadeGain(1.0f);
    }
    crossfadeOutgoing_ = nullptr;
    std::optional<Track> incoming = std::exchange(crossfadeIncomingTrack_, std::nullopt);
    if (!incoming)
        return;

    // The side that faded in is what sounds now, whatever happened to the queue meanwhile.
    if (crossfadeIncomingIsStems_) {
        host_.swap();
        assignUsingStems(true);
        reapplyStemMix();
    } else {
        std::swap(singleEngine_, secondaryEngine_);
        secondaryEngine_->setCrossfadeGain(1.0f);
        assignUsingStems(false);
    }

    takeIncomingTrack(*incoming);
    startWaveform(currentTrack_->sourcePath);
    assignCurrentTitle(currentTrack_->title);

    PlaybackEngine& active = activeEngine();
    assignDuration(active.duration());
    setPosition(active.currentTime());

    resetTrackEndState();
    assignIsPlaying(true);
    prepareController();
    updateNextTitle();
}

void PlaybackCoordinator::takeIncomingTrack(const Track& track)
{
    if (!queue_.isEmpty() && queue_.first().id == track.id) {
        queue_.removeFirst();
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
    play(track);
    PlaybackEngine& active = activeEngine();
    active.setCrossfadeGain(0.0f);
    active.fade(1.0f, fadeIn);
}

// --- Ambient bed ---

void PlaybackCoordinator::startAmbientBed(double releaseAfter)
{
    if (!lastAmbientStems_ || !lastAmbientRegion_)
        return;
    try {
        bedPlayer_.load(*lastAmbientStems_);
    } catch (const std::exception& error) {
        logLine(u"Velvora: Ambient-Bett laden fehlgeschlagen – "_s + describe(error));
        return;
    }
    const QUuid token = QUuid::createUuid();
    bedToken_ = token;

    bedPlayer_.setBeatLevel(0.0f);
    bedPlayer_.setStemVolume(StemPlayer::Stem::other, profile_.ambientVolumePct);
    bedPlayer_.ambientEffects().apply(profile_, 0.0);
    // The loop was taken at the track's own tempo; the bed never follows the tempo setting.
    bedPlayer_.setTimePitchRate(1.0f);
    bedPlayer_.setCrossfadeGain(0.0f);
    bedPlayer_.startLoop(lastAmbientRegion_->start, lastAmbientRegion_->length);
    bedPlayer_.fade(kBedLevel, kBedFadeIn);

    steps_.after(kBedFadeIn + releaseAfter, [this, token] {
        if (bedToken_ != token)
            return;
        bedPlayer_.fade(0.0f, kBedFadeOut);
        steps_.after(kBedStopAfterFade, [this, token] {
            if (bedToken_ == token)
                bedPlayer_.stop();
        });
    });
}

void PlaybackCoordinator::stopAmbientBed()
{
    if (!bedToken_)
        return;
    bedToken_.reset();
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
    if (!usingStems_ || holdingAmbient_ || transitioning_ || inAmbientBridge_ || !currentTrack_)
        return false;
    const std::optional<Stems> found = stems(*currentTrack_);
    if (!found)
        return false;
    const Region region = ambientRegion();
    try {
        host_.loadIntoStandby(*found, true, profile_);
    } catch (const std::exception& error) {
        logLine(u"Velvora: Ambient-Bett laden fehlgeschlagen: "_s + describe(error));
        return false;
    }
    StemPlayer& bed = host_.standby();
    bed.setTimePitchRate(engineRate(playbackSpeed_));
    bed.setCrossfadeGain(0.0f);
    bed.startLoop(region.start, region.length);
    bed.fade(1.0f, std::clamp(profile_.fadeDuration, 1.0, 6.0));

    assignInAmbientBridge(true);
    bridgeMainEnded_ = false;
    lastAmbientStems_ = found;
    lastAmbientRegion_ = region;
    return true;
}

void PlaybackCoordinator::mainEndedInBridge()
{
    if (!inAmbientBridge_ || bridgeMainEnded_)
        return;
    bridgeMainEnded_ = true;
    StemPlayer& ended = host_.active();
    ended.stop();
    ended.setCrossfadeGain(1.0f);
    host_.swap();
    setPosition(duration_);

    if (profile_.danceSchoolMode) {
        const Region region = ambientRegion();
        loopStartSeconds_ = region.start;
        loopLengthSeconds_ = region.length;
        heldPosition_ = 0;
        assignInAmbientBridge(false);
        bridgeMainEnded_ = false;
        holdAtEnd_ = true;
        assignHoldingAmbient(true);
        // The bed is in its ambient mix already.
        suppressAmbientSideEffect_ = true;
        setAmbient(true);
        suppressAmbientSideEffect_ = false;
        return;
    }

    const double hold = std::clamp(profile_.ambientHold, 2.0, 20.0);
    const QUuid token = QUuid::createUuid();
    bridgeBedID_ = token;
    steps_.after(hold, [this, token] {
        if (bridgeBedID_ != token || !inAmbientBridge_ || !bridgeMainEnded_)
            return;
        bridgeBedID_.reset();
        bridgeToNext();
    });
}

void PlaybackCoordinator::bridgeToNext()
{
    if (!inAmbientBridge_)
        return;
    if (!queue_.isEmpty() && stems(queue_.first())) {
        transitionFromAmbient(queue_.first(), true, 0);
        return;
    }
    assignInAmbientBridge(false);
    bridgeMainEnded_ = false;
    host_.active().stop();
    if (!queue_.isEmpty())
        advanceQueue();
    else
        trackEnded();
}

void PlaybackCoordinator::transitionFromAmbient(Track track, bool fromQueue, double startTime)
{
    const std::optional<Stems> found = stems(track);
    StemPlayer& outgoing = host_.active();
    const auto plainStart = [&] {
        outgoing.stop();
        if (fromQueue)
            advanceQueue();
        else
            play(track);
    };
    if (!found) {
        plainStart();
        return;
    }
    StemPlayer& incoming = host_.standby();
    try {
        incoming.load(*found);
    } catch (const std::exception& error) {
        logLine(u"Velvora: Übergang aus Ambient fehlgeschlagen – "_s + describe(error));
        plainStart();
        return;
    }

    incoming.setTimePitchRate(engineRate(playbackSpeed_));
    incoming.setCrossfadeGain(0.0f);
    if (startTime > kResumeFromStart)
        incoming.seek(startTime);
    else
        incoming.play();

    startWaveform(track.sourcePath);

    const double fade = std::clamp(profile_.fadeDuration, 2.0, 8.0);
    controller_.hasNext = false;
    assignInAmbientBridge(false);
    transitioning_ = true;
    const QUuid token = QUuid::createUuid();
    transitionID_ = token;

    incoming.fade(1.0f, fade);
    outgoing.fade(0.0f, fade);

    StemPlayer* outgoingPlayer = &outgoing;
    steps_.after(fade, [this, token, outgoingPlayer, fromQueue, track] {
        completeAmbientTransition(token, outgoingPlayer, fromQueue, track);
    });
}

void PlaybackCoordinator::completeAmbientTransition(
    const QUuid& token, StemPlayer* outgoing, bool fromQueue, const Track& track)
{
    if (transitionID_ != token)
        return;
    transitionID_.reset();
    host_.swap();
    outgoing->stop();
    outgoing->setCrossfadeGain(1.0f);

    // The track that faded in is what sounds now, even when the queue changed meanwhile.
    if (fromQueue) {
        takeIncomingTrack(track);
    } else {
        currentTrack_ = track;
        updateNowPlaying();
    }

    assignUsingStems(true);
    reapplyStemMix();
    assignCurrentTitle(currentTrack_ ? std::optional<QString>(currentTrack_->title) : std::nullopt);

    StemPlayer& active = host_.active();
    assignDuration(active.duration());
    setPosition(active.currentTime());

    resetTrackEndState();
    assignInAmbientBridge(false);
    bridgeMainEnded_ = false;
    bridgeBedID_.reset();
    transitioning_ = false;
    prepareController();
    updateNextTitle();
}

void PlaybackCoordinator::reapplyStemMix()
{
    suppressAmbientSideEffect_ = true;
    setDrumsEnabled(true);
    setBassEnabled(true);
    setVocalsEnabled(true);
    setAmbient(false);
    suppressAmbientSideEffect_ = false;
}

void PlaybackCoordinator::cancelAmbientBridge()
{
    if (!inAmbientBridge_ && !bridgeBedID_ && !bridgeMainEnded_)
        return;
    const bool mainHadEnded = bridgeMainEnded_;
    bridgeBedID_.reset();
    assignInAmbientBridge(false);
    bridgeMainEnded_ = false;
    host_.standby().stop();
    host_.standby().setCrossfadeGain(1.0f);
    if (mainHadEnded) {
        host_.active().stop();
        host_.active().setCrossfadeGain(1.0f);
    }
}

// --- Ambient hold and dance-school mode ---

void PlaybackCoordinator::holdAmbientNow()
{
    if (!usingStems_ || transitioning_ || holdingAmbient_)
        return;
    holdAtEnd_ = false;
    heldPosition_ = currentPosition_;
    const Region region = ambientRegion();
    loopStartSeconds_ = region.start;
    loopLengthSeconds_ = region.length;
    controller_.hasNext = false;
    StemPlayer& outgoing = host_.active();

    bool bedLoaded = false;
    if (currentTrack_) {
        if (const std::optional<Stems> found = stems(*currentTrack_)) {
            try {
                host_.loadIntoStandby(*found, true, profile_);
                bedLoaded = true;
            } catch (const std::exception& error) {
                logLine(
                    u"Velvora: Crossfade-Hold – Stems laden fehlgeschlagen: "_s + describe(error));
            }
        }
    }

    if (bedLoaded) {
        StemPlayer& bed = host_.standby();
        bed.setCrossfadeGain(1.0f);
        bed.setTimePitchRate(engineRate(playbackSpeed_));
        bed.startLoop(region.start, region.length);
        assignHoldingAmbient(true);
        assignInAmbientBridge(false);

        const double fade = std::clamp(profile_.fadeDuration, 2.0, 8.0);
        transitioning_ = true;
        const QUuid token = QUuid::createUuid();
        transitionID_ = token;
        outgoing.fade(0.0f, fade);
        StemPlayer* outgoingPlayer = &outgoing;
        steps_.after(fade, [this, token, outgoingPlayer] {
            if (transitionID_ != token)
                return;
            transitionID_.reset();
            host_.swap();
            outgoingPlayer->stop();
            outgoingPlayer->setCrossfadeGain(1.0f);
            transitioning_ = false;
            suppressAmbientSideEffect_ = true;
            setAmbient(true);
            suppressAmbientSideEffect_ = false;
        });
        return;
    }

    // Without a second copy of the stems the playing track itself becomes the loop.
    assignHoldingAmbient(true);
    setAmbient(true);
    host_.active().startLoop(region.start, region.length);
}

void PlaybackCoordinator::continueFromHold()
{
    if (!holdingAmbient_ || transitioning_)
        return;
    autoResumeID_.reset();
    if (!queue_.isEmpty() && stems(queue_.first())) {
        assignHoldingAmbient(false);
        transitionFromAmbient(queue_.first(), true, 0);
        return;
    }
    if (!queue_.isEmpty()) {
        assignHoldingAmbient(false);
        activeEngine().stop();
        advanceQueue();
        return;
    }
    if (onHoldResumeExternal && onHoldResumeExternal()) {
        assignHoldingAmbient(false);
        suppressAmbientSideEffect_ = true;
        setAmbient(false);
        suppressAmbientSideEffect_ = false;
        activeEngine().stop();
        return;
    }
    assignHoldingAmbient(false);
    if (!currentTrack_) {
        activeEngine().stop();
        return;
    }
    const Track track = *currentTrack_;
    if (stems(track)) {
        transitionFromAmbient(track, false, 0);
    } else {
        activeEngine().stop();
        play(track);
    }
}

void PlaybackCoordinator::continueInTrack()
{
    if (!holdingAmbient_ || transitioning_)
        return;
    autoResumeID_.reset();
    assignHoldingAmbient(false);
    if (currentTrack_ && stems(*currentTrack_)) {
        transitionFromAmbient(*currentTrack_, false, heldPosition_);
        return;
    }
    activeEngine().stop();
    if (currentTrack_)
        play(Track(*currentTrack_));
}

void PlaybackCoordinator::danceSchoolTick(double time)
{
    if (usingStems_) {
        if (inAmbientBridge_ || bridgeMainEnded_)
            return;
        if (!danceSchoolBridgeFailed_) {
            if (currentPosition_ < std::max(duration_ - profile_.ambientOffset, 0.0))
                return;
            // One try per pass: a failed load is not repeated ten times a second.
            if (startAmbientBridge())
                return;
            danceSchoolBridgeFailed_ = true;
        }
        // Without its bridge the stem track would end in silence with nothing to press; it ends
        // like a file track instead, and "Weiter" goes on.
    }
    if (awaitingSingleResume_)
        return;
    const double fade = std::clamp(profile_.fadeDuration, 1.0, 6.0);
    if (!danceSchoolFadeStarted_ && time >= duration_ - fade) {
        danceSchoolFadeStarted_ = true;
        activeEngine().fade(0.0f, std::max(duration_ - time, 0.5));
    }
    if (time >= duration_ - 0.05)
        pauseAtSingleEnd();
}

void PlaybackCoordinator::pauseAtSingleEnd()
{
    if (awaitingSingleResume_)
        return;
    assignAwaitingSingleResume(true);
    if (usingStems_)
        host_.active().pause();
    else
        singleEngine_->player().pause();
    assignIsPlaying(false);
}

void PlaybackCoordinator::continueAfterSinglePause()
{
    if (!awaitingSingleResume_) {
        continueFromHold();
        return;
    }
    assignAwaitingSingleResume(false);
    danceSchoolFadeStarted_ = false;
    // The track plays again from its start, so its bridge gets a new try.
    danceSchoolBridgeFailed_ = false;
    PlaybackEngine& paused = activeEngine();
    // The end fade may still be running when "Weiter" comes quickly; it must not silence the
    // new pass.
    automation_.cancelObject(usingStems_ ? static_cast<const void*>(&host_.active())
                                         : static_cast<const void*>(singleEngine_.get()));
    paused.setCrossfadeGain(1.0f);
    if (!queue_.isEmpty()) {
        advanceQueue();
        return;
    }
    paused.seek(0);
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
    // While the loop still sounds under the track (a bridge before the track's end, or the
    // crossfade into a hold) it is the standby player; the track keeps its own mix.
    const bool loopUnderTrack
        = (inAmbientBridge_ && !bridgeMainEnded_) || (holdingAmbient_ && transitioning_);
    StemPlayer& ambient = loopUnderTrack ? host_.standby() : host_.active();
    ambient.setStemVolume(StemPlayer::Stem::other, v);
}

} // namespace velvora
