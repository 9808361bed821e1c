#pragma once

#include "platform/musicservice/MusicService.h"
#include "platform/sched/Scheduler.h"

#include <memory>

namespace velvora {

// The music service of a system that has none: access stays restricted, so the views show
// their access prompt, every request fails with one clear message, and the player keeps an
// empty queue.
class UnavailableMusicService final : public MusicService {
public:
    explicit UnavailableMusicService(Scheduler& scheduler);
    ~UnavailableMusicService() override;

    // The text of every error this service reports.
    [[nodiscard]] static QString unavailableText();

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

    [[nodiscard]] MusicPlayer& player() override;
    [[nodiscard]] ArtworkLoader& artworkLoader() override;

private:
    class Player;
    class Artwork;

    Scheduler& scheduler_;
    std::unique_ptr<Player> player_;
    std::unique_ptr<Artwork> artwork_;
};

} // namespace velvora
