#pragma once

#include "platform/musicservice/MusicService.h"
#include "platform/musicservice/SimulatedMusicPlayer.h"

#include <QHash>
#include <memory>
#include <stdexcept>

namespace velvora {

// A music service that plays from a small catalogue file, for demos and screenshots: access is
// granted, the catalogue can be searched, the user's library and playlists come from the file,
// and the player runs silently on the clock.
//
// The catalogue is a JSON object:
//
//     {
//       "songs":     [{"id": "sim.1", "title": "…", "artist": "…", "album": "…",
//                      "duration": 214.5, "artwork": "#c0504d"}],
//       "videos":    [{"id": "sim.v1", "title": "…", "artist": "…", "duration": 190}],
//       "library":   ["sim.1"],
//       "playlists": [{"id": "sim.p1", "name": "…", "tracks": ["sim.1", "sim.v1"]}]
//     }
//
// "album" and "artwork" (a colour) are optional; every id is unique, and the library and the
// playlists name only songs and videos of the file.
class SimulatedMusicService final : public MusicService {
public:
    struct Catalogue {
        std::vector<MusicSong> songs;
        std::vector<MusicSong> videos;
        std::vector<QString> library; // song ids in library order
        struct Playlist {
            MusicPlaylist playlist;
            std::vector<QString> trackIDs;
        };
        std::vector<Playlist> playlists;
    };

    // A catalogue file that cannot be read or does not hold a valid catalogue; the text says
    // which file and what is wrong.
    class CatalogueError final : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Library songs per batch.
    static constexpr int batchSize = 100;

    // Throws CatalogueError.
    [[nodiscard]] static Catalogue loadCatalogue(const QString& path);
    [[nodiscard]] static Catalogue parseCatalogue(const QByteArray& json);

    // Throws CatalogueError.
    SimulatedMusicService(Scheduler& scheduler, const QString& cataloguePath);
    SimulatedMusicService(Scheduler& scheduler, Catalogue catalogue);
    ~SimulatedMusicService() override;

    [[nodiscard]] MusicAuthorizationStatus authorizationStatus() const override;
    void requestAuthorization(
        QObject* context, std::function<void(MusicAuthorizationStatus)> done) override;
    void searchCatalogSongs(const QString& term, int limit, QObject* context,
        Completion<std::vector<MusicSong>> done) override;
    void catalogSong(
        const QString& id, QObject* context, Completion<std::optional<MusicSong>> done) override;
    void librarySong(
        const QString& id, QObject* context, Completion<std::optional<MusicSong>> done) override;
    void librarySongs(
        std::optional<QString> cursor, QObject* context, Completion<MusicSongBatch> done) override;
    void libraryPlaylists(QObject* context, Completion<std::vector<MusicPlaylist>> done) override;
    void playlistTracks(const MusicPlaylist& playlist, QObject* context,
        Completion<std::vector<MusicPlaylistTrack>> done) override;

    [[nodiscard]] MusicPlayer& player() override { return player_; }
    [[nodiscard]] ArtworkLoader& artworkLoader() override;

private:
    class Artwork;

    template <class T> void answer(QObject* context, Completion<T> done, MusicResult<T> result);

    Scheduler& scheduler_;
    Catalogue catalogue_;
    QHash<QString, qsizetype> songIndex_; // song id -> position in catalogue_.songs
    SimulatedMusicPlayer player_;
    std::unique_ptr<Artwork> artwork_;
};

} // namespace velvora
