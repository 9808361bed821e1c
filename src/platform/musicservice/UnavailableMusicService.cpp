/*
 * Stands in for a music service on a system that has none. Access is reported as restricted, and
 * every request or player command that takes a callback gets an error with unavailableText(). The
 * player's queries return a fixed empty, stopped state. All answers go through deliverLater with
 * the scheduler and the caller's context.
 */
#include "platform/musicservice/UnavailableMusicService.h"

#include "platform/musicservice/MusicDelivery.h"

namespace velvora {

namespace {

// Works for every request type: the same MusicError goes to a completion whatever its value type
// T, so each request method below is a single call.
template <class T>
void fail(Scheduler& scheduler, QObject* context, MusicService::Completion<T> done)
{
    deliverLater(scheduler, context,
        [done = std::move(done)] { done(MusicError{UnavailableMusicService::unavailableText()}); });
}

// The player's counterpart of fail, for commands whose Done callback takes the same error.
void failDone(Scheduler& scheduler, QObject* context, MusicPlayer::Done done)
{
    deliverLater(scheduler, context,
        [done = std::move(done)] { done(MusicError{UnavailableMusicService::unavailableText()}); });
}

} // namespace

// Nothing can be queued, so the queue stays empty and the player stopped.
class UnavailableMusicService::Player final : public MusicPlayer {
public:
    explicit Player(Scheduler& scheduler)
        : scheduler_(scheduler)
    {
    }

    // The queries return constants (stopped, time 0, no entries, no current entry), whatever was
    // called before.
    [[nodiscard]] PlaybackStatus playbackStatus() const override { return PlaybackStatus::stopped; }
    [[nodiscard]] double playbackTime() const override { return 0; }
    void setPlaybackTime(double) override { }
    [[nodiscard]] std::vector<Entry> entries() const override { return {}; }
    [[nodiscard]] std::optional<Entry> currentEntry() const override { return std::nullopt; }
    // Setting the queue and removing an entry take no callback, so they are dropped silently; the
    // commands that take one are failed.
    void setQueue(const std::vector<MusicSong>&) override { }
    void insertAtTail(const MusicSong&, QObject* context, Done done) override
    {
        failDone(scheduler_, context, std::move(done));
    }
    void removeEntry(qsizetype) override { }
    void play(QObject* context, Done done) override
    {
        failDone(scheduler_, context, std::move(done));
    }
    void pause() override { }
    void skipToNext(QObject* context, Done done) override
    {
        failDone(scheduler_, context, std::move(done));
    }
    void skipToPrevious(QObject* context, Done done) override
    {
        failDone(scheduler_, context, std::move(done));
    }

private:
    Scheduler& scheduler_;
};

class UnavailableMusicService::Artwork final : public ArtworkLoader {
public:
    explicit Artwork(Scheduler& scheduler)
        : scheduler_(scheduler)
    {
    }

    // Every artwork request gets an empty byte array rather than an error, whatever artwork and
    // size are asked for.
    void load(
        const MusicArtwork&, int, QObject* context, std::function<void(QByteArray)> done) override
    {
        deliverLater(scheduler_, context, [done = std::move(done)] { done(QByteArray()); });
    }

private:
    Scheduler& scheduler_;
};

// Both parts get the same scheduler, and all three objects keep it by reference, so it has to
// outlive the service.
UnavailableMusicService::UnavailableMusicService(Scheduler& scheduler)
    : scheduler_(scheduler)
    , player_(std::make_unique<Player>(scheduler))
    , artwork_(std::make_unique<Artwork>(scheduler))
{
}

UnavailableMusicService::~UnavailableMusicService() = default;

QString UnavailableMusicService::unavailableText()
{
    return QStringLiteral("Apple Music ist auf diesem System nicht verfügbar.");
}

MusicAuthorizationStatus UnavailableMusicService::authorizationStatus() const
{
    // Constant, and requestAuthorization reports the same value, so asking again never changes it.
    return MusicAuthorizationStatus::restricted;
}

void UnavailableMusicService::requestAuthorization(
    QObject* context, std::function<void(MusicAuthorizationStatus)> done)
{
    deliverLater(scheduler_, context,
        [done = std::move(done)] { done(MusicAuthorizationStatus::restricted); });
}

void UnavailableMusicService::searchCatalogSongs(
    const QString&, int, QObject* context, Completion<std::vector<MusicSong>> done)
{
    // The term and limit are ignored; this and every request below fails the same way, whatever
    // its arguments.
    fail(scheduler_, context, std::move(done));
}

void UnavailableMusicService::catalogSong(
    const QString&, QObject* context, Completion<std::optional<MusicSong>> done)
{
    fail(scheduler_, context, std::move(done));
}

void UnavailableMusicService::librarySong(
    const QString&, QObject* context, Completion<std::optional<MusicSong>> done)
{
    fail(scheduler_, context, std::move(done));
}

void UnavailableMusicService::librarySongs(
    std::optional<QString>, QObject* context, Completion<MusicSongBatch> done)
{
    fail(scheduler_, context, std::move(done));
}

void UnavailableMusicService::libraryPlaylists(
    QObject* context, Completion<std::vector<MusicPlaylist>> done)
{
    fail(scheduler_, context, std::move(done));
}

void UnavailableMusicService::playlistTracks(
    const MusicPlaylist&, QObject* context, Completion<std::vector<MusicPlaylistTrack>> done)
{
    fail(scheduler_, context, std::move(done));
}

MusicPlayer& UnavailableMusicService::player()
{
    return *player_;
}

ArtworkLoader& UnavailableMusicService::artworkLoader()
{
    return *artwork_;
}

} // namespace velvora
