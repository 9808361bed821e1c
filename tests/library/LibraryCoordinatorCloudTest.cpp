/*
 * Tests how the coordinator handles cloud-track downloads against a fake service and a manual
 * clock. A request starts one download, and only for a cloud track that has an ID; a refusal ends
 * it at once. Otherwise the coordinator checks for the file on a timer. A found file ends the wait
 * and triggers a new library read; a file that never appears is given up after a fixed number of
 * checks.
 */
#include "library/LibraryCoordinatorFixture.h"
#include "support/EventLoop.h"

using namespace velvora;
using namespace velvora::test;

namespace {

class LibraryCoordinatorCloudTest : public LibraryCoordinatorFixture {
protected:
    static constexpr const char* persistentID = "00000000000000AB";

    // Builds a track that passes every download check: marked as cloud, with its persistent ID
    // set, and a source path under /VelvoraCloud/ named by that ID. Tests clear one field to make
    // it fail.
    static Track cloudTrack()
    {
        Track track = memoryTrack(QStringLiteral("Wolke"));
        track.isCloud = true;
        track.musicPersistentID = QString::fromLatin1(persistentID);
        track.sourcePath = Location::fromLocalFile(
            QStringLiteral("/VelvoraCloud/") + track.musicPersistentID.value());
        return track;
    }

    static QString log() { return DebugLog::shared().text(); }
};

TEST_F(LibraryCoordinatorCloudTest, OnlyCloudTracksWithAnIDStartADownloadAndOnlyOnce)
{
    LibraryCoordinator& m = model();
    Track local = cloudTrack();
    local.isCloud = false;
    Track noID = cloudTrack();
    noID.musicPersistentID.reset();
    m.requestCloudDownload(local);
    m.requestCloudDownload(noID);
    // Even after time passes, neither the local track nor the one without an ID reaches the
    // service or the log.
    clock.advance(10);
    EXPECT_EQ(service.downloadCalls, 0);
    EXPECT_TRUE(log().isEmpty());

    const Track cloud = cloudTrack();
    m.requestCloudDownload(cloud);
    // The second request for the same track is dropped: the service sees one call and the log one
    // line. The track is already in the downloading set before the clock moves.
    m.requestCloudDownload(cloud);
    EXPECT_TRUE(m.downloadingTrackIDs().contains(cloud.id));
    clock.advance(1);
    EXPECT_EQ(service.downloadCalls, 1);
    EXPECT_EQ(log().count(QStringLiteral("⬇️ iCloud-Download angestoßen: Wolke")), 1);
}

TEST_F(LibraryCoordinatorCloudTest, ARefusedDownloadEndsAtOnce)
{
    service.downloader = [](const QString&) {
        return std::optional<QString>(
            QStringLiteral("Titel nicht in der Music-Mediathek gefunden."));
    };
    LibraryCoordinator& m = model();
    m.requestCloudDownload(cloudTrack());
    // The refusal is settled within the pending tasks alone, and no path check follows, as the
    // later advance shows.
    clock.runPending();
    EXPECT_TRUE(m.downloadingTrackIDs().isEmpty());
    EXPECT_TRUE(log().contains(QStringLiteral(
        "⬇️ Download-Fehler (Wolke): Titel nicht in der Music-Mediathek gefunden.")));
    clock.advance(10);
    EXPECT_EQ(service.pathCalls, 0);
}

TEST_F(LibraryCoordinatorCloudTest, AFileThatAppearsIsFoundByTheNextCheckAndTheLibraryIsReadAgain)
{
    const Track cloud = cloudTrack();
    Track downloaded = memoryTrack(QStringLiteral("Wolke"));
    downloaded.sourcePath = Location::fromLocalFile(QStringLiteral("/m/Wolke.m4a"));
    service.libraryTracks = {downloaded};
    service.locator = [this](const QString& id) -> std::optional<QString> {
        EXPECT_EQ(id, QString::fromLatin1(persistentID));
        // The file shows up 5 seconds after the request.
        return clock.now() >= 5.0 ? std::optional<QString>(QStringLiteral("/m/Wolke.m4a"))
                                  : std::nullopt;
    };
    LibraryCoordinator& m = model();
    m.mergeLibraryTracks({cloud});
    m.requestCloudDownload(cloud);

    // Two checks fall before 4.5 s and find nothing; the third, by 6 s, is the first at or after 5
    // s and sees the file.
    clock.advance(4.5);
    EXPECT_EQ(service.pathCalls, 2);
    EXPECT_TRUE(m.downloadingTrackIDs().contains(cloud.id));
    clock.advance(1.5);
    EXPECT_EQ(service.pathCalls, 3);
    EXPECT_TRUE(m.downloadingTrackIDs().isEmpty());
    runUntil([&] { return m.state() == LibraryCoordinator::State::loaded(); });
    clock.runPending();

    ASSERT_EQ(m.tracks().size(), 1);
    EXPECT_FALSE(m.tracks().first().isCloud);
    EXPECT_EQ(m.filteredTracks().size(), 1);
    EXPECT_TRUE(log().contains(
        QStringLiteral("⬇️ Download fertig: Wolke – Bibliothek wird neu eingelesen")));
    // Once the file is found the checks stop, so a minute later the count is still three.
    clock.advance(60);
    EXPECT_EQ(service.pathCalls, 3);
}

TEST_F(LibraryCoordinatorCloudTest, AFileThatNeverAppearsIsGivenUpAfterNinetyChecks)
{
    LibraryCoordinator& m = model();
    m.setCloudPollInterval(0.5);
    m.requestCloudDownload(cloudTrack());
    // At 0.5 s per check, 44.9 s holds 89 checks. The 90th, at 45 s, is the last, and the track
    // leaves the downloading set without a library read.
    clock.advance(44.9);
    EXPECT_EQ(service.pathCalls, 89);
    EXPECT_FALSE(m.downloadingTrackIDs().isEmpty());
    clock.advance(0.1);
    EXPECT_EQ(service.pathCalls, 90);
    EXPECT_TRUE(m.downloadingTrackIDs().isEmpty());
    clock.advance(100);
    EXPECT_EQ(service.pathCalls, 90);
    EXPECT_TRUE(log().contains(QStringLiteral("⬇️ Download nicht bestätigt: Wolke")));
    EXPECT_EQ(service.reads, 0);
}

} // namespace
