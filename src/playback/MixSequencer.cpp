/*
 * Keeps the ordered list of entries and moves through it in runs. In queue mode, a run is a
 * stretch of neighbouring entries of the same kind (Apple or local); otherwise it is one entry. An
 * Apple run goes to apple_ as a slice, and a local run plays its first entry with the rest as the
 * coordinator's queue. A timer tick counts plays, applies queue edits that had to wait, and
 * follows the Apple player to its run end or to an overlapping hand-off. The coordinator's hooks
 * report track changes, an approaching end and a finished local run, and edits rewrite the list
 * and rebuild the local queue.
 */
#include "playback/MixSequencer.h"

#include "applemusic/AppleMusicController.h"
#include "core/DebugLog.h"
#include "core/TrackCapabilities.h"
#include "playback/PlaybackCoordinator.h"

#include <QPointer>
#include <QRandomGenerator>
#include <algorithm>
#include <cmath>

namespace velvora {

namespace {

// The coordinator as the sequencer's local player. The callbacks it sets on the coordinator are
// cleared again when the sequencer goes.
class CoordinatorPlayer final : public MixSequencer::LocalPlayer {
public:
    explicit CoordinatorPlayer(PlaybackCoordinator& coordinator)
        : coordinator_(coordinator)
    {
    }

    // Clearing the hooks on destruction also disconnects the signal, so the coordinator keeps no
    // callback into this object.
    ~CoordinatorPlayer() override { setHooks({}); }

    void setHooks(Hooks hooks) override
    {
        // Any earlier connection is dropped first, so repeated setHooks calls never leave two
        // handlers firing on one track change.
        QObject::disconnect(connection_);
        coordinator_.onApproachingEnd = std::move(hooks.approachingEnd);
        coordinator_.onRunFinished = std::move(hooks.runFinished);
        coordinator_.onHoldResumeExternal = std::move(hooks.holdResumeExternal);
        // An empty currentTrackIDAssigned makes no connection; setHooks({}) therefore leaves no
        // link to the signal at all.
        if (hooks.currentTrackIDAssigned) {
            connection_
                = QObject::connect(&coordinator_, &PlaybackCoordinator::currentTrackIDChanged,
                    [this, assigned = std::move(hooks.currentTrackIDAssigned)] {
                        // The id is read from the coordinator when the signal fires, not carried
                        // by the signal.
                        assigned(coordinator_.currentTrackID());
                    });
        }
    }

    void play(const Track& track) override { coordinator_.play(track); }
    void play(const Track& track, double fadeIn) override { coordinator_.play(track, fadeIn); }
    void stop() override { coordinator_.stop(); }
    void fadeOut(double seconds) override { coordinator_.fadeOut(seconds); }
    void startAmbientBed(double releaseSeconds) override
    {
        coordinator_.startAmbientBed(releaseSeconds);
    }
    void stopAmbientBed() override { coordinator_.stopAmbientBed(); }
    void rearmTransition() override { coordinator_.rearmTransition(); }
    void updateNextTitle() override { coordinator_.updateNextTitle(); }
    [[nodiscard]] bool hasStems(const Track& track) const override
    {
        return coordinator_.hasStems(track);
    }
    [[nodiscard]] QList<Track> queue() const override { return coordinator_.queue(); }
    void setQueue(const QList<Track>& queue) override { coordinator_.setQueue(queue); }
    void wantStems(const Track& track) override
    {
        if (coordinator_.onWantStems)
            coordinator_.onWantStems(track);
    }
    [[nodiscard]] bool hasTrack() const override { return coordinator_.hasTrack(); }
    [[nodiscard]] bool usingStems() const override { return coordinator_.usingStems(); }
    [[nodiscard]] std::optional<QUuid> currentTrackID() const override
    {
        return coordinator_.currentTrackID();
    }
    [[nodiscard]] CrossfadeProfile profile() const override { return coordinator_.profile(); }
    [[nodiscard]] bool inTransition() const override
    {
        // Any of the three counts, since each may still depend on the queue it started with;
        // rebuildLocalQueue defers edits while this is true.
        return coordinator_.inAmbientBridge() || coordinator_.transitioning()
            || coordinator_.volumeCrossfading();
    }
    [[nodiscard]] double duration() const override { return coordinator_.duration(); }
    [[nodiscard]] double position() const override { return coordinator_.playhead().position(); }
    [[nodiscard]] double currentPosition() const override { return coordinator_.currentPosition(); }
    [[nodiscard]] bool stoppedAtEnd() const override { return coordinator_.stoppedAtEnd(); }

private:
    PlaybackCoordinator& coordinator_;
    QMetaObject::Connection connection_;
};

} // namespace

MixSequencer::MixSequencer(PlaybackCoordinator& coordinator, AppleMusicController& apple,
    Scheduler& scheduler, QObject* parent)
    : MixSequencer(std::make_unique<CoordinatorPlayer>(coordinator), apple, scheduler, parent)
{
}

MixSequencer::MixSequencer(std::unique_ptr<LocalPlayer> local, AppleMusicController& apple,
    Scheduler& scheduler, QObject* parent)
    : QObject(parent)
    , local_(std::move(local))
    , apple_(apple)
    , steps_(scheduler)
{
    // The coordinator may outlive the sequencer: its callbacks hold the sequencer weakly.
    const QPointer<MixSequencer> self(this);
    local_->setHooks({
        .currentTrackIDAssigned =
            [self](std::optional<QUuid> id) {
                if (self)
                    self->currentTrackIDAssigned(id);
            },
        .approachingEnd =
            [self] {
                if (self)
                    self->handleApproachingEnd();
            },
        .runFinished =
            [self] {
                if (self)
                    self->handleRunFinished();
            },
        .holdResumeExternal = [self] { return self && self->resumeFromHoldExternally(); },
    });
    // The tick runs for the sequencer's whole life; the destructor cancels it through
    // steps_.cancelAll().
    tickTimer_ = steps_.every(tickInterval, [this] { tick(); });
}

MixSequencer::~MixSequencer()
{
    // Cancelling first keeps a pending tick, index sync or delayed Apple stop from running on a
    // destroyed sequencer.
    steps_.cancelAll();
    local_->setHooks({});
}

// --- Fields ---

void MixSequencer::setEntries(QList<Track> entries)
{
    entries_ = std::move(entries);
    emit entriesChanged();
}

void MixSequencer::setCurrentIndex(std::optional<qsizetype> index)
{
    currentIndex_ = index;
    // Every index change resets play counting, even when the index stays the same;
    // keepCurrentIndex re-announces without that reset.
    playCountedForCurrent_ = false;
    emit currentIndexChanged();
}

void MixSequencer::keepCurrentIndex()
{
    // Neither the index nor playCountedForCurrent_ changes, so the same play is not counted twice.
    emit currentIndexChanged();
}

std::optional<Track> MixSequencer::currentEntry() const
{
    // After edits currentIndex_ can point past the list; such an index gives no current entry.
    if (!currentIndex_ || !inList(*currentIndex_))
        return std::nullopt;
    return entries_.at(*currentIndex_);
}

bool MixSequencer::isCurrentTrack(const QUuid& trackID) const
{
    const std::optional<Track> current = currentEntry();
    return current && current->id == trackID;
}

QList<Track> MixSequencer::upcomingEntries() const
{
    // With nothing current, every entry is upcoming; at the last entry none is. Example: five
    // entries, current 1 gives entries 2 to 4, current 4 gives none.
    if (!currentIndex_)
        return entries_;
    if (*currentIndex_ + 1 >= entries_.size())
        return {};
    return entries_.mid(*currentIndex_ + 1);
}

// --- Runs ---

qsizetype MixSequencer::runEndFrom(qsizetype index) const
{
    // Scans forward for the first entry of the other kind. Example: kinds L, L, A, A, L give 2
    // from index 0 and 4 from index 2. The index must be in the list.
    const bool apple = isApple(entries_.at(index));
    qsizetype end = index + 1;
    while (end < entries_.size() && isApple(entries_.at(end)) == apple)
        ++end;
    return end;
}

std::vector<Track> MixSequencer::slice(qsizetype from, qsizetype to) const
{
    // A runEnd_ past the list, left by removals, only shortens the slice.
    to = std::min(to, entries_.size());
    std::vector<Track> tracks;
    for (qsizetype i = from; i < to; ++i)
        tracks.push_back(entries_.at(i));
    return tracks;
}

void MixSequencer::refreshRunEnd()
{
    if (!currentIndex_ || !inList(*currentIndex_))
        return;
    const qsizetype current = *currentIndex_;
    // In queue mode the run is widened backwards too, so runStart_ is the first entry of the same
    // kind before the current one; otherwise each run is the current entry alone.
    if (local_->profile().queueMode) {
        const bool apple = isApple(entries_.at(current));
        qsizetype start = current;
        while (start > 0 && isApple(entries_.at(start - 1)) == apple)
            --start;
        runStart_ = start;
        runEnd_ = runEndFrom(start);
    } else {
        runStart_ = current;
        runEnd_ = current + 1;
    }
}

void MixSequencer::playLocal(qsizetype index, std::optional<double> fadeIn)
{
    // playingIndex_ is set only during the play call, so a track announcement raised inside it
    // records which entry was being played.
    playingIndex_ = index;
    if (fadeIn)
        local_->play(entries_.at(index), *fadeIn);
    else
        local_->play(entries_.at(index));
    playingIndex_.reset();
}

// The entries from `from` up to `to` become the coordinator's queue behind the track it plays;
// a track that failed to play is replaced by the next one of the run.
void MixSequencer::fillQueue(qsizetype from, qsizetype to)
{
    // The dirty flag and the coordinator's queue are cleared first, so no stale entries stay
    // behind the track being played.
    localQueueDirty_ = false;
    local_->setQueue({});
    local_->updateNextTitle();
    // The queue is handed over once, whole: a playlist of a thousand songs set one song at a
    // time would copy the growing queue and redraw its view a thousand times.
    QList<Track> queue;
    for (qsizetype i = from; i < std::min(to, entries_.size()); ++i) {
        const Track& track = entries_.at(i);
        // With no track loaded, for instance after the previous entry failed to play, the entry is
        // played directly instead of queued.
        if (!local_->hasTrack()) {
            playLocal(i, std::nullopt);
            continue;
        }
        queue.append(track);
        // Stems are asked for ahead of time for playable queued tracks that lack them.
        if (isPlayable(track) && !local_->hasStems(track))
            local_->wantStems(track);
    }
    if (!queue.isEmpty()) {
        local_->setQueue(queue);
        local_->updateNextTitle();
    }
    // The transition is rearmed after every fill, including one that left the queue empty.
    local_->rearmTransition();
}

void MixSequencer::rebuildLocalQueue()
{
    // While Apple plays or nothing is current, edits only change entries_; start() builds the
    // local queue afresh when a local run begins.
    if (activeEngine_ != ActiveEngine::local || !currentIndex_)
        return;
    if (local_->inTransition()) {
        // The transition still needs the queue it started with; hand the edit over after it.
        localQueueDirty_ = true;
        return;
    }
    // The queue always starts after the current entry, so played entries are never queued again.
    fillQueue(*currentIndex_ + 1, runEnd_);
}

// --- Starting and stopping ---

void MixSequencer::start(qsizetype index)
{
    // An index outside the list stops both engines rather than leaving the old one playing.
    if (!inList(index)) {
        stop();
        return;
    }
    // Taken before activeEngine_ changes, so the ambient bed starts only when another engine was
    // running, not on a cold start.
    const ActiveEngine previous = activeEngine_;
    handingOff_ = false;
    // Resetting the token turns any delayed Apple stop from an earlier hand-off into a no-op.
    appleStopID_.reset();
    appleWasPlaying_ = false;
    localQueueDirty_ = false;
    runStart_ = index;
    // Outside queue mode a run is one entry: apple_ gets one song, or the local queue stays empty.
    runEnd_ = local_->profile().queueMode ? runEndFrom(index) : index + 1;
    setCurrentIndex(index);

    if (isApple(entries_.at(index))) {
        activeEngine_ = ActiveEngine::apple;
        // The local side stops before the bed starts under the Apple run.
        local_->stop();
        if (previous != ActiveEngine::none)
            local_->startAmbientBed(bedRelease);
        apple_.play(slice(index, runEnd_));
    } else {
        activeEngine_ = ActiveEngine::local;
        apple_.stop();
        // Apple and the bed stop first; the entry plays directly, and the rest of its run is
        // queued behind it.
        local_->stopAmbientBed();
        playLocal(index, std::nullopt);
        fillQueue(index + 1, runEnd_);
    }
}

void MixSequencer::stop()
{
    // An entry whose track has played to its end stays current (an entry added then follows it).
    // With nothing current, it and those before it would count as upcoming again, though they
    // have been played.
    const qsizetype played = currentEntryEnded() ? *currentIndex_ + 1 : 0;
    appleStopID_.reset();
    localQueueDirty_ = false;
    apple_.stop();
    local_->stop();
    local_->stopAmbientBed();
    activeEngine_ = ActiveEngine::none;
    setCurrentIndex(std::nullopt);
    // Example: entries A, B, C with B current and played to its end give played 2, so the list
    // becomes C alone.
    if (played > 0)
        setEntries(entries_.mid(played));
}

bool MixSequencer::currentEntryEnded() const
{
    const std::optional<Track> current = currentEntry();
    // Only a local entry counts as ended, and only when the coordinator still holds its track and
    // stopped at its end.
    return activeEngine_ == ActiveEngine::local && current
        && local_->currentTrackID() == current->id && local_->stoppedAtEnd();
}

void MixSequencer::playAll(const QList<Track>& tracks)
{
    QList<Track> playable;
    for (const Track& track : tracks) {
        if (isPlayable(track))
            playable.append(track);
    }
    // A list with no playable track changes neither the entries nor playback.
    if (playable.isEmpty())
        return;
    setEntries(std::move(playable));
    start(0);
}

void MixSequencer::playNow(const Track& track)
{
    // The new track goes first, followed by what was upcoming; the current and earlier entries are
    // dropped.
    QList<Track> list{track};
    list.append(upcomingEntries());
    setEntries(std::move(list));
    start(0);
}

void MixSequencer::enqueue(const Track& track)
{
    // With nothing current, an enqueued track starts playing at once.
    if (!currentIndex_) {
        playNow(track);
        return;
    }
    QList<Track> list = entries_;
    list.append(track);
    setEntries(std::move(list));
    refreshRunEnd();
    // Only an Apple track appended to the Apple run, when that run reaches the end of the list,
    // goes straight to apple_. Everything else goes through rebuildLocalQueue, which acts only
    // while local plays.
    if (activeEngine_ == ActiveEngine::apple && isApple(track) && runEnd_ == entries_.size())
        apple_.enqueueTrack(track);
    else
        rebuildLocalQueue();
}

void MixSequencer::next()
{
    // At the last entry this does nothing; there is no wrap to the start.
    if (currentIndex_ && inList(*currentIndex_ + 1))
        start(*currentIndex_ + 1);
}

// --- Editing ---

void MixSequencer::remove(const QUuid& trackID)
{
    const auto found = std::find_if(entries_.cbegin(), entries_.cend(),
        [&](const Track& track) { return track.id == trackID; });
    if (found == entries_.cend())
        return;
    const qsizetype index = found - entries_.cbegin();
    // The current entry cannot be removed. Only the first entry with the id is looked at, so when
    // that is the current one, a later duplicate stays as well.
    if (currentIndex_ && index == *currentIndex_)
        return;
    QList<Track> list = entries_;
    list.removeAt(index);
    setEntries(std::move(list));
    // Removing an earlier entry shifts the index down so it still names the same track;
    // setCurrentIndex also resets play counting.
    if (currentIndex_ && index < *currentIndex_)
        setCurrentIndex(*currentIndex_ - 1);
    refreshRunEnd();
    rebuildLocalQueue();
}

void MixSequencer::removeUpcoming(qsizetype offset)
{
    // The offset counts from the entry after the current one, or from the first entry when nothing
    // is current.
    const qsizetype index = currentIndex_ ? *currentIndex_ + 1 + offset : offset;
    if (offset < 0 || !inList(index))
        return;
    QList<Track> list = entries_;
    list.removeAt(index);
    setEntries(std::move(list));
    refreshRunEnd();
    rebuildLocalQueue();
}

void MixSequencer::replaceUpcoming(QList<Track> upcoming)
{
    // Every caller in this file checks that an entry is current first; the entries up to and
    // including it are kept.
    QList<Track> list = entries_.first(*currentIndex_ + 1);
    list.append(std::move(upcoming));
    setEntries(std::move(list));
    refreshRunEnd();
    rebuildLocalQueue();
}

void MixSequencer::clearUpcoming()
{
    if (!currentIndex_) {
        setEntries({});
        return;
    }
    replaceUpcoming({});
}

namespace {

void shuffled(QList<Track>& tracks)
{
    // Fisher–Yates, uniform over all orders.
    for (qsizetype i = tracks.size() - 1; i > 0; --i) {
        // bounded(i + 1) draws from 0 to i inclusive.
        const auto j = static_cast<qsizetype>(
            QRandomGenerator::system()->bounded(static_cast<quint64>(i) + 1));
        tracks.swapItemsAt(i, j);
    }
}

// A list's move of a set of offsets: the moved items keep their order and land before the item
// that stood at `destination` before the move.
QList<Track> moved(
    const QList<Track>& tracks, const std::set<qsizetype>& offsets, qsizetype destination)
{
    // Example: A, B, C, D with offsets {0, 2} and destination 3 take A and C and keep B, D. Each
    // taken offset below 3 lowers insertAt, which ends at 1, so the result is B, A, C, D. Offsets
    // outside the list are ignored.
    destination = std::clamp<qsizetype>(destination, 0, tracks.size());
    QList<Track> taken;
    QList<Track> kept;
    qsizetype insertAt = destination;
    for (qsizetype i = 0; i < tracks.size(); ++i) {
        if (offsets.contains(i)) {
            taken.append(tracks.at(i));
            if (i < destination)
                --insertAt;
        } else {
            kept.append(tracks.at(i));
        }
    }
    for (qsizetype i = 0; i < taken.size(); ++i)
        kept.insert(insertAt + i, taken.at(i));
    return kept;
}

} // namespace

void MixSequencer::shuffleUpcoming()
{
    // With nothing current, the whole list is shuffled and nothing starts.
    if (!currentIndex_) {
        QList<Track> list = entries_;
        shuffled(list);
        setEntries(std::move(list));
        return;
    }
    QList<Track> upcoming = upcomingEntries();
    shuffled(upcoming);
    replaceUpcoming(std::move(upcoming));
}

void MixSequencer::moveUpcoming(const std::set<qsizetype>& offsets, qsizetype destination)
{
    if (!currentIndex_) {
        setEntries(moved(entries_, offsets, destination));
        return;
    }
    // Offsets and destination count within the upcoming entries only.
    replaceUpcoming(moved(upcomingEntries(), offsets, destination));
}

// --- Following the coordinator ---

void MixSequencer::currentTrackIDAssigned(std::optional<QUuid> id)
{
    // The coordinator has moved on when its queue is shorter than the rest of the run that the
    // sequencer handed it; otherwise it announces the track it already played.
    const bool movedOn = currentIndex_
        && local_->queue().size() < std::min(runEnd_, entries_.size()) - *currentIndex_ - 1;
    // Read where the sequencer stood when the coordinator changed track; act on a later turn.
    steps_.post([this, id, played = playingIndex_, movedOn] { syncIndex(id, played, movedOn); });
}

// Tries, in order: the entry being played at the time, the current entry if the coordinator has
// not moved on, the first match ahead within the run, the current entry, then the first match
// anywhere. With no match the index stays. Example: with current 1 and run end 5, a queue of 3 was
// handed over, so a queue of 2 means it moved on.
void MixSequencer::syncIndex(
    const std::optional<QUuid>& id, std::optional<qsizetype> playedIndex, bool movedOn)
{
    // Ignored while Apple plays or nothing runs, and for an empty id.
    if (activeEngine_ != ActiveEngine::local || !id)
        return;
    const auto matches = [&](qsizetype i) { return inList(i) && entries_.at(i).id == *id; };
    if (playedIndex && matches(*playedIndex)) {
        setCurrentIndex(*playedIndex);
        return;
    }
    if (currentIndex_) {
        // The playing track announced again (reloaded, or continued after a hold) stays the
        // current entry, even when it stands once more further down the list. It is the same
        // play, so a play already counted stays counted.
        if (!movedOn && matches(*currentIndex_)) {
            keepCurrentIndex();
            return;
        }
        // The coordinator moves forward through its queue, so a track that stands twice is
        // looked for ahead of the current entry first.
        for (qsizetype i = *currentIndex_ + 1; i < std::min(runEnd_, entries_.size()); ++i) {
            if (matches(i)) {
                setCurrentIndex(i);
                return;
            }
        }
        if (matches(*currentIndex_)) {
            // Unlike keepCurrentIndex, this resets counting: the coordinator moved on and landed
            // on the same entry, which counts as a new play.
            setCurrentIndex(*currentIndex_);
            return;
        }
    }
    for (qsizetype i = 0; i < entries_.size(); ++i) {
        if (matches(i)) {
            setCurrentIndex(i);
            return;
        }
    }
}

// --- The coming transition ---

std::optional<MixSequencer::UpcomingTransition> MixSequencer::upcomingTransition() const
{
    const CrossfadeProfile profile = local_->profile();
    const std::optional<Track> current = currentEntry();
    const QList<Track> upcoming = upcomingEntries();
    // A transition is reported only in queue mode, and only into the first upcoming entry.
    if (!profile.queueMode || !current || upcoming.isEmpty())
        return std::nullopt;
    const Track& next = upcoming.first();
    const bool appleInvolved = isApple(*current) || isApple(next);
    const bool nextHasStems = !isApple(next) && local_->hasStems(next);

    // Two Apple songs only play one after another, an Apple side on either end allows an overlap,
    // and the ambient kind needs stems on both local tracks.
    QList<TransitionKind> allowed;
    if (isApple(*current) && isApple(next))
        allowed = {TransitionKind::sequential};
    else if (appleInvolved)
        allowed = {TransitionKind::overlap, TransitionKind::sequential};
    else if (local_->usingStems() && nextHasStems)
        allowed = {TransitionKind::ambient, TransitionKind::volume, TransitionKind::sequential};
    else
        allowed = {TransitionKind::volume, TransitionKind::sequential};

    // When the kind equals the profile's overall first choice there is nothing forced to explain.
    const TransitionKind kind = profile.firstEnabledTransition(allowed);
    if (kind == profile.firstEnabledTransition())
        return UpcomingTransition{kind, std::nullopt};
    std::optional<QString> reason;
    // The reason stays empty when both local tracks have stems, even if the chosen kind differs.
    if (appleInvolved)
        reason = QStringLiteral("erzwungen – Apple Music ♫");
    else if (local_->usingStems())
        reason = nextHasStems
            ? std::nullopt
            : std::optional<QString>(QStringLiteral("erzwungen – nächster Titel ohne Stems"));
    else
        reason = QStringLiteral("erzwungen – läuft noch ohne Stems");
    return UpcomingTransition{kind, reason};
}

// --- Tick and play counting ---

void MixSequencer::tick()
{
    // Counting comes first, so it runs on every tick whichever engine plays.
    countPlayIfNeeded();

    // A deferred edit is applied only after the transition, once the coordinator plays the current
    // entry, so the queue lands behind the right track.
    if (localQueueDirty_ && activeEngine_ == ActiveEngine::local && !local_->inTransition()
        && currentEntry() && local_->currentTrackID() == currentEntry()->id)
        rebuildLocalQueue();

    // The rest follows the Apple player and pauses during a hand-off.
    if (activeEngine_ != ActiveEngine::apple || !currentIndex_ || handingOff_)
        return;

    // The first entry of the run with the same song id becomes current; a later duplicate in the
    // run is never chosen.
    if (const std::optional<QString> songID = apple_.currentSongID()) {
        for (qsizetype i = runStart_; i < std::min(runEnd_, entries_.size()); ++i) {
            if (entries_.at(i).appleMusicID == songID) {
                if (i != *currentIndex_)
                    setCurrentIndex(i);
                break;
            }
        }
    }
    const MusicPlayer::PlaybackStatus status = apple_.player().playbackStatus();
    // A stopped status ends the run only after a play was seen, not before the first play begins.
    if (status == MusicPlayer::PlaybackStatus::playing)
        appleWasPlaying_ = true;
    const bool stoppedAfterPlaying
        = appleWasPlaying_ && status == MusicPlayer::PlaybackStatus::stopped;

    const bool lastOfRun = *currentIndex_ == runEnd_ - 1;
    // A run whose last songs were not found ends on the player's own last song.
    if (!lastOfRun && !(stoppedAfterPlaying && applePlayerHasNothingAfterCurrent()))
        return;

    const CrossfadeProfile profile = local_->profile();
    // Outside queue mode, a stopped Apple song stops everything; the next entry is not started.
    if (!profile.queueMode) {
        if (stoppedAfterPlaying)
            stop();
        return;
    }
    const double duration = apple_.playhead().duration();
    // The overlap hand-off needs the last entry of the run, a local entry after it, overlap
    // enabled, a known duration and a position within appleHandoffLead seconds of the end.
    if (lastOfRun && inList(runEnd_) && !isApple(entries_.at(runEnd_)) && profile.overlapEnabled
        && duration > 0 && apple_.playhead().position() >= duration - appleHandoffLead) {
        handoffToLocal(runEnd_);
        return;
    }
    if (stoppedAfterPlaying) {
        // Reset so the next run must play again before a stop counts.
        appleWasPlaying_ = false;
        // The next run starts, or the list starts over with repeatAll, or playback stops.
        if (inList(runEnd_))
            start(runEnd_);
        else if (profile.repeatAll && !entries_.isEmpty())
            start(0);
        else
            stop();
    }
}

bool MixSequencer::applePlayerHasNothingAfterCurrent() const
{
    const MusicPlayer& player = apple_.player();
    const std::optional<MusicPlayer::Entry> current = player.currentEntry();
    // No current entry counts as nothing after it.
    if (!current)
        return true;
    const std::vector<MusicPlayer::Entry> queue = player.entries();
    // Entries are compared by id, so the current song being last in the player's queue also
    // counts.
    return queue.empty() || queue.back().id == current->id;
}

void MixSequencer::countPlayIfNeeded()
{
    const std::optional<Track> current = currentEntry();
    if (playCountedForCurrent_ || !current)
        return;
    double duration = 0;
    double position = 0;
    switch (activeEngine_) {
    case ActiveEngine::none:
        // Nothing plays, so nothing is counted.
        return;
    case ActiveEngine::local:
        duration = local_->duration();
        position = local_->position();
        break;
    case ActiveEngine::apple:
        duration = apple_.playhead().duration();
        position = apple_.playhead().position();
        break;
    }
    // A quotient that is not a number fails the comparison.
    if (!(duration > 0) || !(position / duration >= playThreshold))
        return;
    // Counted once per current entry until setCurrentIndex resets the flag. Example: 90 s of 180 s
    // gives 0.5, which counts when playThreshold is at most 0.5.
    playCountedForCurrent_ = true;
    if (onTrackPlayed)
        onTrackPlayed(*current);
}

// --- Hand-offs ---

bool MixSequencer::beginHandoff(qsizetype index, ActiveEngine to)
{
    // A second hand-off while one runs is refused. The flag stays set through the play calls,
    // which also holds tick's Apple following.
    if (handingOff_)
        return false;
    handingOff_ = true;
    runStart_ = index;
    // The run is computed by kind whatever the mode; both callers hand off only in queue mode.
    runEnd_ = runEndFrom(index);
    setCurrentIndex(index);
    activeEngine_ = to;
    return true;
}

void MixSequencer::handoffToLocal(qsizetype index)
{
    if (!beginHandoff(index, ActiveEngine::local))
        return;
    // Local starts fading in while Apple still plays; the bed stops as the local track takes over.
    playLocal(index, localFadeIn);
    fillQueue(index + 1, runEnd_);
    local_->stopAmbientBed();
    logLater(QStringLiteral("🔀 Handoff Apple→lokal: ") + entries_.at(index).title);

    // Apple is stopped after its remaining time plus appleStopGrace; a negative or NaN rest counts
    // as 0.
    double delay = apple_.playhead().duration() - apple_.playhead().position();
    if (!(delay > 0))
        delay = 0;
    // Each hand-off gets a fresh token; a later start, stop or hand-off replaces or resets
    // appleStopID_, which turns this stop into a no-op.
    const QUuid token = QUuid::createUuid();
    appleStopID_ = token;
    steps_.after(delay + appleStopGrace, [this, token] { stopAppleAfterHandoff(token); });
    handingOff_ = false;
}

void MixSequencer::stopAppleAfterHandoff(const QUuid& token)
{
    if (appleStopID_ != token)
        return;
    appleStopID_.reset();
    apple_.stop();
}

void MixSequencer::handoffToApple(qsizetype index)
{
    if (!beginHandoff(index, ActiveEngine::apple))
        return;
    // Cleared so a stopped status from before the new run plays is not taken for its end.
    appleWasPlaying_ = false;
    apple_.play(slice(index, runEnd_));

    // The fade lasts the rest of the local track, held between minLocalFadeOut and
    // maxLocalFadeOut; a negative or NaN rest becomes 0 and is then clamped up.
    double fade = local_->duration() - local_->currentPosition();
    if (!(fade > 0))
        fade = 0;
    local_->fadeOut(std::clamp(fade, minLocalFadeOut, maxLocalFadeOut));
    local_->startAmbientBed(bedRelease);
    logLater(QStringLiteral("🔀 Handoff lokal→Apple: ") + entries_.at(index).title);
    handingOff_ = false;
}

void MixSequencer::handleApproachingEnd()
{
    const CrossfadeProfile profile = local_->profile();
    // Acts only while local plays in queue mode with overlap enabled, an entry current and no
    // hand-off running, and only when the next entry is an Apple one.
    if (activeEngine_ != ActiveEngine::local || !profile.queueMode || !profile.overlapEnabled
        || !currentIndex_ || handingOff_)
        return;
    const qsizetype next = *currentIndex_ + 1;
    if (!inList(next) || !isApple(entries_.at(next)))
        return;
    handoffToApple(next);
}

void MixSequencer::handleRunFinished()
{
    if (activeEngine_ != ActiveEngine::local || !local_->profile().queueMode || !currentIndex_)
        return;
    // The next entry starts a new run, or with repeatAll the list starts over; otherwise nothing
    // changes here.
    if (inList(*currentIndex_ + 1))
        start(*currentIndex_ + 1);
    else if (local_->profile().repeatAll && !entries_.isEmpty())
        start(0);
}

bool MixSequencer::resumeFromHoldExternally()
{
    // Returns true only when it started the next entry, an Apple one; otherwise the hold is left
    // to the caller.
    if (!currentIndex_)
        return false;
    const qsizetype next = *currentIndex_ + 1;
    if (!inList(next) || !isApple(entries_.at(next)))
        return false;
    start(next);
    return true;
}

void MixSequencer::logLater(const QString& line)
{
    // The log line is written on a later turn rather than inside the hand-off.
    steps_.post([line] { DebugLog::shared().log(line); });
}

} // namespace velvora
