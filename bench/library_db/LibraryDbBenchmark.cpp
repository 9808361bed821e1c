// Library database timings on a realistic library: 50,000 tracks, 200 playlists of 100 entries,
// 50 smart playlists, WAL journal.
//
// ratio allTracks = reading and decoding every track into Track values, against the sqlite3
// command printing the same table to /dev/null (process start included), best of several runs.
// Also prints the time of one recordPlay and of deleting 1,000 tracks from a library with
// 100,000 playlist entries, with and without an index on playlist_tracks(track_id) (the index
// is added to a copy only, to weigh it; the schema has none).

#include "core/Database.h"
#include "core/TrackRecord.h"
#include "core/TrackRepository.h"
#include "support/BestOf.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimeZone>
#include <algorithm>
#include <cstdio>
#include <functional>

using namespace velvora;

namespace {

// All four counts feed fillLibrary. The copies below reuse trackCount and entriesPerPlaylist but
// pass 1,000 playlists instead of playlistCount.
constexpr int trackCount = 50'000;
constexpr int playlistCount = 200;
constexpr int entriesPerPlaylist = 100;
constexpr int smartPlaylistCount = 50;
// Best-of count for both allTracks and the sqlite3 reference.
constexpr int runs = 5;

using bench::bestOf;

// Every field is derived from i, so values repeat with fixed periods: artist every 700 tracks,
// album every 3,000, tag suffix every 10. fileHash is i in hexadecimal, zero-padded to 64 digits
// (i = 255 gives 62 zeros then "ff"), so it differs per track. The id is a fresh random UUID on
// each call.
Track sampleTrack(int i)
{
    Track t;
    t.id = QUuid::createUuid();
    // Width 64, base 16, padded with '0'.
    t.fileHash = QStringLiteral("%1").arg(i, 64, 16, QLatin1Char('0'));
    t.sourcePath = Location::fromLocalFile(
        QStringLiteral("/home/lehrerin/.local/share/Velvora/Media/Titel Nummer %1.mp3").arg(i));
    // Tracks 0, 3, 6, … are marked itunes; the other two thirds are imported.
    t.sourceType = i % 3 == 0 ? Track::SourceType::itunes : Track::SourceType::imported;
    t.title = QStringLiteral("Titel Nummer %1").arg(i);
    t.artist = QStringLiteral("Orchester %1").arg(i % 700);
    t.album = QStringLiteral("Tanzalbum %1").arg(i % 3000);
    // Durations span 150.25 to 269.25 s, and BPM spans 90.5 to 179.5.
    t.duration = 150 + i % 120 + 0.25;
    t.bpm = 90 + i % 90 + 0.5;
    t.key = MusicalKey{QStringLiteral("A"), MusicalKey::Mode::minor, QStringLiteral("8A")};
    t.artworkPath = Location::fromLocalFile(
        QStringLiteral("/home/lehrerin/.local/share/Velvora/Artwork/%1.jpg").arg(i));
    t.status = Track::ProcessingStatus::ready;
    t.createdAt = QDateTime::fromSecsSinceEpoch(1'600'000'000 + i, QTimeZone::utc());
    t.processedAt = t.createdAt.addSecs(60);
    // Only every fourth track gets a comment; the others keep the default.
    if (i % 4 == 0)
        t.comment = QStringLiteral("Gut für den Anfängerkurs");
    t.instrumental = i % 2 == 0;
    t.voice = VoiceGender::female;
    t.mood = Mood::lebendig;
    t.danceStyle = DanceStyle::chaChaCha;
    t.rawBPM = 62.25;
    t.playCount = i % 17;
    t.lastPlayedAt = t.createdAt.addDays(3);
    t.loopStart = 30;
    t.loopLength = 8;
    t.energy = i % 5 + 1;
    t.year = 1970 + i % 50;
    t.tags = {QStringLiteral("Latin"), QStringLiteral("Kurs %1").arg(i % 10)};
    return t;
}

// Inserts trackCount tracks, then `playlists` playlists of entriesPerPlaylist entries each, then
// smartPlaylistCount smart playlists. All of this happens inside a single dbQueue write closure.
// Returns the track ids in insertion order, which deleteThousand and recordPlay index into.
QList<QUuid> fillLibrary(Database& database, int playlists)
{
    QList<QUuid> ids;
    database.dbQueue().write([&](DatabaseConnection& db) {
        const QString& insert = TrackRecord::insertStatement();
        for (int i = 0; i < trackCount; ++i) {
            const Track t = sampleTrack(i);
            ids.append(t.id);
            db.execute(insert, TrackRecord(t).values());
        }
        for (int p = 0; p < playlists; ++p) {
            const Playlist playlist{QUuid::createUuid(), QStringLiteral("Kurs %1").arg(p),
                QDateTime::fromSecsSinceEpoch(1'700'000'000 + p, QTimeZone::utc()), 0};
            TrackRepository::createPlaylist(db, playlist);
            for (int e = 0; e < entriesPerPlaylist; ++e) {
                // Spread over the first 1,000 tracks, so that deleting them hits every entry.
                const QUuid& track = ids[(p * 7 + e * 10) % 1000];
                TrackRepository::addTrack(db, playlist.id, track);
            }
        }
        for (int s = 0; s < smartPlaylistCount; ++s) {
            SmartRules rules;
            rules.danceStyles = {DanceStyle::tango};
            rules.bpmMin = 80 + s;
            // Four positional values: id text, name, a time in seconds, and the rules as JSON
            // text.
            db.execute(QStringLiteral("INSERT INTO smart_playlists VALUES (?, ?, ?, ?)"),
                {uuidText(QUuid::createUuid()), QStringLiteral("Smart %1").arg(s),
                    1'700'000'000 + s, QString::fromUtf8(rules.toJsonText())});
        }
    });
    return ids;
}

// Issues one dbQueue write per deletion rather than one for all 1,000. The time therefore includes
// each call's queue round trip. It deletes ids[0] to ids[999], the tracks every playlist entry
// points at.
double deleteThousand(Database& database, const QList<QUuid>& ids)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < 1000; ++i)
        database.dbQueue().write(
            [&](DatabaseConnection& db) { TrackRepository::deleteTrack(db, ids[i]); });
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    // Set before each Database is constructed. The copies below set it again to a subdirectory, so
    // each copy gets its own data home.
    qputenv("XDG_DATA_HOME", dir.path().toUtf8());
    const QString sqlite3 = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    // Checked before the slow fill, so a missing tool fails at once.
    if (sqlite3.isEmpty()) {
        std::fprintf(stderr, "sqlite3 command not found\n");
        return 1;
    }

    Database database;
    // Passed to the sqlite3 command line below, so both sides read the same file.
    const QString path = Database::defaultPath();
    QElapsedTimer fillTimer;
    fillTimer.start();
    const QList<QUuid> ids = fillLibrary(database, playlistCount);
    std::printf("fill: %.2f s\n", static_cast<double>(fillTimer.nsecsElapsed()) / 1e9);
    TrackRepository repository(database);

    qsizetype loaded = 0;
    const double ours = bestOf(runs, [&] { loaded = repository.allTracks().size(); });
    const double reference = bestOf(runs, [&] {
        QProcess process;
        process.setStandardOutputFile(QProcess::nullDevice());
        // Output goes to the null device, and waitForFinished(-1) waits without a timeout.
        process.start(sqlite3, {path, QStringLiteral("SELECT * FROM tracks")});
        process.waitForFinished(-1);
    });
    std::printf("allTracks: %lld tracks in %.3f s; sqlite3: %.3f s\n",
        static_cast<long long>(loaded), ours, reference);
    std::printf("ratio allTracks = %.2f\n", ours / reference);

    constexpr int plays = 200;
    QElapsedTimer playTimer;
    playTimer.start();
    // Indices 0, 37, …, 7,363 touch 200 different tracks, all within the 50,000.
    for (int i = 0; i < plays; ++i)
        (void)repository.recordPlay(ids[i * 37], QDateTime::currentDateTimeUtc());
    std::printf("recordPlay: %.3f ms per call\n",
        static_cast<double>(playTimer.nsecsElapsed()) / 1e6 / plays);

    // 100,000 playlist entries: 1,000 playlists of 100 entries over the first 1,000 tracks.
    for (const bool withIndex : {false, true}) {
        // Subdirectories "plain" and "indexed" keep the two copies apart.
        const QString copyHome = dir.filePath(withIndex ? "indexed" : "plain");
        qputenv("XDG_DATA_HOME", copyHome.toUtf8());
        Database copy;
        // 1,000 playlists × 100 entries gives 100,000 entries, all on the first 1,000 tracks.
        const QList<QUuid> copyIds = fillLibrary(copy, 1000);
        if (withIndex)
            copy.dbQueue().write([](DatabaseConnection& db) {
                db.execute(QStringLiteral(
                    "CREATE INDEX bench_playlist_tracks_track ON playlist_tracks(track_id)"));
            });
        // Counts the entries so the printed line shows the size actually deleted from.
        const auto entries = copy.dbQueue().read([](DatabaseConnection& db) {
            return db.fetchValue(QStringLiteral("SELECT COUNT(*) FROM playlist_tracks"))
                ->toLongLong();
        });
        const double seconds = deleteThousand(copy, copyIds);
        // Total seconds over 1,000 tracks equals milliseconds per track numerically, so the same
        // value fills both fields: 0.5 s in total prints as 0.50 ms per track.
        std::printf(
            "deleteTrack x1000 with %lld playlist entries, %s: %.3f s (%.2f ms per track)\n",
            static_cast<long long>(entries), withIndex ? "with index on track_id" : "no index",
            seconds, seconds);
    }
    return 0;
}
