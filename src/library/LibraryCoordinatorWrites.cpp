// The library model's ordered writes: every edit's statement goes to the database's queue in the
// order the edits were made, and a write refused for good puts back what is stored.
//
// One edit, from the teacher's click to the library file, through a busy database, a refusal and a
// quit. This is where the story is told; DatabaseQueue.h, SavingBeforeQuit.h and
// LibraryCoordinator.h point here.
//
// Shown at once. An edit from the window (a play, a comment, tags, a dance style, a playlist and
// its order, a smart playlist, a deleted track) changes the model at once, and the window shows
// it. Its statement is handed to the database's queue (writeInOrder, DatabaseQueue::writeLater),
// which returns at once: the main thread never waits for the database, since a window that waited
// for a lock another program holds would freeze. The queue's thread runs the statements one after
// the other in the order they were handed on. A song that has no row yet (one of the system music
// library, first played or put into a playlist) is stored in that same order (storeInOrder): its
// file is hashed and copied off the main thread while its store waits in the queue, and the edits
// made after it find its row there. The duplicate and Apple Music clean-ups write the same way, in
// order with the edits, but show their removals once they are stored. Only the model's public
// reloads wait for the database.
//
// Busy. Another program may hold the library file's lock. A statement that meets it waits up to
// the busy timeout and is then tried again, as long as it takes; what was handed on after it waits
// behind it, so that the order holds. The window goes on, showing the edit.
//
// Refused. A write the database refuses for good (an error, not a lock) finishes its future with
// the DatabaseError. answerEdit logs it and tells the user by editNotStored, naming the edit, and
// restoreStored reads what is stored, behind every write handed on before, and shows that in place
// of the edits: the screen shows what is stored. A read overtaken by a later edit is dropped and
// made again. A first store that is refused takes the copy made for it along, on the queue's
// thread (DatabaseQueue::Change::settled), also when the queue refuses it as it closes.
//
// Quit. A quit while the user's changes still wait (DatabaseQueue::waitingWrites names them, each
// change once) does not lose them: SavingBeforeQuit keeps the window until they are stored and
// then closes it by itself. If they take longer than a moment, a notice names them; the user may
// quit at once, told that they are then lost (DatabaseQueue::giveUpWaitingWrites: each gets one
// more try and is refused when the lock is still held), or not quit after all. A termination
// signal (the session ends) waits at most SavingBeforeQuit::signalGrace, as nobody may answer the
// notice; the changes not stored are then named in the debug log and on stderr. As the queue
// closes, every write still waiting gets one last try within DatabaseQueue::closingGrace: the
// program never outlives its window by more.

#include "core/DebugLog.h"
#include "core/TrackRepository.h"
#include "library/LibraryBackend.h"
#include "library/LibraryCoordinator.h"
#include "platform/db/DatabaseQueue.h"
#include "platform/db/RefusedWrite.h"

namespace velvora {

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

} // namespace velvora
