#include "library/LibraryCoordinator.h"

#include "core/DebugLog.h"
#include "core/PrivateFile.h"
#include "core/TrackCapabilities.h"
#include "core/TrackRepository.h"
#include "library/LibraryBackend.h"
#include "library/iTunesLibraryAdapter.h"
#include "platform/db/DatabaseQueue.h"
#include "platform/db/RefusedWrite.h"
#include "platform/sched/ReleaseOnWorker.h"
#include "platform/sched/WorkPool.h"

#include <QDir>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>
#include <mutex>

namespace velvora {

QString LibraryCoordinator::libraryReadFailedMessage()
{
    // The files that the reader tries, in its order, the home folder written as "~".
    const QString home = QDir::homePath() + u'/';
    QStringList places;
    for (const QString& path : iTunesLibraryAdapter::defaultCandidates()) {
        const QString shown
            = path.startsWith(home) ? QStringLiteral("~/") + path.sliced(home.size()) : path;
        places.append(QStringLiteral("„") + shown + QStringLiteral("“"));
    }
    const QString last = places.takeLast();
    return QStringLiteral("Musikbibliothek konnte nicht gelesen werden. Velvora sucht die "
                          "Exportdatei der Mediathek unter %1 und %2. Lege sie an einem dieser "
                          "Orte ab – oder ziehe Audiodateien einfach per Drag & Drop hier herein.")
        .arg(places.join(QStringLiteral(", ")), last);
}

const QString LibraryCoordinator::processingInterruptedMessage
    = QStringLiteral("Verarbeitung unterbrochen, weil Velvora beendet wurde.");

namespace {

QString trimmedOrEmpty(const std::optional<QString>& text)
{
    return text ? text->trimmed() : QString();
}

} // namespace

LibraryCoordinator::LibraryCoordinator(
    LibraryBackend& backend, TrackRepository& repository, Scheduler& scheduler, QObject* parent)
    : QObject(parent)
    , backend_(backend)
    , repository_(repository)
    , steps_(scheduler)
    , statsFilePath_(QStringLiteral("/tmp/velvora-model-stats.txt"))
{
    // The counts are derived from the tracks, so they change with them; the set with stems
    // announces itself in reloadStemTrackIDs.
    connect(
        this, &LibraryCoordinator::tracksChanged, this, &LibraryCoordinator::sectionCountsChanged);
    connect(this, &LibraryCoordinator::playlistsChanged, this, [this] { ++listsChanges_; });
    connect(this, &LibraryCoordinator::smartPlaylistsChanged, this, [this] { ++listsChanges_; });
    // No job runs before the model exists: a track still marked "processing" was left so by a
    // run of the program that ended during its job, and would show as processing forever. The
    // reads below stand after it in the database's queue.
    repository_.database().dbQueue().writeLater([](DatabaseConnection& db) {
        (void)TrackRepository::failUnfinishedProcessing(db, processingInterruptedMessage);
    });
    loadStoredTracks();
}

// The reads use the repository, which may go right after the model; each is one read of the
// database, so the wait is short, and only the end of the model waits.
LibraryCoordinator::~LibraryCoordinator()
{
    listsRead_.waitForFinished();
    storedRead_.waitForFinished();
}

// --- The stored lists ---

LibraryCoordinator::StoredLists LibraryCoordinator::readStoredLists(DatabaseQueue& queue)
{
    return {readPlaylists(queue), readSmartPlaylists(queue), readStems(queue)};
}

void LibraryCoordinator::loadStoredLists()
{
    takeStoredLists(QtConcurrent::run(&workPool(),
        [queue = &repository_.database().dbQueue()] { return readStoredLists(*queue); }));
}

void LibraryCoordinator::takeStoredLists(QFuture<StoredLists> read)
{
    const std::uint64_t changes = listsChanges_;
    listsRead_ = std::move(read);
    velvora::whenFinished(this, listsRead_, [this, changes](QFuture<StoredLists> done) {
        // A list changed in memory meanwhile may be missing from what was read: read anew, after
        // the change's statements.
        if (listsChanges_ != changes) {
            loadStoredLists();
            return;
        }
        listsRead_ = {};
        // A read that never ran (the pool gave up its tasks) leaves the lists empty.
        if (done.resultCount() == 0)
            return;
        StoredLists lists = done.takeResult();
        applyPlaylists(std::move(lists.playlists));
        applySmartPlaylists(std::move(lists.smartPlaylists));
        applyStems(std::move(lists.stems));
    });
}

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

// --- Published state ---

void LibraryCoordinator::setState(State state)
{
    state_ = std::move(state);
    emit stateChanged();
}

void LibraryCoordinator::setAppleMusicTracks(QList<Track> tracks)
{
    appleMusicTracks_ = TrackList(tracks);
    appleMusicIndex_.invalidate();
    emit appleMusicTracksChanged();
}

void LibraryCoordinator::setSelection(const Selection& selection)
{
    selection_ = selection;
    emit selectionChanged();
}

void LibraryCoordinator::setSearchText(const QString& text)
{
    searchText_ = text;
    emit searchTextChanged();
}

void LibraryCoordinator::setPendingReplacement(std::optional<PendingReplacement> value)
{
    pendingReplacement_ = std::move(value);
    emit pendingReplacementChanged();
}

void LibraryCoordinator::setPendingCleanup(std::optional<DuplicateCleanup> value)
{
    pendingCleanup_ = std::move(value);
    emit pendingCleanupChanged();
}

void LibraryCoordinator::setPendingDuplicates(std::optional<DuplicateReport> value)
{
    pendingDuplicates_ = std::move(value);
    emit pendingDuplicatesChanged();
}

void LibraryCoordinator::setDownloading(const QUuid& id, bool downloading)
{
    if (downloading)
        downloadingTrackIDs_.insert(id);
    else
        downloadingTrackIDs_.remove(id);
    emit downloadingTrackIDsChanged();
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

void LibraryCoordinator::whenStored(const QUuid& id, std::function<void(bool)> then)
{
    auto found = std::make_shared<bool>(false);
    const QFuture<void> read
        = repository_.database().dbQueue().readLater([id, found](DatabaseConnection& db) {
              *found = TrackRepository::track(db, id).has_value();
          });
    velvora::whenFinished(this, read, [found, then = std::move(then)](QFuture<void> done) {
        try {
            done.waitForFinished();
        } catch (...) {
            *found = false;
        }
        then(*found);
    });
}

void LibraryCoordinator::writeInOrder(
    const QString& action, std::function<void(DatabaseConnection&)> statement)
{
    writeInOrder(action, std::move(statement), {});
}

void LibraryCoordinator::writeInOrder(const QString& action,
    std::function<void(DatabaseConnection&)> statement, std::function<void(bool)> then,
    std::uint64_t change)
{
    ++editGeneration_;
    answerEdit(action,
        repository_.database().dbQueue().writeLater(std::move(statement), {action, change, {}}),
        std::move(then));
}

void LibraryCoordinator::answerEdit(
    const QString& action, const QFuture<void>& written, std::function<void(bool)> then)
{
    velvora::whenFinished(
        this, written, [this, action, then = std::move(then)](QFuture<void> done) {
            try {
                done.waitForFinished();
                if (then)
                    then(true);
                return;
            } catch (...) {
                const RefusedWrite refused = refusedWrite(action, std::current_exception());
                logLater(refused.logLine);
                emit editNotStored(refused.notice);
            }
            restoreStored();
            if (then)
                then(false);
        });
}

namespace {

// The prepared track, or the preparation's error, on the database's thread.
Track preparedTrack(QFuture<Track> prepared)
{
    prepared.waitForFinished();
    if (prepared.resultCount() == 0)
        throw std::runtime_error("Datei nicht vorbereitet");
    return prepared.result();
}

} // namespace

QFuture<void> LibraryCoordinator::queueFirstStore(const Track& given, const QString& action,
    std::uint64_t change, const std::shared_ptr<Track>& stored)
{
    DatabaseQueue& queue = repository_.database().dbQueue();
    const QFuture<Track> prepared = backend_.prepareStore(given);
    // The queue waits for the file in a transaction that reads nothing, so that no lock of the
    // database is held meanwhile; the store and everything handed on after it wait behind it.
    (void)queue.readLater([prepared](DatabaseConnection&) {
        try {
            QFuture<Track>(prepared).waitForFinished();
        } catch (...) {
            // The store behind it meets the error again and is refused with it.
        }
    });
    // The copy stays only with the row that names it. It goes on the queue's thread, so that
    // also a store refused as the queue closes, after the window has gone, takes its copy
    // along; the file was prepared before the store was tried.
    const auto settled
        = [prepared, given, stored, discard = backend_.preparedCopyDiscard()](bool committed) {
              if (committed && stored->id == given.id)
                  return;
              QFuture<Track> done(prepared);
              if (discard && done.isFinished() && done.resultCount() > 0)
                  discard(given, done.result());
          };
    ++editGeneration_;
    return queue.writeLater(
        [prepared, stored, links = rowLinks_, id = given.id](DatabaseConnection& db) {
            *stored = TrackRepository::save(db, preparedTrack(prepared));
            if (stored->id != id)
                links->link(id, stored->id);
        },
        {action, change, settled});
}

void LibraryCoordinator::storeInOrder(
    const Track& track, const QString& action, StoreAnswer then, std::uint64_t change)
{
    if (const auto pending = pendingStores_.find(track.id); pending != pendingStores_.end()) {
        pending->push_back(std::move(then));
        return;
    }
    pendingStores_.insert(track.id, {std::move(then)});
    // The track as the library shows it: a caller's older copy may name a file that has been
    // copied into the media folder since.
    const qsizetype at = tracks_.positionOf(track.id);
    const Track given = at >= 0 ? tracks_.at(at) : track;
    auto stored = std::make_shared<Track>();
    answerEdit(action, queueFirstStore(given, action, change, stored),
        [this, id = given.id, stored](bool committed) {
            const std::vector<StoreAnswer> waiting = pendingStores_.take(id);
            for (const StoreAnswer& answer : waiting)
                answer(committed ? std::optional<Track>(*stored) : std::nullopt);
        });
}

struct LibraryCoordinator::StoredState {
    QList<Track> tracks;
    QList<Playlist> playlists;
    QHash<QUuid, QList<QUuid>> entries;
    QList<SmartPlaylist> smartPlaylists;
    QSet<QUuid> stemTrackIDs;
    QHash<QUuid, Stems> stems;
};

void LibraryCoordinator::restoreStored()
{
    const std::uint64_t generation = editGeneration_;
    auto stored = std::make_shared<StoredState>();
    QFuture<void> read
        = repository_.database().dbQueue().readLater([stored](DatabaseConnection& db) {
              stored->tracks = TrackRepository::allTracks(db);
              stored->playlists = TrackRepository::allPlaylists(db);
              stored->entries = TrackRepository::playlistTrackIDs(db);
              stored->smartPlaylists = TrackRepository::allSmartPlaylists(db);
              stored->stemTrackIDs = TrackRepository::trackIDsWithStems(db);
              stored->stems = TrackRepository::allStems(db);
          });
    velvora::whenFinished(this, read, [this, generation, stored](QFuture<void> done) {
        try {
            done.waitForFinished();
        } catch (...) {
            logLater(QStringLiteral("⚠️ Gespeicherter Stand nicht lesbar"));
            return;
        }
        // An edit made meanwhile is shown and not in this read; the next read has it.
        if (generation != editGeneration_) {
            restoreStored();
            return;
        }
        showStored(*stored);
    });
}

void LibraryCoordinator::showStored(const StoredState& stored)
{
    QHash<QUuid, const Track*> rows;
    for (const Track& track : stored.tracks)
        rows.insert(track.id, &track);
    tracks_.together([&] {
        for (qsizetype i = 0; i < tracks_.size(); ++i) {
            const Track& shown = tracks_.at(i);
            const Track* row = rows.value(storedRowOf(shown.id));
            if (!row)
                continue; // held in memory only: its edits were never written
            // Only a track that differs is changed, so that the chunks of the others stay shared.
            if (shown.comment == row->comment && shown.tags == row->tags
                && shown.danceStyle == row->danceStyle && shown.bpm == row->bpm
                && shown.playCount == row->playCount && shown.lastPlayedAt == row->lastPlayedAt)
                continue;
            tracks_.editAt(i, [row](Track& track) {
                track.comment = row->comment;
                track.tags = row->tags;
                track.danceStyle = row->danceStyle;
                track.bpm = row->bpm;
                track.playCount = row->playCount;
                track.lastPlayedAt = row->lastPlayedAt;
            });
        }
    });
    playlistTrackIDs_.clear();
    for (const Playlist& playlist : stored.playlists)
        playlistTrackIDs_.insert(playlist.id, stored.entries.value(playlist.id));
    playlists_ = stored.playlists;
    emit playlistsChanged();
    emit modelChanged();
    smartPlaylists_ = stored.smartPlaylists;
    emit smartPlaylistsChanged();
    stemTrackIDs_ = stored.stemTrackIDs;
    storedStems_ = stored.stems;
    emit sectionCountsChanged();
    // A list the database never took is gone again; the screen leaves it as a deletion does.
    const bool shownListGone = (selection_.kind == Selection::Kind::playlist
                                   && !playlistTrackIDs_.contains(selection_.id))
        || (selection_.kind == Selection::Kind::smartPlaylist
            && std::none_of(smartPlaylists_.cbegin(), smartPlaylists_.cend(),
                [&](const SmartPlaylist& list) { return list.id == selection_.id; }));
    if (shownListGone)
        setSelection(Selection::of(Selection::Kind::allTracks));
}

void LibraryCoordinator::setPlaylistEntries(const QUuid& playlistID, const QList<QUuid>& order)
{
    playlistTrackIDs_.insert(playlistID, order);
    for (Playlist& playlist : playlists_) {
        if (playlist.id == playlistID)
            playlist.trackCount = order.size();
    }
    emit playlistsChanged();
    emit modelChanged();
}

void LibraryCoordinator::logLater(const QString& line)
{
    steps_.post([line] { DebugLog::shared().log(line); });
}

QList<QUuid> LibraryCoordinator::playlistsContaining(const QUuid& trackID) const
{
    QList<QUuid> result;
    for (auto it = playlistTrackIDs_.cbegin(); it != playlistTrackIDs_.cend(); ++it) {
        if (it.value().contains(trackID))
            result.append(it.key());
    }
    return result;
}

// --- Asynchronous plumbing (whenFinished stands in the header, as templates do) ---

QFuture<void> LibraryCoordinator::runThenReload(std::vector<Step> steps)
{
    // Every step goes on (next(true)), so the reload is reached; its read stands in the
    // database's queue behind the steps' writes and sees what they changed.
    steps.push_back([this](std::function<void(bool)> next) {
        reloadListsLater([next = std::move(next)] { next(true); });
    });
    return runInSequence(std::move(steps));
}

void LibraryCoordinator::reloadListsLater(std::function<void()> done)
{
    const std::uint64_t changes = listsChanges_;
    ++stemGeneration_; // newer than any read of the stems on its way
    auto playlists = std::make_shared<StoredPlaylists>();
    auto stems = std::make_shared<StoredStems>();
    const QFuture<void> read
        = repository_.database().dbQueue().readLater([playlists, stems](DatabaseConnection& db) {
              playlists->list = TrackRepository::allPlaylists(db);
              playlists->entries = TrackRepository::playlistTrackIDs(db);
              stems->trackIDs = TrackRepository::trackIDsWithStems(db);
              stems->stems = TrackRepository::allStems(db);
          });
    velvora::whenFinished(this, read,
        [this, changes, playlists, stems, done = std::move(done)](QFuture<void> finished) {
            try {
                finished.waitForFinished();
            } catch (...) {
                logLater(QStringLiteral("⚠️ Playlists und Stems nicht lesbar"));
                done();
                return;
            }
            // A list changed in memory meanwhile may be missing from what was read.
            if (listsChanges_ != changes) {
                reloadListsLater(done);
                return;
            }
            applyPlaylists(std::move(*playlists));
            applyStems(std::move(*stems));
            done();
        });
}

// --- Reloads ---

void LibraryCoordinator::reloadPlaylists()
{
    applyPlaylists(readPlaylists(repository_.database().dbQueue()));
}

LibraryCoordinator::StoredPlaylists LibraryCoordinator::readPlaylists(DatabaseQueue& queue)
{
    // One read for the lot: the playlists, then the track ids of all of them in one query.
    QList<Playlist> list;
    QHash<QUuid, QList<QUuid>> entries;
    try {
        queue.read([&](DatabaseConnection& db) {
            try {
                list = TrackRepository::allPlaylists(db);
            } catch (...) {
                list.clear();
            }
            try {
                entries = TrackRepository::playlistTrackIDs(db);
            } catch (...) {
                entries.clear();
            }
        });
    } catch (...) {
        list.clear();
        entries.clear();
    }
    return {std::move(list), std::move(entries)};
}

void LibraryCoordinator::applyPlaylists(StoredPlaylists stored)
{
    for (const Playlist& playlist : std::as_const(stored.list))
        playlistTrackIDs_.insert(playlist.id, stored.entries.value(playlist.id));
    playlists_ = std::move(stored.list);
    // The read's table of entries was made by the database's thread, which goes on reading (at
    // the start, the tracks): freed here, it would make the main thread wait for that thread's
    // allocator.
    releaseOnWorker(std::move(stored.entries));
    emit playlistsChanged();
}

void LibraryCoordinator::reloadSmartPlaylists()
{
    applySmartPlaylists(readSmartPlaylists(repository_.database().dbQueue()));
}

QList<SmartPlaylist> LibraryCoordinator::readSmartPlaylists(DatabaseQueue& queue)
{
    try {
        return queue.read(
            [](DatabaseConnection& db) { return TrackRepository::allSmartPlaylists(db); });
    } catch (...) {
        return {};
    }
}

void LibraryCoordinator::applySmartPlaylists(QList<SmartPlaylist> stored)
{
    smartPlaylists_ = std::move(stored);
    emit smartPlaylistsChanged();
}

void LibraryCoordinator::reloadStemTrackIDs()
{
    ++stemGeneration_; // newer than any read on its way
    applyStems(readStems(repository_.database().dbQueue()));
}

LibraryCoordinator::StoredStems LibraryCoordinator::readStems(DatabaseQueue& queue)
{
    StoredStems stored;
    try {
        queue.read([&](DatabaseConnection& db) {
            stored.trackIDs = TrackRepository::trackIDsWithStems(db);
            stored.stems = TrackRepository::allStems(db);
        });
    } catch (...) {
        stored = {};
    }
    return stored;
}

void LibraryCoordinator::applyStems(StoredStems stored)
{
    ++listsChanges_;
    stemTrackIDs_ = std::move(stored.trackIDs);
    storedStems_ = std::move(stored.stems);
    emit sectionCountsChanged();
}

void LibraryCoordinator::reloadStemTrackIDsLater()
{
    const std::uint64_t generation = ++stemGeneration_;
    auto ids = std::make_shared<QSet<QUuid>>();
    auto stems = std::make_shared<QHash<QUuid, Stems>>();
    QFuture<void> read
        = repository_.database().dbQueue().readLater([ids, stems](DatabaseConnection& db) {
              *ids = TrackRepository::trackIDsWithStems(db);
              *stems = TrackRepository::allStems(db);
          });
    velvora::whenFinished(this, read, [this, generation, ids, stems](QFuture<void> done) {
        try {
            done.waitForFinished();
        } catch (...) {
            return;
        }
        if (generation != stemGeneration_)
            return; // a later read is on its way
        applyStems({std::move(*ids), std::move(*stems)});
    });
}

std::optional<Stems> LibraryCoordinator::stemsOfTrack(const QUuid& trackID) const
{
    const auto found = storedStems_.constFind(trackID);
    if (found == storedStems_.cend())
        return std::nullopt;
    return *found;
}

// --- Reading the system music library ---

QFuture<void> LibraryCoordinator::loadIfNeeded()
{
    // Not told by the state, which is `loading` while the stored tracks are read too.
    if (readGeneration_ != 0)
        return runInSequence({}, {});
    return load();
}

QFuture<void> LibraryCoordinator::load()
{
    setState(State::loading());
    // A read that a later one overtook is dropped, so that its older picture of the library
    // cannot bring back what has changed since (such as a downloaded song's iCloud placeholder).
    const std::uint64_t generation = ++readGeneration_;
    LibraryBackend* backend = &backend_;
    QFuture<std::vector<Track>> read
        = QtConcurrent::run(&workPool(), [backend] { return backend->loadLibraryTracks(); });
    return runInSequence({[this, read, generation](std::function<void(bool)> next) {
        whenFinished<std::vector<Track>>(
            read,
            [this, generation, next](std::vector<Track> readTracks) {
                // Merged into the stored tracks, never into the empty list before them.
                afterStoredTracks([this, generation, next,
                                      read = std::make_shared<const std::vector<Track>>(
                                          std::move(readTracks))]() mutable {
                    if (generation != readGeneration_) {
                        next(true);
                        return;
                    }
                    mergeOffMainThread(std::move(read), generation, next);
                });
            },
            [this, generation, next] {
                if (generation == readGeneration_)
                    setState(State::failed(libraryReadFailedMessage()));
                next(true);
            });
    }},
        {});
}

void LibraryCoordinator::mergeOffMainThread(std::shared_ptr<const std::vector<Track>> readTracks,
    std::uint64_t generation, std::function<void(bool)> next)
{
    // What the main thread holds while the worker merges. The snapshot shares its chunks with
    // `tracks_`: any change of `tracks_` meanwhile gives that list a chunk of its own, which is
    // how a change is told from none. Both handlers take from here, so that whatever is left
    // goes to a worker and no large value is destroyed on the main thread.
    struct InFlight {
        TrackList snapshot;
        std::shared_ptr<const std::vector<Track>> read;
    };
    auto flight = std::make_shared<InFlight>(InFlight{tracks_.list(), std::move(readTracks)});
    whenFinished<MergedRead>(
        QtConcurrent::run(&workPool(),
            [known = flight->snapshot, read = flight->read] { return mergedRead(known, *read); }),
        [this, flight, generation, next](MergedRead merged) {
            const bool changed = !tracks_.list().isSameCopy(flight->snapshot);
            TrackList seen = std::exchange(flight->snapshot, {});
            std::shared_ptr<const std::vector<Track>> read = std::exchange(flight->read, {});
            if (generation != readGeneration_) {
                releaseOnWorker(std::move(read), std::move(seen), std::move(merged.tracks));
                next(true);
                return;
            }
            if (changed) {
                releaseOnWorker(std::move(seen), std::move(merged.tracks));
                mergeOffMainThread(std::move(read), generation, next);
                return;
            }
            storeMergedValues(merged);
            // The first search finds the texts made meanwhile.
            TrackList old = tracks_.replace(
                std::move(merged.tracks), LibraryTracks::SearchTexts::aheadOnWorker);
            releaseOnWorker(std::move(read), std::move(seen), std::move(old));
            setState(State::loaded());
            logLater(QStringLiteral("📦 Modell: %1 Tracks, davon %2 iCloud, %3 lokal nutzbar")
                         .arg(tracks_.size())
                         .arg(merged.cloud)
                         .arg(merged.usable));
            // The load counts as done once the figures are on disk and the listed copies of
            // stored files show their rows, without the window waiting for either.
            QtConcurrent::run(statsWriter_.get(),
                [path = statsFilePath_,
                    bytes = QStringLiteral("tracks=%1 cloud=%2")
                                .arg(tracks_.size())
                                .arg(merged.cloud)
                                .toUtf8()] {
                    (void)PrivateFile::writePrivateAtomically(path, bytes);
                })
                .then(this, [this, next] { linkListedCopies([next] { next(true); }); });
        },
        [this, flight, generation, next] {
            releaseOnWorker(std::exchange(flight->read, {}), std::exchange(flight->snapshot, {}));
            if (generation == readGeneration_)
                setState(State::failed(libraryReadFailedMessage()));
            next(true);
        });
}

void LibraryCoordinator::linkListedCopies(std::function<void()> done)
{
    struct Copies {
        QHash<QUuid, QString> hashes; // of the listed songs that were hashed, by id
        // Where each copy and each row stood in the list the worker was given, in its order:
        // thousands of copies are neither looked for through the whole library on the main
        // thread nor gone to there in a random order.
        struct Link {
            qsizetype at;
            QUuid id;
            QUuid row;
        };
        std::vector<Link> links;
        QHash<QUuid, qsizetype> rows;
    };
    LibraryBackend* backend = &backend_;
    TrackRepository* repository = &repository_;
    // Gathered on the worker from a shared copy: a large library is gone through there.
    whenFinished<Copies>(
        QtConcurrent::run(&workPool(),
            [backend, repository, tracks = tracks_.list(), linked = rowLinks_->all()] {
                // A copy is found by size first, as an import finds one: only the listed songs
                // whose file has the size of a stored row's file are hashed.
                const QList<LibraryBackend::UnhashedFile> listed = unhashedListedFiles(tracks);
                QStringList storedFiles;
                for (const Track& track : tracks) {
                    if (!track.fileHash.isEmpty() && !track.isCloud && !track.appleMusicID
                        && track.sourcePath.isLocalFile() && !linked.contains(track.id))
                        storedFiles.append(track.sourcePath.localPath());
                }
                Copies copies;
                if (listed.isEmpty() || storedFiles.isEmpty())
                    return copies;
                copies.hashes = backend->contentHashes(storedFiles, listed).listed;
                // A hash of a song held in memory alone names no row. Many songs may share one
                // content: each is looked up once.
                QHash<QString, std::optional<QUuid>> rowOfHash;
                for (const QString& hash : std::as_const(copies.hashes)) {
                    if (rowOfHash.contains(hash))
                        continue;
                    std::optional<QUuid>& row = rowOfHash[hash];
                    try {
                        if (const std::optional<Track> stored = repository->track(hash))
                            row = stored->id;
                    } catch (...) {
                        // Found again by the song's first use, which looks the hash up once more.
                    }
                }
                QSet<QUuid> rowIDs;
                for (const std::optional<QUuid>& row : std::as_const(rowOfHash)) {
                    if (row)
                        rowIDs.insert(*row);
                }
                for (qsizetype i = 0; i < tracks.size() && !rowIDs.isEmpty(); ++i) {
                    const QUuid& id = tracks.at(i).id;
                    if (rowIDs.contains(id) && !copies.rows.contains(id))
                        copies.rows.insert(id, i);
                    const auto hash = copies.hashes.constFind(id);
                    if (hash == copies.hashes.cend())
                        continue;
                    if (const std::optional<QUuid> row = rowOfHash.value(*hash))
                        copies.links.push_back({i, id, *row});
                }
                return copies;
            }),
        [this, done](Copies copies) {
            if (!copies.hashes.isEmpty())
                tracks_.learnContent(copies.hashes);
            // A change of the list meanwhile may have moved them: then they are found anew, all
            // together.
            std::optional<QHash<QUuid, qsizetype>> foundAnew;
            const auto positionOf = [&](const QUuid& id, qsizetype given) -> qsizetype {
                if (given >= 0 && given < tracks_.size() && tracks_.at(given).id == id)
                    return given;
                if (!foundAnew) {
                    QList<QUuid> ids;
                    for (const Copies::Link& link : copies.links)
                        ids.append(link.id);
                    ids.append(copies.rows.keys());
                    foundAnew = tracks_.positionsOf(ids);
                }
                return foundAnew->value(id, -1);
            };
            // Each row as shown, with the edits made since the worker read it; either the row or
            // the song may have gone meanwhile.
            QHash<QUuid, std::optional<Track>> shownRows;
            for (auto row = copies.rows.cbegin(); row != copies.rows.cend(); ++row) {
                const qsizetype at = positionOf(row.key(), *row);
                shownRows.insert(
                    row.key(), at >= 0 ? std::optional<Track>(tracks_.at(at)) : std::nullopt);
            }
            // Their search texts are made anew on a worker, not one by one here.
            tracks_.together(
                [&] {
                    for (const Copies::Link& link : copies.links) {
                        const auto row = shownRows.constFind(link.row);
                        const qsizetype at = positionOf(link.id, link.at);
                        if (row == shownRows.cend() || !*row || at < 0)
                            continue;
                        rowLinks_->link(link.id, link.row);
                        tracks_.editAt(at, [&](Track& listed) { showRowIn(listed, **row); });
                    }
                },
                LibraryTracks::SearchTexts::aheadOnWorker);
            done();
        },
        [done] { done(); });
}

std::optional<QString> LibraryCoordinator::mergeComment(
    const std::optional<QString>& comment, qsizetype position, TrackList& working)
{
    const QString incoming = trimmedOrEmpty(comment);
    if (incoming.isEmpty())
        return std::nullopt;
    const QString stored = trimmedOrEmpty(working.at(position).comment);
    QString merged;
    if (!stored.isEmpty()) {
        if (stored.contains(incoming, Qt::CaseInsensitive))
            return std::nullopt;
        merged = stored + u'\n' + incoming;
    } else {
        merged = incoming;
    }
    working.edit(position).comment = merged;
    return merged;
}

LibraryCoordinator::MergedRead LibraryCoordinator::mergedRead(
    const TrackList& known, const std::vector<Track>& readTracks)
{
    MergedRead merged;
    // Shares the known tracks' chunks: only those the read changes are copied.
    TrackList& working = merged.tracks;
    working = known;
    QHash<QString, qsizetype> positionOfPath;
    positionOfPath.reserve(working.size() * 2 + static_cast<qsizetype>(readTracks.size()));
    for (qsizetype i = 0; i < working.size(); ++i) {
        const Track& track = working.at(i);
        positionOfPath.insert(track.sourcePath.text(), i);
        if (track.originalPath)
            positionOfPath.insert(track.originalPath->text(), i);
    }
    for (const Track& read : readTracks) {
        const QString& key = read.sourcePath.text();
        const auto found = positionOfPath.constFind(key);
        if (found == positionOfPath.cend()) {
            positionOfPath.insert(key, working.size());
            working.append(read);
            continue;
        }
        const qsizetype position = *found;
        if (std::optional<QString> comment = mergeComment(read.comment, position, working))
            merged.comments.emplace_back(working.at(position).id, *comment);
        const Track& stored = working.at(position);
        if ((!stored.year || *stored.year <= 0) && read.year && *read.year > 0) {
            working.edit(position).year = read.year;
            merged.years.emplace_back(stored.id, *read.year);
        }
    }
    for (const Track& track : std::as_const(working)) {
        merged.cloud += track.isCloud ? 1 : 0;
        merged.usable += isPlayable(track) ? 1 : 0;
    }
    return merged;
}

// What reads merged into stored rows, in the order merged. A write on the database's thread takes
// all there is when it runs, so that reads in quick succession cost one transaction.
struct LibraryCoordinator::MergedWrites {
    std::mutex mutex;
    std::vector<std::pair<QUuid, std::int64_t>> years;
    std::vector<std::pair<QUuid, QString>> comments;
    bool queued = false; // a write is on its way that will take what is here
};

void LibraryCoordinator::storeMergedValues(const MergedRead& merged)
{
    if (merged.years.empty() && merged.comments.empty())
        return;
    if (!mergedWrites_)
        mergedWrites_ = std::make_shared<MergedWrites>();
    {
        const std::lock_guard lock(mergedWrites_->mutex);
        MergedWrites& pending = *mergedWrites_;
        pending.years.insert(pending.years.end(), merged.years.begin(), merged.years.end());
        pending.comments.insert(
            pending.comments.end(), merged.comments.begin(), merged.comments.end());
        if (std::exchange(pending.queued, true))
            return;
    }
    // The main thread does not wait for the disk, nor for a long write of another thread. The
    // queue runs the write before any statement handed to it later (an edit of the same row
    // stays the last word) and before it closes.
    repository_.database().dbQueue().writeLater([pending = mergedWrites_](DatabaseConnection& db) {
        std::vector<std::pair<QUuid, std::int64_t>> years;
        std::vector<std::pair<QUuid, QString>> comments;
        {
            const std::lock_guard lock(pending->mutex);
            years.swap(pending->years);
            comments.swap(pending->comments);
            pending->queued = false;
        }
        // One transaction for the lot; a savepoint per statement drops a failed one
        // alone, and the merged value then stays in memory until the next start.
        const auto dropping = [&db](const auto& statement) {
            db.execute(QStringLiteral("SAVEPOINT merge_row"));
            try {
                statement();
                db.execute(QStringLiteral("RELEASE merge_row"));
            } catch (...) {
                db.execute(QStringLiteral("ROLLBACK TO merge_row"));
                db.execute(QStringLiteral("RELEASE merge_row"));
            }
        };
        // Named captures: a lambda may not name a structured binding before clang 16.
        for (const auto& [id, year] : years)
            dropping([&db, &id = id, year = year] { TrackRepository::updateYear(db, year, id); });
        for (const auto& [id, comment] : comments)
            dropping([&db, &id = id, &comment = comment] {
                TrackRepository::updateComment(db, id, comment);
            });
    });
}

void LibraryCoordinator::mergeLibraryTracks(const std::vector<Track>& readTracks)
{
    takeStoredTracks();
    MergedRead merged = mergedRead(tracks_.list(), readTracks);
    storeMergedValues(merged);
    assignTracks(std::move(merged.tracks));
}

// --- iCloud downloads ---

void LibraryCoordinator::requestCloudDownload(const Track& track)
{
    if (!track.isCloud || !track.musicPersistentID || downloadingTrackIDs_.contains(track.id))
        return;
    const QUuid id = track.id;
    const QString title = track.title;
    const QString persistentID = *track.musicPersistentID;
    setDownloading(id, true);
    logLater(QStringLiteral("⬇️ iCloud-Download angestoßen: ") + title);
    steps_.post([this, persistentID, title, id] {
        if (const std::optional<QString> message = backend_.downloadTrack(persistentID)) {
            logLater(QStringLiteral("⬇️ Download-Fehler (") + title + QStringLiteral("): ")
                + *message);
            setDownloading(id, false);
            return;
        }
        pollCloudDownload(persistentID, title, id, 0);
    });
}

void LibraryCoordinator::pollCloudDownload(
    const QString& persistentID, const QString& title, const QUuid& id, int checks)
{
    steps_.after(cloudPollInterval_, [this, persistentID, title, id, checks] {
        const std::optional<QString> path = backend_.trackPath(persistentID);
        if (path && !path->isEmpty()) {
            setDownloading(id, false);
            logLater(QStringLiteral("⬇️ Download fertig: ") + title
                + QStringLiteral(" – Bibliothek wird neu eingelesen"));
            TrackList kept = tracks_.list();
            kept.removeIf([](const Track& t) { return t.isCloud; });
            assignTracks(std::move(kept));
            (void)load();
            return;
        }
        if (checks + 1 >= cloudPollLimit) {
            setDownloading(id, false);
            logLater(QStringLiteral("⬇️ Download nicht bestätigt: ") + title);
            return;
        }
        pollCloudDownload(persistentID, title, id, checks + 1);
    });
}

} // namespace velvora
