#pragma once

#include "platform/musicservice/ArtworkLoader.h"
#include "platform/musicservice/MusicItems.h"
#include "platform/musicservice/MusicPlayer.h"

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace velvora {

// The door to the music streaming service: access, the catalogue, the user's library and the
// service's player. Every completion arrives later on the main thread, never inside the call,
// and is dropped once its context object is gone. A failed request answers with a MusicError.
class MusicService {
public:
    template <class T> using Completion = std::function<void(MusicResult<T>)>;

    virtual ~MusicService() = default;

    [[nodiscard]] virtual MusicAuthorizationStatus authorizationStatus() const = 0;
    // Asks the user, whatever the current status, and answers with the new status.
    virtual void requestAuthorization(
        QObject* context, std::function<void(MusicAuthorizationStatus)> done)
        = 0;

    // Catalogue songs matching the term, at most `limit`, best match first.
    virtual void searchCatalogSongs(
        const QString& term, int limit, QObject* context, Completion<std::vector<MusicSong>> done)
        = 0;
    // The song with this id, absent when there is none.
    virtual void catalogSong(
        const QString& id, QObject* context, Completion<std::optional<MusicSong>> done)
        = 0;
    virtual void librarySong(
        const QString& id, QObject* context, Completion<std::optional<MusicSong>> done)
        = 0;

    // The user's library songs in the library's order, one batch at a time: no cursor asks for
    // the first batch, a batch's `nextCursor` for the one after it.
    virtual void librarySongs(
        std::optional<QString> cursor, QObject* context, Completion<MusicSongBatch> done)
        = 0;
    virtual void libraryPlaylists(QObject* context, Completion<std::vector<MusicPlaylist>> done)
        = 0;
    virtual void playlistTracks(const MusicPlaylist& playlist, QObject* context,
        Completion<std::vector<MusicPlaylistTrack>> done)
        = 0;

    [[nodiscard]] virtual MusicPlayer& player() = 0;
    [[nodiscard]] virtual ArtworkLoader& artworkLoader() = 0;

protected:
    MusicService() = default;
    MusicService(const MusicService&) = delete;
    MusicService& operator=(const MusicService&) = delete;
};

} // namespace velvora
