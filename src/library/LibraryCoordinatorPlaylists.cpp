// The library model's playlist operations: creating, renaming and deleting playlists and smart
// playlists, adding and ordering tracks, and importing an Apple Music playlist.

#include "core/TrackRepository.h"
#include "library/LibraryBackend.h"
#include "library/LibraryCoordinator.h"

#include <QPromise>
#include <QTimeZone>
#include <algorithm>

namespace velvora {

QDateTime LibraryCoordinator::storedNow()
{
    // Drops milliseconds by going through whole seconds since the epoch, and fixes the zone to
    // UTC.
    return QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), QTimeZone::utc());
}

// --- Playlist operations ---

std::optional<Playlist> LibraryCoordinator::createPlaylist(const QString& name)
{
    const QString trimmed = name.trimmed();
    // A name that is empty or only whitespace creates nothing and writes nothing.
    if (trimmed.isEmpty())
        return std::nullopt;
    const Playlist playlist{QUuid::createUuid(), trimmed, storedNow(), 0};
    // The write is only queued. The model below changes at once and does not wait for the
    // database.
    writeInOrder(QStringLiteral("Playlist anlegen"),
        [playlist](DatabaseConnection& db) { TrackRepository::createPlaylist(db, playlist); });
    // The empty order marks the playlist as known, so addTracksToPlaylist shows tracks added to it
    // right away.
    playlistTrackIDs_.insert(playlist.id, {});
    playlists_.prepend(playlist); // newest first, as they are read
    emit playlistsChanged();
    return playlist;
}

void LibraryCoordinator::renamePlaylist(const QUuid& playlistID, const QString& name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return;
    writeInOrder(
        QStringLiteral("Playlist umbenennen"), [trimmed, playlistID](DatabaseConnection& db) {
            TrackRepository::renamePlaylist(db, trimmed, playlistID);
        });
    for (Playlist& playlist : playlists_) {
        if (playlist.id == playlistID)
            playlist.name = trimmed;
    }
    emit playlistsChanged();
}

void LibraryCoordinator::deletePlaylist(const QUuid& playlistID)
{
    writeInOrder(QStringLiteral("Playlist löschen"),
        [playlistID](DatabaseConnection& db) { TrackRepository::deletePlaylist(db, playlistID); });
    // If the playlist being deleted is on screen, the view falls back to all tracks before its
    // data goes away.
    if (selection_ == Selection::playlist(playlistID))
        setSelection(Selection::of(Selection::Kind::allTracks));
    playlistTrackIDs_.remove(playlistID);
    playlists_.removeIf([&](const Playlist& p) { return p.id == playlistID; });
    emit playlistsChanged();
}

std::optional<SmartPlaylist> LibraryCoordinator::createSmartPlaylist(
    const QString& name, const SmartRules& rules)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    const SmartPlaylist created{QUuid::createUuid(), trimmed, storedNow(), rules};
    writeInOrder(QStringLiteral("Intelligente Playlist anlegen"),
        [created](DatabaseConnection& db) { TrackRepository::insertSmartPlaylist(db, created); });
    smartPlaylists_.append(created); // oldest first, as they are read
    emit smartPlaylistsChanged();
    return created;
}

void LibraryCoordinator::deleteSmartPlaylist(const QUuid& smartPlaylistID)
{
    writeInOrder(
        QStringLiteral("Intelligente Playlist löschen"), [smartPlaylistID](DatabaseConnection& db) {
            TrackRepository::deleteSmartPlaylist(db, smartPlaylistID);
        });
    if (selection_ == Selection::smartPlaylist(smartPlaylistID))
        setSelection(Selection::of(Selection::Kind::allTracks));
    smartPlaylists_.removeIf([&](const SmartPlaylist& p) { return p.id == smartPlaylistID; });
    emit smartPlaylistsChanged();
}

QFuture<void> LibraryCoordinator::addTrackToPlaylist(const Track& track, const QUuid& playlistID)
{
    return addTracksToPlaylist({track}, playlistID);
}

// Apple Music tracks go through addAppleMusicTrack, and the id of the copy it returns is listed;
// if it returns none, nothing is listed. A track without a row is queued for storing first. Its
// playlist entry is written after that store and resolves the row when the statement runs. The
// returned future finishes at once when nothing needed storing; otherwise it finishes when the
// last store answers.
QFuture<void> LibraryCoordinator::addTracksToPlaylist(
    const QList<Track>& tracks, const QUuid& playlistID)
{
    const QString action = QStringLiteral("Zu Playlist hinzufügen");
    // The stores and the entries are one change of the user's while they wait.
    const std::uint64_t change = repository_.database().dbQueue().newChange();
    // The future finishes once the stores of the tracks that had no row are answered.
    struct Stores {
        std::size_t open = 0;
        QPromise<void> done;
    };
    auto stores = std::make_shared<Stores>();
    stores->done.start();
    QFuture<void> future = stores->done.future();
    // Each track without a row is stored first, in order with the edits: the entries are
    // written after the stores and before whatever the teacher does next, and shown at once.
    QList<QUuid> added;
    for (const Track& track : tracks) {
        if (track.appleMusicID) {
            if (const std::optional<Track> copy = addAppleMusicTrack(track))
                added.append(copy->id);
            continue;
        }
        if (!rowLinks_->isLinked(track.id)) {
            // The store is counted before it is queued, so the count covers every store still
            // awaiting its answer.
            ++stores->open;
            storeInOrder(
                track, action,
                [this, stores, id = track.id, listed = isListed(track.id)](
                    std::optional<Track> stored) {
                    if (stored)
                        takeFirstStore(id, *stored, listed);
                    // Only the answer that brings the count to zero reloads the stem ids and
                    // finishes the future.
                    if (--stores->open > 0)
                        return;
                    reloadStemTrackIDsLater();
                    stores->done.finish();
                },
                change);
        }
        added.append(storedRowOf(track.id));
    }
    if (!added.isEmpty()) {
        writeInOrder(
            action,
            [playlistID, added, links = rowLinks_](DatabaseConnection& db) {
                for (const QUuid& id : added) {
                    // A track whose store was refused has no row; that refusal has been told.
                    const QUuid row = links->rowOf(id);
                    // A row with no stored track is skipped, so the other tracks of the batch
                    // still get their entries.
                    if (TrackRepository::track(db, row))
                        TrackRepository::addTrack(db, playlistID, row);
                }
            },
            {}, change);
        // The order on screen is only updated for a known playlist, and an id already in it is not
        // appended a second time.
        if (playlistTrackIDs_.contains(playlistID)) {
            QList<QUuid> order = playlistTrackIDs_.value(playlistID);
            for (const QUuid& id : std::as_const(added)) {
                if (!order.contains(id))
                    order.append(id);
            }
            setPlaylistEntries(playlistID, order);
        }
    }
    // When every track already had a row, or every track was an Apple Music entry, no store
    // callback will finish the promise, so it is finished here.
    if (stores->open == 0)
        stores->done.finish();
    return future;
}

// Changes only the in-memory orders, not the database. In each playlist the first place of from
// goes to to, or is dropped when to is already listed. For example, [a, from, b] becomes [a, to,
// b], and [to, from] becomes [to].
void LibraryCoordinator::repointPlaylistEntries(const QUuid& from, const QUuid& to)
{
    for (const QUuid& playlistID : playlistsContaining(from)) {
        QList<QUuid> order = playlistTrackIDs_.value(playlistID);
        const qsizetype at = order.indexOf(from);
        if (order.contains(to))
            order.removeAt(at);
        else
            order[at] = to;
        setPlaylistEntries(playlistID, order);
    }
}

namespace {

// A playlist's order and a track's place in it.
struct Place {
    QList<QUuid> order;
    qsizetype index = -1;
};

// None when the playlist is unknown or does not hold the track.
std::optional<Place> placeOf(
    const QHash<QUuid, QList<QUuid>>& orders, const QUuid& playlistID, const QUuid& trackID)
{
    const auto entry = orders.constFind(playlistID);
    if (entry == orders.cend())
        return std::nullopt;
    const qsizetype i = entry->indexOf(trackID);
    if (i < 0)
        return std::nullopt;
    // Returns a copy of the order, so a caller can edit it before persisting it.
    return Place{*entry, i};
}

} // namespace

// Swaps the track with the entry offset places away instead of shifting the entries between them.
// With [a, b, c], moving a by 2 gives [c, b, a]. A target outside the list, for example b moved by
// -2 (j = -1), changes nothing.
void LibraryCoordinator::moveTrack(const QUuid& playlistID, const QUuid& trackID, int offset)
{
    std::optional<Place> place = placeOf(playlistTrackIDs_, playlistID, trackID);
    if (!place)
        return;
    auto& [order, i] = *place;
    const qsizetype j = i + offset;
    if (j < 0 || j >= order.size())
        return;
    // A QList supports swapping two items in place.
    order.swapItemsAt(i, j);
    persistPlaylistOrder(playlistID, order);
}

// For example, moving c of [a, b, c] to the top gives [c, a, b]. An unknown playlist, or a track
// that is not in it, changes nothing.
void LibraryCoordinator::moveTrackToEdge(const QUuid& playlistID, const QUuid& trackID, bool toTop)
{
    std::optional<Place> place = placeOf(playlistTrackIDs_, playlistID, trackID);
    if (!place)
        return;
    auto& [order, i] = *place;
    order.removeAt(i);
    if (toTop)
        order.prepend(trackID);
    else
        order.append(trackID);
    persistPlaylistOrder(playlistID, order);
}

// The database receives the order as rows, each looked up via rowOf when the statement runs. The
// count is unchanged, so only modelChanged is emitted.
void LibraryCoordinator::persistPlaylistOrder(const QUuid& playlistID, const QList<QUuid>& order)
{
    writeInOrder(QStringLiteral("Playlist ordnen"),
        [order, playlistID, links = rowLinks_](DatabaseConnection& db) {
            QList<QUuid> rows;
            for (const QUuid& id : order)
                rows.append(links->rowOf(id));
            TrackRepository::reorderPlaylist(db, rows, playlistID);
        });
    playlistTrackIDs_.insert(playlistID, order);
    emit modelChanged();
}

// Returns false only for an unknown playlist. It returns true even when the track was not in the
// list. Every occurrence of the track leaves the order on screen.
bool LibraryCoordinator::removeTrackFromPlaylist(const QUuid& playlistID, const QUuid& trackID)
{
    if (!playlistTrackIDs_.contains(playlistID))
        return false;
    writeInOrder(QStringLiteral("Aus Playlist entfernen"),
        [playlistID, trackID, links = rowLinks_](DatabaseConnection& db) {
            TrackRepository::removeTrack(db, playlistID, links->rowOf(trackID));
        });
    QList<QUuid> order = playlistTrackIDs_.value(playlistID);
    order.removeAll(trackID);
    setPlaylistEntries(playlistID, order);
    return true;
}

// Returns false for a smart playlist that is not loaded, and then nothing is written.
bool LibraryCoordinator::updateSmartPlaylist(const SmartPlaylist& changed)
{
    const auto kept = std::find_if(smartPlaylists_.begin(), smartPlaylists_.end(),
        [&](const SmartPlaylist& p) { return p.id == changed.id; });
    if (kept == smartPlaylists_.end())
        return false;
    writeInOrder(QStringLiteral("Intelligente Playlist sichern"),
        [changed](DatabaseConnection& db) { TrackRepository::updateSmartPlaylist(db, changed); });
    *kept = changed;
    emit smartPlaylistsChanged();
    return true;
}

// The name is trimmed and suffixes start at 2. Matching is exact and case-sensitive. With "Mix"
// and "Mix (2)" taken, the result is "Mix (3)". The loop always ends, because only finitely many
// names are taken.
QString LibraryCoordinator::uniquePlaylistName(const QString& name) const
{
    const QString trimmed = name.trimmed();
    QSet<QString> taken;
    for (const Playlist& playlist : playlists_)
        taken.insert(playlist.name);
    if (!taken.contains(trimmed))
        return trimmed;
    for (qint64 n = 2;; ++n) {
        const QString candidate = trimmed + QStringLiteral(" (") + QString::number(n) + u')';
        if (!taken.contains(candidate))
            return candidate;
    }
}

void LibraryCoordinator::importApplePlaylist(const QString& name, const QList<Track>& tracks)
{
    if (deferUntilStoredTracks([=, this] { importApplePlaylist(name, tracks); }))
        return;
    // The name can only fail when it trims to empty; then nothing is imported.
    const std::optional<Playlist> playlist = createPlaylist(uniquePlaylistName(name));
    if (!playlist)
        return;
    QList<Track> appleTracks;
    for (const Track& track : tracks) {
        // Tracks without an Apple Music id are dropped from the import.
        if (track.appleMusicID)
            appleTracks.append(track);
    }
    // Apple Music entries only, which are added before the call returns.
    (void)addTracksToPlaylist(appleTracks, playlist->id);
    setSelection(Selection::playlist(playlist->id));
    // Passing false proposes nothing when no imported entry has a local version.
    proposeLocalReplacements(playlist->id, playlist->name, false);
}

// The track count is the length of the order, so a track listed twice counts twice.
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

// Each playlist is listed once, however often it holds the track. Their order follows the hash's
// iteration and is not the display order.
QList<QUuid> LibraryCoordinator::playlistsContaining(const QUuid& trackID) const
{
    QList<QUuid> result;
    for (auto it = playlistTrackIDs_.cbegin(); it != playlistTrackIDs_.cend(); ++it) {
        if (it.value().contains(trackID))
            result.append(it.key());
    }
    return result;
}

} // namespace velvora
