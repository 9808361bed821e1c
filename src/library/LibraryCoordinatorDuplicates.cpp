// Duplicate songs in the library: finding them and removing the marked copies, each of which
// hands its playlist places to the copy that stays.

#include "core/TrackRepository.h"
#include "library/LibraryBackend.h"
#include "library/LibraryCoordinator.h"

#include <algorithm>

namespace velvora {

// --- Duplicates ---

void LibraryCoordinator::findDuplicates()
{
    if (deferUntilStoredTracks([=, this] { findDuplicates(); }))
        return;
    trackIndex_.ensure(tracks_);
    QStringList keys;
    keys.reserve(tracks_.size());
    for (qsizetype i = 0; i < tracks_.size(); ++i)
        keys.append(trackIndex_.duplicateKey(i, tracks_.at(i)));
    setPendingDuplicates(DuplicateFinder::findDuplicates(tracks_, keys, stemTrackIDs_));
}

QFuture<void> LibraryCoordinator::applyDuplicateRemoval(const DuplicateReport& report)
{
    setPendingDuplicates(std::nullopt);
    // Every write of the removal is one change of the user's while it waits.
    const std::uint64_t change = repository_.database().dbQueue().newChange();
    std::vector<Step> steps;
    for (const DuplicateGroup& group : report.groups) {
        const auto keeper = std::find_if(group.entries.cbegin(), group.entries.cend(),
            [](const DuplicateEntry& e) { return !e.remove; });
        // A group with every entry marked would lose the song altogether; it stays as it is.
        if (keeper == group.entries.cend())
            continue;
        QList<Track> removed;
        for (const DuplicateEntry& entry : group.entries) {
            if (entry.remove)
                removed.append(entry.track);
        }
        if (removed.isEmpty())
            continue;
        steps.push_back([=, this, keeper = keeper->track](std::function<void(bool)> next) {
            const auto removeAll = [this, removed, next, change](const QUuid& keeperID) {
                removeDuplicates(keeperID, removed, change, [next] { next(true); });
            };
            whenStored(keeper.id, [this, keeper, removeAll, next](bool stored) {
                if (stored) {
                    removeAll(keeper.id);
                    return;
                }
                // Playlist rows can only point to a stored track: store the keeper first, and
                // leave the group alone when that fails, so no removed copy takes its playlist
                // places along.
                whenFinished<Track>(
                    backend_.materialize(keeper),
                    [this, removeAll, keeperID = keeper.id](Track storedKeeper) {
                        replaceOrAppendTrack(storedKeeper, keeperID);
                        removeAll(storedKeeper.id);
                    },
                    [next] { next(true); });
            });
        });
    }
    return runThenReload(std::move(steps));
}

void LibraryCoordinator::removeDuplicates(const QUuid& keeperID, const QList<Track>& removed,
    std::uint64_t change, std::function<void()> done)
{
    QList<QUuid> ids;
    for (const Track& track : removed) {
        if (track.id != keeperID)
            ids.append(track.id);
    }
    if (ids.isEmpty()) {
        done();
        return;
    }
    // Each copy on its own, all handed to the database's queue at once and stored in order.
    auto left = std::make_shared<qsizetype>(ids.size());
    for (const QUuid& id : std::as_const(ids)) {
        handOverThenDelete(
            QStringLiteral("Duplikate entfernen"), id, keeperID,
            [this, id, left, done](bool deleted) {
                if (deleted) {
                    removeTracksWithID(id);
                    removeAppleMusicTracksWithID(id);
                }
                if (--*left == 0)
                    done();
            },
            change);
    }
}

void LibraryCoordinator::handOverThenDelete(const QString& action, const QUuid& fromID,
    const QUuid& toID, std::function<void(bool deleted)> done, std::uint64_t change)
{
    // A place whose hand-over the database refuses is told as any refused edit, and stays the
    // old track's; the old track then stays too, since deleting it would take the place along.
    for (const QUuid& playlistID : playlistsContaining(fromID)) {
        writeInOrder(
            action,
            [playlistID, fromID, toID](DatabaseConnection& db) {
                TrackRepository::replaceTrack(db, playlistID, toID, fromID);
            },
            {}, change);
    }
    auto deleted = std::make_shared<bool>(false);
    writeInOrder(
        action,
        [fromID, deleted](DatabaseConnection& db) {
            *deleted = false;
            // Also a place in a list the screen does not show yet keeps the track.
            const std::optional<QVariant> places = db.fetchValue(
                QStringLiteral("SELECT COUNT(*) FROM playlist_tracks WHERE track_id = ?"),
                {uuidText(fromID)});
            if (!places || places->toLongLong() > 0)
                return;
            TrackRepository::deleteTrack(db, fromID);
            *deleted = true;
        },
        [deleted, done = std::move(done)](bool stored) { done(stored && *deleted); }, change);
}

} // namespace velvora
