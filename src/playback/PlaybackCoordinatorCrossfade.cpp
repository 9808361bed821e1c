// The volume crossfade: the first queued track (its stems, else its file) fades in on the standby
// side while the playing track fades out; the tick starts it by the profile's lead before the end.
// Also the plain fade-out that a hand-off asks for.

#include "core/DebugLog.h"
#include "playback/PlaybackCoordinator.h"
#include "playback/PlaybackCoordinatorSupport.h"

#include <algorithm>
#include <utility>

namespace velvora {

using namespace Qt::StringLiterals;
using coordinator::engineRate;
using coordinator::logLine;

namespace {

QString describe(const std::exception& error)
{
    return QString::fromUtf8(error.what());
}

} // namespace

// Stores the requested length before the guards, so it is kept even when no crossfade starts.
void PlaybackCoordinator::startVolumeCrossfade(double fadeLength)
{
    crossfadeArming_.requestedLength = fadeLength;
    // Only out of plain playback.
    if (queue_.isEmpty() || !inPhase<phase::None>())
        return;
    const Track next = queue_.first();
    // beginVolumeCrossfade records a track whose files failed to load here, so the same next track
    // is not opened again on every later request.
    if (crossfadeArming_.failedIncomingTrackID == next.id)
        return;

    // The track plays on while the next one's files are opened.
    const QUuid token = QUuid::createUuid();
    const std::optional<Stems> found = stems(next);
    // The phase carries a fresh token. Each open callback goes on only while this phase with this
    // token is still current, so a phase change in between drops a late-finishing open.
    enterPhase(phase::OpeningVolumeIncoming{token, next, found.has_value()});
    if (found) {
        openStems(*found, [this, token](StemOpening& opened) {
            const phase::OpeningVolumeIncoming* waiting
                = phaseWithToken<phase::OpeningVolumeIncoming>(token);
            if (!waiting)
                return;
            const std::optional<QString> failure
                = opened.loadWith([this](StemPlayer::OpenedStems&& stems) {
                      host_.standby().load(std::move(stems));
                  });
            if (failure) {
                logLine(u"Velvora: Crossfade – Stems laden fehlgeschlagen: "_s + *failure);
                // Failed stems are marked unopened, and beginVolumeCrossfade(false) below records
                // the track id so it is skipped afterwards.
                markStemsUnopened(waiting->incoming.id);
            } else {
                host_.standby().setSongDuration(waiting->incoming.duration);
            }
            // Runs on failure as well, so the opening phase is always left.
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
            noteEngineFile(*secondaryEngine_,
                {waiting->incoming.id, waiting->incoming.sourcePath.localPath()});
        beginVolumeCrossfade(!error);
    });
}

void PlaybackCoordinator::beginVolumeCrossfade(bool loaded)
{
    // Precondition: called only from the open callbacks above, after they found the
    // OpeningVolumeIncoming phase with their token.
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
    // The fade is the profile's lead cut to the time left, never under half a second. With a lead
    // of 8 s: 5 s left gives 5 s, and 0.2 s left gives 0.5 s.
    runVolumeCrossfade(incoming, opening.incomingIsStems, opening.incoming,
        std::min(volumeCrossfadeLead(profile_), std::max(0.5, left)));
}

void PlaybackCoordinator::runVolumeCrossfade(
    PlaybackEngine& incoming, bool incomingIsStems, const Track& next, double fadeLength)
{
    PlaybackEngine& outgoing = activeEngine();
    const QUuid token = QUuid::createUuid();
    // The outgoing engine is kept in the phase, so completion stops the engine that actually faded
    // out.
    enterPhase(phase::VolumeCrossfade{token, &outgoing, incomingIsStems, next});

    incoming.setRate(engineRate(playbackSpeed_));
    incoming.setCrossfadeGain(0.0f);
    incoming.play();
    incoming.fade(1.0f, fadeLength);
    outgoing.fade(0.0f, fadeLength);

    DebugLog::logOnMainActor(u"🎚️ Crossfade → "_s + next.title);

    // After the fade, completion runs only if this crossfade's phase and token are still current;
    // undoVolumeCrossfade or any other phase change makes it do nothing.
    steps_.after(fadeLength, [this, token] { completeVolumeCrossfade(token); });
}

void PlaybackCoordinator::completeVolumeCrossfade(const QUuid& token)
{
    const phase::VolumeCrossfade* crossfade = phaseWithToken<phase::VolumeCrossfade>(token);
    if (!crossfade)
        return;
    // Copied first, because the pointer refers to the current phase, which enterPhase replaces.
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
        // The file engines trade roles: the one that faded in becomes singleEngine_. The old one,
        // now secondary, gets full gain back for its next use.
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

    // Clears the end-of-track handling so the new track's end is handled from scratch.
    trackEnd_ = {};
    assignIsPlaying(true);
    prepareController();
    updateNextTitle();
}

void PlaybackCoordinator::undoVolumeCrossfade()
{
    cancelTransitionFades();
    enterPhase(phase::None{});
}

void PlaybackCoordinator::fadeOut(double seconds)
{
    if (!hasTrack_)
        return;
    // Fade time has a floor of 0.1 s, so 0 or a negative value fades over 0.1 s.
    activeEngine().fade(0.0f, std::max(seconds, 0.1));
}

} // namespace velvora
