// The library model's playlist operations: creating, renaming and deleting playlists and smart
// playlists, adding and ordering tracks, and importing an Apple Music playlist.

#include "core/TrackRepository.h"
#include "library/LibraryBackend.h"
#include "library/LibraryCoordinator.h"

namespace velvora {

// --- Playlist operations ---

std::optional<Playlist> LibraryCoordinator::createPlaylist(const QString& name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    const Playlist playlist{QUuid::createUuid(), trimmed, QDateTime::currentDateTimeUtc(), 0};
    if (!writeDropping(
            [&](DatabaseConnection& db) { TrackRepository::createPlaylist(db, playlist); }))
        return std::nullopt;
    reloadPlaylists();
    return playlist;
}

void LibraryCoordinator::renamePlaylist(const QUuid& playlistID, const QString& name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return;
    writeDropping(
        [&](DatabaseConnection& db) { TrackRepository::renamePlaylist(db, trimmed, playlistID); });
    reloadPlaylists();
}

void LibraryCoordinator::deletePlaylist(const QUuid& playlistID)
{
    writeDropping([&](DatabaseConnection& db) { TrackRepository::deletePlaylist(db, playlistID); });
    if (selection_ == Selection::playlist(playlistID))
        setSelection(Selection::of(Selection::Kind::allTracks));
    reloadPlaylists();
}

std::optional<SmartPlaylist> LibraryCoordinator::createSmartPlaylist(
    const QString& name, const SmartRules& rules)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    std::optional<SmartPlaylist> created;
    try {
        created = repository_.createSmartPlaylist(trimmed, rules);
    } catch (...) {
        return std::nullopt;
    }
    reloadSmartPlaylists();
    return created;
}

void LibraryCoordinator::deleteSmartPlaylist(const QUuid& smartPlaylistID)
{
    writeDropping(
        [&](DatabaseConnection& db) { TrackRepository::deleteSmartPlaylist(db, smartPlaylistID); });
    if (selection_ == Selection::smartPlaylist(smartPlaylistID))
        setSelection(Selection::of(Selection::Kind::allTracks));
    reloadSmartPlaylists();
}

QFuture<void> LibraryCoordinator::addTrackToPlaylist(const Track& track, const QUuid& playlistID)
{
    if (track.appleMusicID) {
        if (const std::optional<Track> copy = addAppleMusicTrack(track)) {
            writeDropping([&](DatabaseConnection& db) {
                TrackRepository::addTrack(db, playlistID, copy->id);
            });
            reloadPlaylists();
        }
        return runInSequence({}, {});
    }
    return runInSequence({[this, track, playlistID](std::function<void(bool)> next) {
        auto add = [this, track, playlistID, next](const Track& stored) {
            replaceOrAppendTrack(stored, track.id);
            // A track that could not be stored has no row; the playlist refuses it.
            writeDropping([&](DatabaseConnection& db) {
                TrackRepository::addTrack(db, playlistID, stored.id);
            });
            reloadPlaylists();
            reloadStemTrackIDs();
            next(true);
        };
        whenFinished<Track>(
            backend_.materialize(track), [add](Track stored) { add(stored); },
            [add, track] { add(track); });
    }},
        {});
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
    return Place{*entry, i};
}

} // namespace

void LibraryCoordinator::moveTrack(const QUuid& playlistID, const QUuid& trackID, int offset)
{
    std::optional<Place> place = placeOf(playlistTrackIDs_, playlistID, trackID);
    if (!place)
        return;
    auto& [order, i] = *place;
    const qsizetype j = i + offset;
    if (j < 0 || j >= order.size())
        return;
    order.swapItemsAt(i, j);
    persistPlaylistOrder(playlistID, order);
}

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

void LibraryCoordinator::persistPlaylistOrder(const QUuid& playlistID, const QList<QUuid>& order)
{
    writeDropping(
        [&](DatabaseConnection& db) { TrackRepository::reorderPlaylist(db, order, playlistID); });
    playlistTrackIDs_.insert(playlistID, order);
    emit modelChanged();
}

bool LibraryCoordinator::removeTrackFromPlaylist(const QUuid& playlistID, const QUuid& trackID)
{
    const bool written = writeReporting(QStringLiteral("Aus Playlist entfernen"),
        [&](DatabaseConnection& db) { TrackRepository::removeTrack(db, playlistID, trackID); });
    reloadPlaylists();
    return written;
}

bool LibraryCoordinator::updateSmartPlaylist(const SmartPlaylist& changed)
{
    const bool written = writeReporting(QStringLiteral("Intelligente Playlist sichern"),
        [&](DatabaseConnection& db) { TrackRepository::updateSmartPlaylist(db, changed); });
    reloadSmartPlaylists();
    return written;
}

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
    const std::optional<Playlist> playlist = createPlaylist(uniquePlaylistName(name));
    if (!playlist)
        return;
    for (const Track& track : tracks) {
        const std::optional<Track> copy = addAppleMusicTrack(track);
        if (!copy)
            continue;
        writeDropping(
            [&](DatabaseConnection& db) { TrackRepository::addTrack(db, playlist->id, copy->id); });
    }
    reloadPlaylists();
    setSelection(Selection::playlist(playlist->id));
    proposeLocalReplacements(playlist->id, playlist->name, false);
}

} // namespace velvora
