/*
 * Serves a test's catalogue, library and playlists through the music service interface. Each
 * request is logged in calls_. It then goes through answer, which takes a set failure or computes
 * the value at request time. From there it goes to dispatch, which either queues the delivery for
 * a held kind, with a QPointer to its context, or passes it to deliverLater. release later hands
 * the oldest held delivery on in the same way. The player and the artwork loader are owned here
 * and share the one scheduler, so running that clock drives every answer.
 */
#include "FakeMusicService.h"

#include "platform/musicservice/MusicDelivery.h"

#include <algorithm>

namespace velvora::test {

// Answers with a few bytes that stand for a picture; views decode them and show the placeholder.
class FakeMusicService::Artwork final : public ArtworkLoader {
public:
    explicit Artwork(Scheduler& scheduler)
        : scheduler_(scheduler)
    {
    }

    void load(const MusicArtwork&, int pixelSize, QObject* context,
        std::function<void(QByteArray)> done) override
    {
        // The bytes carry the requested pixel size, so answers for different sizes can be told
        // apart.
        deliverLater(scheduler_, context, [pixelSize, done = std::move(done)] {
            done(QByteArray("fake-artwork-") + QByteArray::number(pixelSize));
        });
    }

private:
    Scheduler& scheduler_;
};

// The player and the artwork loader get the service's scheduler, so their completions and the
// service's answers come in on one clock.
FakeMusicService::FakeMusicService(Scheduler& scheduler)
    : scheduler_(scheduler)
    , player_(std::make_unique<FakeMusicPlayer>(scheduler))
    , artwork_(std::make_unique<Artwork>(scheduler))
{
}

FakeMusicService::~FakeMusicService() = default;

ArtworkLoader& FakeMusicService::artworkLoader()
{
    return *artwork_;
}

void FakeMusicService::setFailure(Request request, std::optional<QString> message)
{
    if (message)
        failures_[request] = *message;
    else
        failures_.erase(request);
}

bool FakeMusicService::release(Request request)
{
    auto it = held_.find(request);
    // hold creates an empty deque, so a held kind with nothing waiting and a kind never held both
    // answer false.
    if (it == held_.end() || it->second.empty())
        return false;
    auto [context, deliver] = std::move(it->second.front());
    it->second.pop_front();
    // A context that is gone by now never hears of its answer.
    deliverLater(scheduler_, context.data(), std::move(deliver));
    return true;
}

std::size_t FakeMusicService::heldCount(Request request) const
{
    const auto it = held_.find(request);
    return it == held_.end() ? 0 : it->second.size();
}

std::vector<QString> FakeMusicService::argumentsOf(Request request) const
{
    std::vector<QString> arguments;
    for (const Call& call : calls_)
        if (call.request == request)
            arguments.push_back(call.argument);
    return arguments;
}

void FakeMusicService::dispatch(Request request, QObject* context, std::function<void()> deliver)
{
    // A kind counts as held once hold has created its entry. Nothing here erases that entry, so
    // every later request of that kind waits for release.
    if (const auto it = held_.find(request); it != held_.end())
        it->second.emplace_back(QPointer<QObject>(context), std::move(deliver));
    else
        deliverLater(scheduler_, context, std::move(deliver));
}

template <class T>
void FakeMusicService::answer(Request request, QString argument, QObject* context,
    Completion<T> done, std::function<T()> value)
{
    calls_.push_back({request, std::move(argument)});
    // The answer is what the service held when the request came in.
    const auto failure = failures_.find(request);
    // A failure also goes through dispatch, so a held kind holds its errors too, and release
    // delivers them in request order.
    if (failure != failures_.end()) {
        dispatch(request, context,
            [done = std::move(done), error = MusicError{failure->second}] { done(error); });
        return;
    }
    dispatch(request, context, [done = std::move(done), result = value()] { done(result); });
}

void FakeMusicService::requestAuthorization(
    QObject* context, std::function<void(MusicAuthorizationStatus)> done)
{
    calls_.push_back({Request::authorization, QString()});
    // The granted answer becomes the status at once, before its completion is delivered, so
    // authorizationStatus() reports it even while that completion is held.
    status = answerToRequest;
    dispatch(Request::authorization, context,
        [done = std::move(done), granted = answerToRequest] { done(granted); });
}

void FakeMusicService::searchCatalogSongs(
    const QString& term, int limit, QObject* context, Completion<std::vector<MusicSong>> done)
{
    answer<std::vector<MusicSong>>(Request::search, term, context, std::move(done), [=, this] {
        std::vector<MusicSong> found;
        for (const MusicSong& song : catalogue) {
            // The limit counts matches, not songs looked at: with limit 2 and matches at positions
            // 0 and 5, the loop stops at position 6. A limit of 0 finds nothing.
            if (qsizetype(found.size()) >= limit)
                break;
            if (song.title.contains(term, Qt::CaseInsensitive)
                || song.artistName.contains(term, Qt::CaseInsensitive))
                found.push_back(song);
        }
        return found;
    });
}

namespace {
// The first song with that id is taken, so a duplicate id later in the list is never found.
std::optional<MusicSong> findSong(const std::vector<MusicSong>& songs, const QString& id)
{
    const auto it = std::find_if(
        songs.begin(), songs.end(), [&](const MusicSong& song) { return song.id == id; });
    return it == songs.end() ? std::nullopt : std::optional<MusicSong>(*it);
}
} // namespace

void FakeMusicService::catalogSong(
    const QString& id, QObject* context, Completion<std::optional<MusicSong>> done)
{
    answer<std::optional<MusicSong>>(Request::catalogSong, id, context, std::move(done),
        [this, id] { return findSong(catalogue, id); });
}

void FakeMusicService::librarySong(
    const QString& id, QObject* context, Completion<std::optional<MusicSong>> done)
{
    answer<std::optional<MusicSong>>(Request::librarySong, id, context, std::move(done),
        [this, id] { return findSong(library, id); });
}

void FakeMusicService::librarySongs(
    std::optional<QString> cursor, QObject* context, Completion<MusicSongBatch> done)
{
    answer<MusicSongBatch>(Request::librarySongs, cursor.value_or(QString()), context,
        std::move(done), [this, cursor] {
            // The cursor is the index of the next song, as text. An absent cursor starts at 0, and
            // so does text that does not parse as a number. With batchSize 100 and 250 songs, the
            // batches are 0–99 with cursor "100", 100–199 with cursor "200", and 200–249 with no
            // cursor, which ends the paging.
            const qsizetype start = cursor ? cursor->toLongLong() : 0;
            const qsizetype end = std::min<qsizetype>(start + batchSize, qsizetype(library.size()));
            MusicSongBatch batch;
            for (qsizetype i = start; i < end; ++i)
                batch.songs.push_back(library[size_t(i)]);
            if (end < qsizetype(library.size()))
                batch.nextCursor = QString::number(end);
            return batch;
        });
}

void FakeMusicService::libraryPlaylists(
    QObject* context, Completion<std::vector<MusicPlaylist>> done)
{
    answer<std::vector<MusicPlaylist>>(Request::libraryPlaylists, QString(), context,
        std::move(done), [this] { return playlists; });
}

void FakeMusicService::playlistTracks(const MusicPlaylist& playlist, QObject* context,
    Completion<std::vector<MusicPlaylistTrack>> done)
{
    answer<std::vector<MusicPlaylistTrack>>(
        Request::playlistTracks, playlist.id, context, std::move(done), [this, id = playlist.id] {
            const auto it = tracksOfPlaylist.find(id);
            // An unknown playlist id answers with an empty list, not an error.
            return it == tracksOfPlaylist.end() ? std::vector<MusicPlaylistTrack>() : it->second;
        });
}

MusicSong fakeSong(const QString& id, const QString& title, std::optional<double> duration)
{
    // The artist is built from the id, and the two fields left as nullopt are not filled.
    return MusicSong{
        id, title, QStringLiteral("Artist ") + id, std::nullopt, duration, std::nullopt};
}

} // namespace velvora::test
