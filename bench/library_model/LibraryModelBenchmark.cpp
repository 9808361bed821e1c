// The library model on a large library: 45,000 tracks in the list (10 % of them second copies
// of others, in another letter case), 5,000 Apple Music songs (half of them also local), 20 smart
// playlists. Each figure is the best of several runs, against a plain reference timed in the
// same run:
//
// ratio search     = one keystroke of the search (the filtered and merged rows of all tracks),
//                    against a case-insensitive substring scan over the same titles (goal <= 4)
// ratio merged     = allTracksMerged, against copying the playable tracks into a new list of
//                    the right size
// ratio duplicates = findDuplicates, against one hash-map pass over the same duplicate keys
//                    (goal <= 3)
// ratio smart      = the rows of all smart playlists, against copying the tracks inside each
//                    playlist's BPM window
// ratio playlists  = a playlist edit (a rename, which reads every playlist back) with 200
//                    playlists of 100 entries, against one query of all their entries in
//                    playlist order (goal <= 2)

#include "core/Database.h"
#include "core/TrackRecord.h"
#include "core/TrackRepository.h"
#include "library/DuplicateFinder.h"
#include "library/LibraryBackend.h"
#include "library/LibraryCoordinator.h"
#include "platform/sched/QtScheduler.h"
#include "support/BestOf.h"
#include "support/IdleLibraryBackend.h"
#include "support/SampleTrack.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QTemporaryDir>
#include <QTimeZone>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <stdexcept>

using namespace velvora;

namespace {

constexpr int localCount = 45'000;
constexpr int appleCount = 5'000;
constexpr int smartCount = 20;
constexpr int runs = 7;
constexpr int playlistCount = 200;
constexpr int playlistEntries = 100;
constexpr int playlistTracks = 2'000;

using bench::bestOf;

// The shared generated track, some of it only in the cloud.
Track sampleTrack(int i)
{
    Track t = bench::sampleTrack(i);
    t.isCloud = i % 40 == 1;
    if (t.isCloud)
        t.musicPersistentID = QStringLiteral("%1").arg(i, 16, 16, QLatin1Char('0')).toUpper();
    return t;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    qputenv("XDG_DATA_HOME", dir.path().toUtf8());
    Database database;
    TrackRepository repository(database);
    for (int s = 0; s < smartCount; ++s) {
        SmartRules rules;
        rules.bpmMin = 60 + s * 5;
        rules.bpmMax = 100 + s * 5;
        if (s % 2 == 0)
            rules.energyMin = 2;
        if (s % 3 == 0)
            rules.danceStyles = {DanceStyle::tango};
        if (s % 4 == 0)
            rules.limit = 100;
        repository.createSmartPlaylist(QStringLiteral("Smart %1").arg(s), rules);
    }

    std::vector<Track> local;
    local.reserve(localCount);
    const int originals = localCount - localCount / 10;
    for (int i = 0; i < originals; ++i)
        local.push_back(sampleTrack(i));
    for (int i = 0; i < localCount / 10; ++i) {
        Track copy = sampleTrack(i * 9);
        copy.id = QUuid::createUuid();
        copy.title = copy.title.toUpper();
        copy.sourcePath = Location::fromLocalFile(QStringLiteral("/copies/%1.mp3").arg(i));
        local.push_back(copy);
    }
    QList<Track> apple;
    for (int i = 0; i < appleCount; ++i) {
        // Every other one is also a local track.
        Track t = sampleTrack(i % 2 == 0 ? i * 7 : localCount + i);
        t.id = QUuid::createUuid();
        t.appleMusicID = QString::number(1'000'000 + i);
        t.drmProtected = false;
        t.isCloud = false;
        apple.append(t);
    }

    bench::IdleLibraryBackend service;
    LibraryCoordinator model(service, repository, QtScheduler::shared());
    model.mergeLibraryTracks(local);
    model.setAppleMusicTracks(apple);
    std::printf("tracks: %lld in the list, %lld Apple Music, %lld smart playlists\n",
        static_cast<long long>(model.tracks().size()),
        static_cast<long long>(model.appleMusicTracks().size()),
        static_cast<long long>(model.smartPlaylists().size()));

    // --- search keystroke ---
    QStringList allTitles;
    for (const Track& t : model.tracks())
        allTitles.append(t.title);
    for (const Track& t : model.appleMusicTracks())
        allTitles.append(t.title);
    const QString query = QStringLiteral("corazón noche 4");
    qsizetype sink = 0;
    model.setSearchText(QStringLiteral("x"));
    sink += model.filteredTracks()
                .size(); // builds the search texts once, as the first keystroke does
    const double reference = bestOf(runs, [&] {
        for (const QString& title : std::as_const(allTitles))
            sink += title.contains(query, Qt::CaseInsensitive) ? 1 : 0;
    });
    const double search = bestOf(runs, [&] {
        model.setSearchText(query);
        sink += model.filteredTracks().size();
    });
    model.setSearchText(query);
    std::printf("search: %lld rows in %.2f ms; substring scan: %.2f ms\n",
        static_cast<long long>(model.filteredTracks().size()), search * 1e3, reference * 1e3);
    std::printf("ratio search = %.2f\n", search / reference);
    model.setSearchText(QString());

    // --- all tracks merged ---
    const double copyReference = bestOf(runs, [&] {
        QList<Track> rows;
        rows.reserve(model.tracks().size());
        for (const Track& t : model.tracks()) {
            if (!t.drmProtected && !t.isCloud)
                rows.append(t);
        }
        sink += rows.size();
    });
    const double merged = bestOf(runs, [&] { sink += model.allTracksMerged().size(); });
    std::printf("allTracksMerged: %lld rows in %.2f ms; plain copy: %.2f ms\n",
        static_cast<long long>(model.allTracksMerged().size()), merged * 1e3, copyReference * 1e3);
    std::printf("ratio merged = %.2f\n", merged / copyReference);

    // --- duplicates ---
    QStringList keys;
    for (const Track& t : model.tracks())
        keys.append(DuplicateFinder::duplicateKey(t));
    model.findDuplicates(); // the first search computes the keys, as the model keeps them after
    const double hashReference = bestOf(runs, [&] {
        QHash<QString, QList<qsizetype>> groups;
        for (qsizetype i = 0; i < keys.size(); ++i)
            groups[keys.at(i)].append(i);
        sink += groups.size();
    });
    const double duplicates = bestOf(runs, [&] {
        model.findDuplicates();
        sink += model.pendingDuplicates()->groups.size();
    });
    std::printf("findDuplicates: %lld groups in %.2f ms; hash-map pass: %.2f ms\n",
        static_cast<long long>(model.pendingDuplicates()->groups.size()), duplicates * 1e3,
        hashReference * 1e3);
    std::printf("ratio duplicates = %.2f\n", duplicates / hashReference);

    // --- smart playlists ---
    const double smartReference = bestOf(runs, [&] {
        for (const SmartPlaylist& playlist : model.smartPlaylists()) {
            QList<Track> rows;
            for (const Track& t : model.tracks()) {
                if (t.bpm >= playlist.rules.bpmMin && t.bpm <= playlist.rules.bpmMax)
                    rows.append(t);
            }
            sink += rows.size();
        }
    });
    const double smart = bestOf(runs, [&] {
        for (const SmartPlaylist& playlist : model.smartPlaylists())
            sink += model.smartPlaylistTracks(playlist.id).size();
    });
    std::printf("smart playlists: all %d in %.2f ms; BPM-window copies: %.2f ms\n", smartCount,
        smart * 1e3, smartReference * 1e3);
    std::printf("ratio smart = %.2f\n", smart / smartReference);
    // --- playlists ---
    QList<QUuid> playlistIDs;
    database.dbQueue().write([&](DatabaseConnection& db) {
        QList<QUuid> stored;
        for (int i = 0; i < playlistTracks; ++i) {
            Track t = bench::sampleTrack(localCount + appleCount + i);
            t.id = QUuid::createUuid();
            t.fileHash = QStringLiteral("playlist-track-%1").arg(i);
            db.execute(TrackRecord::insertStatement(), TrackRecord(t).values());
            stored.append(t.id);
        }
        for (int p = 0; p < playlistCount; ++p) {
            const Playlist playlist{QUuid::createUuid(), QStringLiteral("Kurs %1").arg(p),
                QDateTime::fromSecsSinceEpoch(1'700'000'000 + p, QTimeZone::utc()), 0};
            TrackRepository::createPlaylist(db, playlist);
            for (int e = 0; e < playlistEntries; ++e)
                TrackRepository::addTrack(
                    db, playlist.id, stored.at((p * 37 + e) % playlistTracks));
            playlistIDs.append(playlist.id);
        }
    });
    model.reloadPlaylists();
    const double entriesReference = bestOf(runs, [&] {
        QList<std::pair<QString, QString>> rows;
        database.dbQueue().read([&](DatabaseConnection& db) {
            db.forEachRow(QStringLiteral("SELECT playlist_id, track_id FROM playlist_tracks "
                                         "ORDER BY playlist_id, position"),
                {}, [&](const DatabaseRow& row) {
                    rows.append({row.text(0), row.text(1)});
                });
        });
        sink += rows.size();
    });
    int edit = 0;
    const double playlists = bestOf(runs, [&] {
        model.renamePlaylist(playlistIDs.first(), QStringLiteral("Kurs %1").arg(++edit));
        sink += model.playlists().size();
    });
    qsizetype entryCount = 0;
    for (const QUuid& id : std::as_const(playlistIDs))
        entryCount += model.playlistTrackIDs().value(id).size();
    std::printf("playlist edit: %lld playlists, %lld entries in %.2f ms; entry query: %.2f ms\n",
        static_cast<long long>(model.playlists().size()), static_cast<long long>(entryCount),
        playlists * 1e3, entriesReference * 1e3);
    std::printf("ratio playlists = %.2f\n", playlists / entriesReference);
    std::printf("(checksum %lld)\n", static_cast<long long>(sink));
    return 0;
}
