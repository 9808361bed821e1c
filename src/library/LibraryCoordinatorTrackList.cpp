// The library model's track list: the stored tracks, read on a worker at the start, and the
// changes of the list that operations make, each through LibraryTracks, which keeps the list's
// indexes in step and announces the change.

#include "core/TrackRepository.h"
#include "library/LibraryCoordinator.h"
#include "platform/sched/WorkPool.h"

#include <QtConcurrent/QtConcurrentRun>

namespace velvora {

// --- The stored tracks ---

void LibraryCoordinator::loadStoredTracks()
{
    // A large library takes its second to read and decode; the window shows and answers
    // meanwhile. An operation on tracks takes them before its own statements run
    // (takeStoredTracks), so that no change it makes can be missing from what was read.
    state_ = State::loading();
    storedTracksPromise_.start();
    storedTracksLoaded_ = storedTracksPromise_.future();
    // The small lists first, in the same task: they arrive before the tracks, and stand before
    // the tracks' long read in the database's queue. The window waits for neither: a busy
    // machine may keep the database's thread from running for a while.
    auto lists = std::make_shared<QPromise<StoredLists>>();
    lists->start();
    takeStoredLists(lists->future());
    storedRead_ = QtConcurrent::run(&workPool(), [repository = &repository_, lists] {
        lists->addResult(readStoredLists(repository->database().dbQueue()));
        lists->finish();
        try {
            return TrackList(repository->allTracks());
        } catch (...) {
            return TrackList();
        }
    });
    velvora::whenFinished(
        this, storedRead_, [this](const QFuture<TrackList>&) { takeStoredTracks(); });
}

void LibraryCoordinator::takeStoredTracks()
{
    if (std::exchange(storedTracksIn_, true))
        return;
    // Reached before the read arrived only by a call that needs its answer at once
    // (addImportedTrack, mergeLibraryTracks); the program's own operations wait for the tracks in
    // deferUntilStoredTracks instead, and the window goes on meanwhile.
    storedRead_.waitForFinished();
    // Taken, not copied. Every change of the tracks waits for this, so there is nothing here yet.
    TrackList stored = storedRead_.takeResult();
    // Taking the result leaves the future invalid; a waiting destructor must find it finished.
    storedRead_ = {};
    // Nothing shown at the start needs the search texts; they are made meanwhile, for the first
    // search.
    (void)tracks_.replace(std::move(stored), LibraryTracks::SearchTexts::aheadOnWorker);
    // A read of the system music library started meanwhile keeps the state for its own.
    if (readGeneration_ == 0)
        setState(State::idle());
    storedTracksPromise_.finish();
    for (std::function<void()>& step : std::exchange(afterStoredTracks_, {}))
        step();
}

void LibraryCoordinator::afterStoredTracks(std::function<void()> step)
{
    if (storedTracksIn_)
        step();
    else
        afterStoredTracks_.push_back(std::move(step));
}

bool LibraryCoordinator::deferUntilStoredTracks(std::function<void()> step)
{
    if (storedTracksIn_)
        return false;
    afterStoredTracks_.push_back(std::move(step));
    return true;
}

// --- Changes of the track list, through tracks_, which keeps its indexes in step and announces
// each ---

void LibraryCoordinator::assignTracks(TrackList tracks)
{
    takeStoredTracks();
    (void)tracks_.replace(std::move(tracks), LibraryTracks::SearchTexts::atFirstSearch);
}

void LibraryCoordinator::appendTrack(const Track& track)
{
    takeStoredTracks();
    tracks_.append(track);
}

void LibraryCoordinator::joinTracks(const QList<Track>& joining)
{
    takeStoredTracks();
    tracks_.append(joining);
}

void LibraryCoordinator::editFirstTrack(const QUuid& id, const std::function<void(Track&)>& edit)
{
    takeStoredTracks();
    (void)tracks_.editFirst(id, edit);
}

void LibraryCoordinator::removeTracksWithID(const QUuid& id)
{
    takeStoredTracks();
    tracks_.removeWithID(id);
}

void LibraryCoordinator::removeAppleMusicTracksWithID(const QUuid& id)
{
    const qsizetype removed
        = appleMusicTracks_.removeIf([&](const Track& t) { return t.id == id; });
    if (removed > 0)
        appleMusicIndex_.invalidate();
    emit appleMusicTracksChanged();
}

} // namespace velvora
