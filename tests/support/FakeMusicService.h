#pragma once

#include "FakeMusicPlayer.h"
#include "platform/musicservice/MusicService.h"

#include <QPointer>
#include <deque>
#include <functional>
#include <map>

namespace velvora::test {

// A music service that answers from the data a test gives it. Answers arrive through the
// scheduler (run the clock to receive them); requests of a held kind wait until the test
// releases them, oldest first; a kind set to fail answers with that error. Every request is
// recorded with its argument.
//
//     FakeMusicService service(clock);
//     service.catalogue = {song("1", "Tango")};
//     service.hold(FakeMusicService::Request::search);
//     ... // the request goes out
//     service.release(FakeMusicService::Request::search); // the answer is delivered
class FakeMusicService final : public MusicService {
public:
    enum class Request {
        authorization,
        search,
        catalogSong,
        librarySong,
        librarySongs,
        libraryPlaylists,
        playlistTracks,
    };

    struct Call {
        Request request;
        QString argument; // the term, id, cursor (empty for the first batch) or playlist id
    };

    explicit FakeMusicService(Scheduler& scheduler);
    ~FakeMusicService() override;

    // The service's content.
    MusicAuthorizationStatus status = MusicAuthorizationStatus::authorized;
    MusicAuthorizationStatus answerToRequest = MusicAuthorizationStatus::authorized;
    std::vector<MusicSong> catalogue; // searched by title and artist, case-insensitively
    std::vector<MusicSong> library; // also answers library lookups by id
    int batchSize = 100;
    std::vector<MusicPlaylist> playlists;
    std::map<QString, std::vector<MusicPlaylistTrack>> tracksOfPlaylist; // by playlist id

    void setFailure(Request request, std::optional<QString> message);
    void hold(Request request) { held_[request]; }
    // Delivers the oldest held answer of this kind; false when none waits.
    bool release(Request request);
    [[nodiscard]] std::size_t heldCount(Request request) const;

    [[nodiscard]] const std::vector<Call>& calls() const { return calls_; }
    [[nodiscard]] std::vector<QString> argumentsOf(Request request) const;
    void clearCalls() { calls_.clear(); }

    [[nodiscard]] FakeMusicPlayer& fakePlayer() { return *player_; }

    [[nodiscard]] MusicAuthorizationStatus authorizationStatus() const override { return status; }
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

    [[nodiscard]] MusicPlayer& player() override { return *player_; }
    [[nodiscard]] ArtworkLoader& artworkLoader() override;

private:
    class Artwork;

    // Records the call and sends (or holds) the answer, or the set failure instead.
    template <class T>
    void answer(Request request, QString argument, QObject* context, Completion<T> done,
        std::function<T()> value);
    void dispatch(Request request, QObject* context, std::function<void()> deliver);

    Scheduler& scheduler_;
    std::unique_ptr<FakeMusicPlayer> player_;
    std::unique_ptr<Artwork> artwork_;
    std::map<Request, QString> failures_;
    std::map<Request, std::deque<std::pair<QPointer<QObject>, std::function<void()>>>> held_;
    std::vector<Call> calls_;
};

// A song with a duration of 200 s unless given; artist "Artist <id>".
[[nodiscard]] MusicSong fakeSong(
    const QString& id, const QString& title, std::optional<double> duration = 200.0);

} // namespace velvora::test
