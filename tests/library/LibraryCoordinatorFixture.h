#pragma once

// A library model over a real database in a private folder, a fake library backend and a
// virtual clock, with helpers to build tracks and to wait for the model's asynchronous steps.

#include "core/DebugLog.h"
#include "library/LibraryCoordinator.h"
#include "support/EventLoop.h"
#include "support/FakeLibraryBackend.h"
#include "support/LibraryDatabaseFixture.h"
#include "support/VirtualClock.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>

namespace velvora::test {

class LibraryCoordinatorFixture : public LibraryDatabaseFixture {
protected:
    void SetUp() override
    {
        LibraryDatabaseFixture::SetUp();
        service.materializer = storingInto(*repository);
        DebugLog::shared().setText(QString());
    }

    LibraryCoordinator& model()
    {
        if (!coordinator) {
            coordinator = std::make_unique<LibraryCoordinator>(service, *repository, clock);
            coordinator->setStatsFilePath(home.filePath(QStringLiteral("stats.txt")));
            // The cases read the stored tracks at once, as the screen reads them once shown.
            EXPECT_TRUE(storedTracksIn(*coordinator));
        }
        return *coordinator;
    }

    // Runs the event loop until the model's stored tracks are in.
    static bool storedTracksIn(const LibraryCoordinator& library)
    {
        return runUntil([&] { return library.storedTracksLoaded().isFinished(); });
    }

    // Stores like the real service: a missing hash becomes "hash:" + the path, a track whose
    // hash is stored comes back as stored, iCloud placeholders cannot be stored.
    static std::function<std::optional<Track>(const Track&)> storingInto(
        TrackRepository& repository)
    {
        return [&repository](const Track& track) -> std::optional<Track> {
            if (track.isCloud)
                return std::nullopt;
            Track copy = track;
            if (copy.fileHash.isEmpty())
                copy.fileHash = QStringLiteral("hash:") + copy.sourcePath.text();
            try {
                return repository.save(copy);
            } catch (...) {
                return std::nullopt;
            }
        };
    }

    // A track that lives in memory only (as read from the system music library).
    static Track memoryTrack(const QString& title, const std::optional<QString>& artist = {})
    {
        Track track = makeTrack(title, QString());
        track.artist = artist;
        track.sourceType = Track::SourceType::itunes;
        return track;
    }

    static Track appleTrack(
        const QString& title, const std::optional<QString>& artist, const QString& appleID)
    {
        Track track = memoryTrack(title, artist);
        track.appleMusicID = appleID;
        track.sourcePath = Location::fromText(QStringLiteral("applemusic://") + appleID);
        return track;
    }

    void waitFor(const QFuture<void>& future)
    {
        ASSERT_TRUE(runUntil(clock, [&] { return future.isFinished(); }));
    }

    template <typename Tracks> static QStringList titles(const Tracks& tracks)
    {
        QStringList result;
        for (const Track& track : tracks)
            result.append(track.title);
        return result;
    }

    QList<QUuid> playlistRows(const QUuid& playlistID)
    {
        QList<QUuid> ids;
        for (const Track& track : repository->tracksInPlaylist(playlistID))
            ids.append(track.id);
        return ids;
    }

    QUuid storedPlaylist(const QString& name, const QList<QUuid>& trackIDs)
    {
        const Playlist playlist{QUuid::createUuid(), name, QDateTime::currentDateTimeUtc(), 0};
        write([&](DatabaseConnection& db) {
            TrackRepository::createPlaylist(db, playlist);
            for (const QUuid& id : trackIDs)
                TrackRepository::addTrack(db, playlist.id, id);
        });
        return playlist.id;
    }

    void giveStems(const QUuid& trackID)
    {
        exec(QStringLiteral("INSERT INTO stems (track_id, drums_path, bass_path, vocals_path, "
                            "other_path, model_version) VALUES (?, '/d', '/b', '/v', '/o', 'm')"),
            {uuidText(trackID)});
    }

    VirtualClock clock;
    FakeLibraryBackend service;
    std::unique_ptr<LibraryCoordinator> coordinator;
};

} // namespace velvora::test
