// The library model's state and its stored lists: the model's construction, the published
// fields, and the playlists, smart playlists and stems read from the database (at the start, after
// the clean-ups and by the public reloads). The other jobs stand in files of their own, named in
// LibraryCoordinator.h.

#include "library/LibraryCoordinator.h"

#include "core/DebugLog.h"
#include "core/TrackRepository.h"
#include "platform/db/DatabaseQueue.h"
#include "platform/sched/ReleaseOnWorker.h"
#include "platform/sched/WorkPool.h"

#include <QtConcurrent/QtConcurrentRun>

namespace velvora {

const QString LibraryCoordinator::processingInterruptedMessage
    = QStringLiteral("Verarbeitung unterbrochen, weil Velvora beendet wurde.");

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

void LibraryCoordinator::logLater(const QString& line)
{
    steps_.post([line] { DebugLog::shared().log(line); });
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

} // namespace velvora
