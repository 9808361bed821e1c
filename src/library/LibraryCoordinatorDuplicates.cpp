// Duplicate songs in the library: finding them and removing the marked copies, each of which
// hands its playlist places to the copy that stays.

#include "core/TrackRepository.h"
#include "library/LibraryBackend.h"
#include "library/LibraryCoordinator.h"

#include <QPromise>
#include <algorithm>

namespace velvora {

// --- Duplicates ---

void LibraryCoordinator::findDuplicates()
{
    if (deferUntilStoredTracks([=, this] { findDuplicates(); }))
        return;
    const SearchIndex& texts = tracks_.searchTexts();
    QStringList keys;
    keys.reserve(tracks_.size());
    for (qsizetype i = 0; i < tracks_.size(); ++i)
        keys.append(texts.duplicateKey(i, tracks_.at(i)));
    setPendingDuplicates(DuplicateFinder::findDuplicates(tracks_.list(), keys, stemTrackIDs_));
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
            if (entry.remove && entry.track.id != keeper->track.id)
                removed.append(entry.track);
        }
        if (removed.isEmpty())
            continue;
        const QFuture<void> answered = removeDuplicates(keeper->track, removed, change);
        steps.push_back([this, answered](std::function<void(bool)> next) {
            velvora::whenFinished(this, answered, [next](const QFuture<void>&) { next(true); });
        });
    }
    return runThenReload(std::move(steps));
}

namespace {

// The playlist's order once `from` hands its places to `to`, as the database's hand-over leaves
// it: `to` stands where `from` stood, once.
QList<QUuid> handedOver(QList<QUuid> order, const QUuid& from, const QUuid& to)
{
    if (!order.contains(from))
        return order;
    order.removeAll(to);
    std::replace(order.begin(), order.end(), from, to);
    return order;
}

} // namespace

QFuture<void> LibraryCoordinator::removeDuplicates(
    const Track& keeper, const QList<Track>& removed, std::uint64_t change)
{
    const QString action = QStringLiteral("Duplikate entfernen");
    // Playlist places can only go to a stored track: a keeper without a row is stored first, in
    // order with the edits, and the hand-overs behind it find its row once it is written. An
    // Apple Music entry has no file to copy.
    if (keeper.appleMusicID) {
        (void)addAppleMusicTrack(keeper);
    } else if (!rowLinks_->isLinked(keeper.id)) {
        storeInOrder(
            keeper, action,
            [this, id = keeper.id, listed = isListed(keeper.id)](std::optional<Track> stored) {
                if (stored)
                    takeFirstStore(id, *stored, listed);
            },
            change);
    }
    const QUuid keeperShown = storedRowOf(keeper.id);
    struct Removal {
        qsizetype open = 0;
        QPromise<void> answered;
    };
    auto removal = std::make_shared<Removal>();
    removal->answered.start();
    removal->open = removed.size();
    for (const Track& track : removed) {
        const QUuid id = track.id;
        // Shown at once, as every edit is: the copy leaves the lists and its places show the
        // keeper. A copy the database keeps after all comes back as it was shown, the notice of
        // the refusal with it.
        const qsizetype at = tracks_.positionOf(id);
        const std::optional<Track> shown = at >= 0 ? std::optional(tracks_.at(at)) : std::nullopt;
        const auto apple = std::find_if(appleMusicTracks_.cbegin(), appleMusicTracks_.cend(),
            [&](const Track& t) { return t.id == id; });
        const std::optional<Track> appleShown
            = apple != appleMusicTracks_.cend() ? std::optional(*apple) : std::nullopt;
        const QList<QUuid> playlists = playlistsContaining(id);
        handOverThenDelete(
            action, id, keeper.id,
            [this, removal, id, shown, appleShown](bool deleted) {
                if (deleted) {
                    rowLinks_->forget(id);
                } else {
                    if (shown && tracks_.positionOf(id) < 0)
                        appendTrack(*shown);
                    if (appleShown
                        && std::none_of(appleMusicTracks_.cbegin(), appleMusicTracks_.cend(),
                            [&](const Track& t) { return t.id == id; })) {
                        appleMusicTracks_.append(*appleShown);
                        appleMusicIndex_.invalidate();
                        emit appleMusicTracksChanged();
                    }
                }
                if (--removal->open == 0)
                    removal->answered.finish();
            },
            change);
        for (const QUuid& playlistID : playlists)
            setPlaylistEntries(
                playlistID, handedOver(playlistTrackIDs_.value(playlistID), id, keeperShown));
        removeTracksWithID(id);
        removeAppleMusicTracksWithID(id);
        if (stemTrackIDs_.remove(id) | storedStems_.remove(id))
            emit sectionCountsChanged();
    }
    return removal->answered.future();
}

void LibraryCoordinator::handOverThenDelete(const QString& action, const QUuid& fromID,
    const QUuid& toID, std::function<void(bool deleted)> done, std::uint64_t change)
{
    // A place whose hand-over the database refuses is told as any refused edit, and stays the
    // old track's; the old track then stays too, since deleting it would take the place along.
    // A track without a row (its first store was refused, and told) takes no place, and the old
    // track stays with its places. Its row is looked up when the statement runs: a first store
    // ahead in the queue may find the content stored under another row.
    for (const QUuid& playlistID : playlistsContaining(fromID)) {
        writeInOrder(
            action,
            [playlistID, fromID, toID, links = rowLinks_](DatabaseConnection& db) {
                const QUuid to = links->rowOf(toID);
                if (TrackRepository::track(db, to))
                    TrackRepository::replaceTrack(db, playlistID, to, fromID);
            },
            {}, change);
    }
    auto deleted = std::make_shared<bool>(false);
    writeInOrder(
        action,
        [fromID, toID, deleted, links = rowLinks_](DatabaseConnection& db) {
            *deleted = false;
            const QUuid to = links->rowOf(toID);
            if (to == fromID || !TrackRepository::track(db, to))
                return;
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
