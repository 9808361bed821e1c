// The queue follow: without a transition, the first queued track begins on the device frame where
// the playing one ends. It is opened on the standby side (the standby stem player, else the second
// file engine) kQueueFollowLead before that end and started there; the playing track stays the
// current one until the next is heard, so that the views show what the teacher hears: its title,
// its position running on to its end, the queue with the next track still in it.

#include "playback/ParameterAutomation.h"
#include "playback/PlaybackCoordinator.h"
#include "playback/PlaybackCoordinatorSupport.h"

#include <utility>

namespace velvora {

using namespace Qt::StringLiterals;
using coordinator::engineRate;
using coordinator::logLine;

void PlaybackCoordinator::beginQueueFollow()
{
    const Track next = queue_.first();
    const std::optional<Stems> found = stems(next);
    requestStemsIfNeeded(next, found.has_value());
    const phase::OpeningQueueFollow opening{QUuid::createUuid(), next, found.has_value()};
    enterPhase(opening);
    openQueueFollow(opening, found);
}

void PlaybackCoordinator::openQueueFollow(
    const phase::OpeningQueueFollow& opening, const std::optional<Stems>& stems)
{
    if (!stems) {
        openFile(opening.next.sourcePath.localPath(),
            [this, token = opening.token](FileOpening& opened) {
                const phase::OpeningQueueFollow* waiting
                    = phaseWithToken<phase::OpeningQueueFollow>(token);
                if (!waiting)
                    return;
                if (const std::optional<AudioEngine::EngineError> error
                    = opened.loadInto(*secondaryEngine_)) {
                    failQueueFollow(
                        *waiting, coordinator::playbackFailure(waiting->next.title, *error));
                    return;
                }
                noteEngineFile(
                    *secondaryEngine_, {waiting->next.id, waiting->next.sourcePath.localPath()});
                startQueueFollow(*waiting, *secondaryEngine_);
            });
        return;
    }
    openStems(*stems, [this, token = opening.token](StemOpening& opened) {
        const phase::OpeningQueueFollow* waiting = phaseWithToken<phase::OpeningQueueFollow>(token);
        if (!waiting)
            return;
        const std::optional<QString> failure = opened.loadWith(
            [this](StemPlayer::OpenedStems&& stems) { host_.standby().load(std::move(stems)); });
        if (!failure) {
            // Stems decode to a little more than their song; they end where the song does.
            host_.standby().setSongDuration(waiting->next.duration);
            startQueueFollow(*waiting, host_.standby());
            return;
        }
        // As for a track asked to play: its file stands in for its stems.
        logLine(u"Velvora: Stems laden fehlgeschlagen – "_s + *failure);
        markStemsUnopened(waiting->next.id);
        if (opened.filesGone)
            requestStemsIfNeeded(waiting->next, false);
        phase::OpeningQueueFollow file = *waiting;
        file.stems = false;
        enterPhase(file);
        openQueueFollow(file, std::nullopt);
    });
}

void PlaybackCoordinator::startQueueFollow(
    const phase::OpeningQueueFollow& opening, PlaybackEngine& incoming)
{
    const phase::QueueFollow follow{opening.token, &incoming, opening.stems, opening.next};
    AudioGraph::Batch batch(graph_);
    // A fade left running on this side would carry on into the track.
    automation_.cancelObject(&incoming);
    incoming.setCrossfadeGain(1.0f);
    // At its own tempo from its first frame; the playing track keeps its own to its end.
    incoming.setRate(engineRate(speedFor(follow.next.bpm)));
    // Where the playing track ends as heard now, or at once when it has ended already.
    incoming.playAt(activeEngine().endDeviceFrame().value_or(-1));
    enterPhase(follow);

    steps_.cancel(queueFollowWatch_);
    queueFollowWatch_ = steps_.every(kQueueFollowLook, [this, token = follow.token] {
        const phase::QueueFollow* now = phaseWithToken<phase::QueueFollow>(token);
        if (!now) {
            steps_.cancel(queueFollowWatch_);
            queueFollowWatch_ = {};
            return;
        }
        if (now->incoming->isHeard())
            completeQueueFollow(token);
    });
}

void PlaybackCoordinator::failQueueFollow(
    const phase::OpeningQueueFollow& opening, const QString& error)
{
    enterPhase(phase::None{});
    // The alert only: the playing track is still heard, and shown, to its end.
    setPlaybackError(error);
    // A run passes over a track that cannot be played, as if it had been played.
    if (!queue_.isEmpty() && queue_.first().id == opening.next.id) {
        queue_.removeFirst();
        refreshQueueHeadStems();
        emit queueChanged();
        updateNextTitle();
    }
    if (profile_.queueMode && !queue_.isEmpty()) {
        beginQueueFollow();
        return;
    }
    // Nothing follows: the playing track ends the run at its end.
    trackEnd_ = trackEnd_.rewound();
}

void PlaybackCoordinator::completeQueueFollow(const QUuid& token)
{
    const phase::QueueFollow* follow = phaseWithToken<phase::QueueFollow>(token);
    if (!follow)
        return;
    const phase::QueueFollow done = *follow;
    steps_.cancel(queueFollowWatch_);
    queueFollowWatch_ = {};
    enterPhase(phase::None{});

    // The track that played is let go as a track asked to play lets go of the one before: its end
    // no longer counts (it must not end the next one's pass), and what may still sound of it
    // fades out now that the next one is heard.
    {
        AudioGraph::Batch batch(graph_);
        activeEngine().supersede();
        if (done.incomingIsStems)
            host_.swap();
        else
            std::swap(singleEngine_, secondaryEngine_);
        assignUsingStems(done.incomingIsStems);
        if (done.incomingIsStems)
            reapplyStemMix();
        handOver(activeEngine());
    }

    takeIncomingTrack(done.next);
    startWaveform(done.next);
    assignCurrentTitle(done.next.title);
    PlaybackEngine& active = activeEngine();
    assignDuration(active.duration());
    setPosition(cappedToDuration(active.currentTime()));
    trackEnd_ = {};
    if (done.incomingIsStems) {
        prepareController();
        if (const std::optional<Stems> found = stems(done.next)) {
            lastAmbientStems_ = found;
            lastAmbientRegion_ = ambientRegion();
        }
    } else {
        controller_.disarm(); // a file track arms no ambient cue
    }
    updateNextTitle();
}

bool PlaybackCoordinator::leaveQueueFollow()
{
    if (const phase::QueueFollow* follow = phaseAs<phase::QueueFollow>()) {
        if (follow->incoming->isHeard()) {
            completeQueueFollow(follow->token);
            return true;
        }
        follow->incoming->stop();
    }
    // An opening still under way is dropped when its files arrive.
    enterPhase(phase::None{});
    trackEnd_ = trackEnd_.rewound();
    return false;
}

} // namespace velvora
