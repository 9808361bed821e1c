// The queue, and how its next track follows the playing one. At a track's end, trackEnding()
// hands over to the first queued track in queue mode, or ends the run. Before that end the tick
// may start a transition (PlaybackCoordinatorTick.cpp) of the kind nextTransitionKind() takes from
// the profile and the queue's head: the ambient bridge where both tracks have stems (the crossfade
// controller is armed anew whenever the queue or a track's stems change), the volume crossfade, or
// none (sequential).
//
// Without a transition comes the queue follow: the first queued track begins on the device frame
// where the playing one ends. It is opened on the standby side (the standby stem player, else the
// second file engine) kQueueFollowLead before that end and started there; the playing track stays
// the current one until the next is heard, so that the views show what the teacher hears: its
// title, its position running on to its end, the queue with the next track still in it.

#include "playback/ParameterAutomation.h"
#include "playback/PlaybackCoordinator.h"
#include "playback/PlaybackCoordinatorSupport.h"

#include <cstdlib>
#include <utility>

namespace velvora {

using namespace Qt::StringLiterals;
using coordinator::engineRate;
using coordinator::logLine;

void PlaybackCoordinator::trackEnding()
{
    if (profile_.queueMode && !queue_.isEmpty()) {
        // What is left of this track plays out, and the next one begins where it ends.
        beginQueueFollow();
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
    playTrack(next, std::nullopt);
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
    rearmController();
}

void PlaybackCoordinator::rearmController()
{
    if (!usingStems_ || !hasTrack_)
        return;
    if (!inPhase<phase::None>() && !inPhase<phase::DanceSchoolFade>()
        && !inPhase<phase::SinglePause>())
        return;
    prepareController();
}

void PlaybackCoordinator::refreshQueueHeadStems()
{
    // Looked up when the queue or a track's stems change, not by the tick; files gone since their
    // separation steer the next transition to a volume crossfade rather than into a bridge. The
    // queue changes with every press of the play list, so the four files are looked for on a
    // worker; the transition is chosen seconds before the track's end, long after the answer.
    const std::uint64_t lookup = ++queueHeadLookup_;
    const std::optional<Stems> found = queue_.isEmpty() ? std::nullopt : stems(queue_.first());
    queueHeadHasStems_ = found.has_value();
    if (!found)
        return;
    fileOpenRunner_([stems = *found, lookup, inbox = inbox_, this] {
        if (coordinator::stemFilesExist(stems))
            return;
        inbox->post([this, lookup] {
            if (lookup != queueHeadLookup_ || !queueHeadHasStems_)
                return;
            queueHeadHasStems_ = false;
            rearmController();
        });
    });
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

// --- The queue follow ---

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
    // Where the playing track ends as heard now, or at once when it has ended already.
    const phase::QueueFollow follow{opening.token, &incoming, opening.stems, opening.next,
        activeEngine().endDeviceFrame().value_or(-1)};
    AudioGraph::Batch batch(graph_);
    // A fade left running on this side would carry on into the track.
    automation_.cancelObject(&incoming);
    incoming.setCrossfadeGain(1.0f);
    // At its own tempo from its first frame; the playing track keeps its own to its end.
    incoming.setRate(engineRate(speedFor(follow.next.bpm)));
    incoming.playAt(follow.placedAt);
    enterPhase(follow);

    steps_.cancel(queueFollowWatch_);
    queueFollowWatch_ = steps_.every(kQueueFollowLook, [this, token = follow.token] {
        phase::QueueFollow* now = phaseWithToken<phase::QueueFollow>(token);
        if (!now) {
            steps_.cancel(queueFollowWatch_);
            queueFollowWatch_ = {};
            return;
        }
        if (now->incoming->isHeard()) {
            completeQueueFollow(token);
            return;
        }
        // The end moved (a new tempo, a length learnt from decoding): the start goes with it.
        const std::optional<int64_t> end = activeEngine().endDeviceFrame();
        if (end && now->placedAt >= 0 && std::abs(*end - now->placedAt) > kQueueFollowDrift) {
            now->placedAt = *end;
            now->incoming->playAt(*end);
        }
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
