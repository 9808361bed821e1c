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
        steps.push_back([this, keeper = keeper->track, removed](std::function<void(bool)> next) {
            auto removeAll = [this, removed](const QUuid& keeperID) {
                for (const Track& track : removed) {
                    if (track.id == keeperID)
                        continue;
                    bool moved = true;
                    for (const QUuid& playlistID : playlistsContaining(track.id)) {
                        moved = writeDropping([&](DatabaseConnection& db) {
                            TrackRepository::replaceTrack(db, playlistID, keeperID, track.id);
                        }) && moved;
                    }
                    // Deleting the copy would take the playlist places it still holds along.
                    if (!moved)
                        continue;
                    writeDropping([&](DatabaseConnection& db) {
                        TrackRepository::deleteTrack(db, track.id);
                    });
                    removeTracksWithID(track.id);
                    removeAppleMusicTracksWithID(track.id);
                }
            };
            if (isStored(keeper.id)) {
                removeAll(keeper.id);
                next(true);
                return;
            }
            // Playlist rows can only point to a stored track: store the keeper first, and leave
            // the group alone when that fails, so no removed copy takes its playlist places along.
            whenFinished<Track>(
                backend_.materialize(keeper),
                [this, removeAll, keeperID = keeper.id, next](Track stored) {
                    replaceOrAppendTrack(stored, keeperID);
                    removeAll(stored.id);
                    next(true);
                },
                [next] { next(true); });
        });
    }
    return runThenReload(std::move(steps));
}

} // namespace velvora
