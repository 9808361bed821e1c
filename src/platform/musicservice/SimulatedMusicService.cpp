/*
 * Serves the music service from a JSON catalogue held in memory: songs, music videos, library song
 * ids and playlists. parseCatalogue checks the whole document up front and throws CatalogueError
 * naming the place of the first problem. After that, every library id names a song and every
 * playlist track names a song or video. Each request works on the catalogue at once and hands its
 * answer to answer or deliverLater, so completions arrive on a later turn and only while their
 * context lives. songIndex_ maps song ids to their positions for the lookups, while videos are
 * found by a linear scan.
 */
#include "platform/musicservice/SimulatedMusicService.h"

#include "platform/musicservice/MusicDelivery.h"

#include <QBuffer>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

namespace velvora {

namespace {

// Every catalogue check ends here. The German message travels in what() as UTF-8 from toStdString,
// and loadCatalogue reads it back with fromStdString.
[[noreturn]] void reject(const QString& what)
{
    throw SimulatedMusicService::CatalogueError(what.toStdString());
}

// A key that is absent, not a string, or only whitespace is refused. Accepted text is returned
// untrimmed.
QString requiredText(const QJsonObject& object, const QString& key, const QString& where)
{
    const QJsonValue value = object.value(key);
    if (!value.isString() || value.toString().trimmed().isEmpty())
        reject(QStringLiteral("%1: \"%2\" fehlt oder ist kein Text.").arg(where, key));
    return value.toString();
}

// `where` names the item in messages, as in songs[3]. id, title and artist are required. album and
// artwork are optional, but refused when present and invalid.
MusicSong readItem(const QJsonValue& value, const QString& where)
{
    if (!value.isObject())
        reject(QStringLiteral("%1 ist kein Objekt.").arg(where));
    const QJsonObject object = value.toObject();
    MusicSong song;
    song.id = requiredText(object, QStringLiteral("id"), where);
    song.title = requiredText(object, QStringLiteral("title"), where);
    song.artistName = requiredText(object, QStringLiteral("artist"), where);
    if (object.contains(QStringLiteral("album")))
        song.albumTitle = requiredText(object, QStringLiteral("album"), where);
    const QJsonValue duration = object.value(QStringLiteral("duration"));
    // The duration is required and must lie above 0 and at most 86400 seconds, so every catalogue
    // item has a duration the simulated player can end on.
    if (!duration.isDouble() || !(duration.toDouble() > 0) || duration.toDouble() > 86400)
        reject(
            QStringLiteral("%1: \"duration\" muss eine Zahl von Sekunden über 0 sein.").arg(where));
    song.duration = duration.toDouble();
    if (object.contains(QStringLiteral("artwork"))) {
        // The artwork key must be a colour name that QColor accepts; Artwork later draws the cover
        // from it.
        const QString colour = requiredText(object, QStringLiteral("artwork"), where);
        if (!QColor::isValidColorName(colour))
            reject(QStringLiteral("%1: \"artwork\" ist keine Farbe.").arg(where));
        song.artwork = MusicArtwork{colour};
    }
    return song;
}

// Every element must be a string found in `known`. The order is kept and repeats are not refused.
// A value that is absent or not an array is refused, so a playlist's "tracks" is required.
std::vector<QString> readIDs(
    const QJsonValue& value, const QString& where, const QSet<QString>& known)
{
    if (!value.isArray())
        reject(QStringLiteral("%1 ist keine Liste.").arg(where));
    std::vector<QString> ids;
    for (const QJsonValue& item : value.toArray()) {
        if (!item.isString() || !known.contains(item.toString()))
            reject(QStringLiteral("%1 nennt einen unbekannten Titel.").arg(where));
        ids.push_back(item.toString());
    }
    return ids;
}

} // namespace

// Covers are plain squares in the catalogue's colour: enough to tell songs apart on screen.
class SimulatedMusicService::Artwork final : public ArtworkLoader {
public:
    explicit Artwork(Scheduler& scheduler)
        : scheduler_(scheduler)
    {
    }

    // The colour is parsed at call time and the size clamped to 1 through 1024 (0 becomes 1, 4096
    // becomes 1024). The picture is drawn only inside the delivered step, so nothing is rendered
    // for a context that is gone.
    void load(const MusicArtwork& artwork, int pixelSize, QObject* context,
        std::function<void(QByteArray)> done) override
    {
        const QColor colour = QColor::fromString(artwork.key);
        const int size = std::clamp(pixelSize, 1, 1024);
        deliverLater(scheduler_, context, [colour, size, done = std::move(done)] {
            // A key that is not a colour yields empty data, which means no picture.
            if (!colour.isValid()) {
                done(QByteArray());
                return;
            }
            QImage image(size, size, QImage::Format_RGB32);
            image.fill(colour);
            QByteArray png;
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "PNG");
            done(png);
        });
    }

private:
    Scheduler& scheduler_;
};

// A file that cannot be opened and a refused document both end as CatalogueError. A refused
// document's message is rethrown with the path in front, as in: Katalog „demo.json“: songs[2] ist
// kein Objekt.
SimulatedMusicService::Catalogue SimulatedMusicService::loadCatalogue(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        reject(QStringLiteral("Katalog „%1“ kann nicht gelesen werden: %2")
                   .arg(path, file.errorString()));
    try {
        return parseCatalogue(file.readAll());
    } catch (const CatalogueError& error) {
        reject(QStringLiteral("Katalog „%1“: %2").arg(path, QString::fromStdString(error.what())));
    }
}

// A missing "songs", "videos", "library" or "playlists" key reads as an empty list. Anything
// present is checked in full, and the first problem throws.
SimulatedMusicService::Catalogue SimulatedMusicService::parseCatalogue(const QByteArray& json)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    // The offset is the character position where parsing failed.
    if (parseError.error != QJsonParseError::NoError)
        reject(QStringLiteral("kein gültiges JSON (Zeichen %1: %2).")
                   .arg(parseError.offset)
                   .arg(parseError.errorString()));
    if (!document.isObject())
        reject(QStringLiteral("das Dokument ist kein Objekt."));
    const QJsonObject root = document.object();

    Catalogue catalogue;
    // ids collects every id seen so far across songs, videos and playlists, so an id must be
    // unique among all three. songIDs holds songs only.
    QSet<QString> ids;
    QSet<QString> songIDs;
    auto readItems = [&](const QString& key, std::vector<MusicSong>& into) {
        const QJsonValue list = root.value(key);
        if (list.isUndefined())
            return;
        if (!list.isArray())
            reject(QStringLiteral("\"%1\" ist keine Liste.").arg(key));
        const QJsonArray items = list.toArray();
        for (qsizetype i = 0; i < items.size(); ++i) {
            MusicSong item = readItem(items[i], QStringLiteral("%1[%2]").arg(key).arg(i));
            if (ids.contains(item.id))
                reject(QStringLiteral("die Kennung „%1“ kommt zweimal vor.").arg(item.id));
            ids.insert(item.id);
            into.push_back(std::move(item));
        }
    };
    readItems(QStringLiteral("songs"), catalogue.songs);
    // songIDs is filled after the songs and before the videos, so the library may name songs but
    // not videos.
    for (const MusicSong& song : catalogue.songs)
        songIDs.insert(song.id);
    readItems(QStringLiteral("videos"), catalogue.videos);

    if (root.contains(QStringLiteral("library")))
        catalogue.library = readIDs(
            root.value(QStringLiteral("library")), QStringLiteral("\"library\""), songIDs);

    // Copied before any playlist is read, so a playlist may hold songs and videos but no playlist,
    // not even itself.
    const QSet<QString> trackIDs = ids; // what a playlist may hold: songs and videos
    const QJsonValue playlists = root.value(QStringLiteral("playlists"));
    if (!playlists.isUndefined()) {
        if (!playlists.isArray())
            reject(QStringLiteral("\"playlists\" ist keine Liste."));
        const QJsonArray list = playlists.toArray();
        for (qsizetype i = 0; i < list.size(); ++i) {
            const QString where = QStringLiteral("playlists[%1]").arg(i);
            if (!list[i].isObject())
                reject(QStringLiteral("%1 ist kein Objekt.").arg(where));
            const QJsonObject object = list[i].toObject();
            Catalogue::Playlist playlist;
            playlist.playlist.id = requiredText(object, QStringLiteral("id"), where);
            playlist.playlist.name = requiredText(object, QStringLiteral("name"), where);
            // Checked against songs, videos and earlier playlists. The id is only added once its
            // tracks have passed.
            if (ids.contains(playlist.playlist.id))
                reject(QStringLiteral("die Kennung „%1“ kommt zweimal vor.")
                           .arg(playlist.playlist.id));
            playlist.trackIDs = readIDs(object.value(QStringLiteral("tracks")), where, trackIDs);
            ids.insert(playlist.playlist.id);
            catalogue.playlists.push_back(std::move(playlist));
        }
    }
    return catalogue;
}

// Delegates with the loaded catalogue, so a bad file makes the constructor throw CatalogueError.
SimulatedMusicService::SimulatedMusicService(Scheduler& scheduler, const QString& cataloguePath)
    : SimulatedMusicService(scheduler, loadCatalogue(cataloguePath))
{
}

SimulatedMusicService::SimulatedMusicService(Scheduler& scheduler, Catalogue catalogue)
    : scheduler_(scheduler)
    , catalogue_(std::move(catalogue))
    , player_(scheduler)
    , artwork_(std::make_unique<Artwork>(scheduler))
{
    // Only songs are indexed; videos are looked up by scanning catalogue_.videos.
    for (qsizetype i = 0; i < qsizetype(catalogue_.songs.size()); ++i)
        songIndex_.insert(catalogue_.songs[size_t(i)].id, i);
}

SimulatedMusicService::~SimulatedMusicService() = default;

// Used by every request: the result is moved into a step that calls done only while the context
// lives.
template <class T>
void SimulatedMusicService::answer(QObject* context, Completion<T> done, MusicResult<T> result)
{
    deliverLater(scheduler_, context,
        [done = std::move(done), result = std::move(result)] { done(result); });
}

// The simulation never asks; access always counts as granted.
MusicAuthorizationStatus SimulatedMusicService::authorizationStatus() const
{
    return MusicAuthorizationStatus::authorized;
}

// Answers authorized on a later turn without asking anyone.
void SimulatedMusicService::requestAuthorization(
    QObject* context, std::function<void(MusicAuthorizationStatus)> done)
{
    deliverLater(scheduler_, context,
        [done = std::move(done)] { done(MusicAuthorizationStatus::authorized); });
}

// Matches come in catalogue order, not ranked: a case-insensitive substring of title, artist or
// album. Videos are not searched. The limit is checked before each song, so a limit of 0 or below
// returns nothing, and with a limit of 2 the scan stops at the second match.
void SimulatedMusicService::searchCatalogSongs(
    const QString& term, int limit, QObject* context, Completion<std::vector<MusicSong>> done)
{
    std::vector<MusicSong> found;
    for (const MusicSong& song : catalogue_.songs) {
        if (qsizetype(found.size()) >= limit)
            break;
        if (song.title.contains(term, Qt::CaseInsensitive)
            || song.artistName.contains(term, Qt::CaseInsensitive)
            || song.albumTitle.value_or(QString()).contains(term, Qt::CaseInsensitive))
            found.push_back(song);
    }
    answer<std::vector<MusicSong>>(context, std::move(done), std::move(found));
}

void SimulatedMusicService::catalogSong(
    const QString& id, QObject* context, Completion<std::optional<MusicSong>> done)
{
    // Only songs are found here; a video's id answers with no song.
    const auto it = songIndex_.constFind(id);
    std::optional<MusicSong> song;
    if (it != songIndex_.constEnd())
        song = catalogue_.songs[size_t(*it)];
    answer<std::optional<MusicSong>>(context, std::move(done), std::move(song));
}

void SimulatedMusicService::librarySong(
    const QString& id, QObject* context, Completion<std::optional<MusicSong>> done)
{
    std::optional<MusicSong> song;
    // A linear scan of the library ids. The parser made sure each one names a catalogue song, so
    // songIndex_ holds it.
    if (std::find(catalogue_.library.begin(), catalogue_.library.end(), id)
        != catalogue_.library.end())
        song = catalogue_.songs[size_t(songIndex_.value(id))];
    answer<std::optional<MusicSong>>(context, std::move(done), std::move(song));
}

void SimulatedMusicService::librarySongs(
    std::optional<QString> cursor, QObject* context, Completion<MusicSongBatch> done)
{
    bool valid = true;
    // The cursor is the decimal position in the library where the batch starts. Text that is not a
    // number sets valid to false.
    const qsizetype start = cursor ? cursor->toLongLong(&valid) : 0;
    const qsizetype total = qsizetype(catalogue_.library.size());
    // A cursor equal to the total is accepted and gives an empty batch with no further cursor.
    if (!valid || start < 0 || start > total) {
        answer<MusicSongBatch>(context, std::move(done),
            MusicError{QStringLiteral("Ungültige Fortsetzung der Mediathek.")});
        return;
    }
    MusicSongBatch batch;
    // Example with a batch size of 2 and 5 library songs: no cursor gives positions 0 and 1 with
    // cursor "2". Cursor "2" gives 2 and 3 with cursor "4". Cursor "4" gives position 4 alone and
    // no cursor.
    const qsizetype end = std::min<qsizetype>(start + batchSize, total);
    for (qsizetype i = start; i < end; ++i)
        batch.songs.push_back(
            catalogue_.songs[size_t(songIndex_.value(catalogue_.library[size_t(i)]))]);
    if (end < total)
        batch.nextCursor = QString::number(end);
    answer<MusicSongBatch>(context, std::move(done), std::move(batch));
}

void SimulatedMusicService::libraryPlaylists(
    QObject* context, Completion<std::vector<MusicPlaylist>> done)
{
    std::vector<MusicPlaylist> playlists;
    // Playlists come in catalogue order.
    for (const Catalogue::Playlist& entry : catalogue_.playlists)
        playlists.push_back(entry.playlist);
    answer<std::vector<MusicPlaylist>>(context, std::move(done), std::move(playlists));
}

void SimulatedMusicService::playlistTracks(const MusicPlaylist& playlist, QObject* context,
    Completion<std::vector<MusicPlaylistTrack>> done)
{
    // Only the id is compared; the given name plays no part.
    const auto it = std::find_if(catalogue_.playlists.begin(), catalogue_.playlists.end(),
        [&](const Catalogue::Playlist& entry) { return entry.playlist.id == playlist.id; });
    if (it == catalogue_.playlists.end()) {
        answer<std::vector<MusicPlaylistTrack>>(context, std::move(done),
            MusicError{QStringLiteral("Die Playlist ist nicht mehr vorhanden.")});
        return;
    }
    std::vector<MusicPlaylistTrack> tracks;
    for (const QString& id : it->trackIDs) {
        // Song ids are looked up first through the index, then among the videos. An id found in
        // neither is left out.
        if (const auto song = songIndex_.constFind(id); song != songIndex_.constEnd()) {
            tracks.push_back({MusicPlaylistTrack::Kind::song, catalogue_.songs[size_t(*song)]});
            continue;
        }
        const auto video = std::find_if(catalogue_.videos.begin(), catalogue_.videos.end(),
            [&](const MusicSong& item) { return item.id == id; });
        if (video != catalogue_.videos.end())
            tracks.push_back({MusicPlaylistTrack::Kind::musicVideo, *video});
    }
    answer<std::vector<MusicPlaylistTrack>>(context, std::move(done), std::move(tracks));
}

ArtworkLoader& SimulatedMusicService::artworkLoader()
{
    // The same loader, owned by the service, serves every caller.
    return *artwork_;
}

} // namespace velvora
