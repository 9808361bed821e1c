/*
 * Checks how the Apple Music controller loads the library and playlists from a fake service on a
 * virtual clock, turns catalogue songs into library tracks, and imports playlists. Each test fills
 * or primes the fake service, calls a controller method, and then runs the clock's pending work so
 * the scheduled requests and their answers take place. It then checks the recording callbacks, the
 * status message and the loading flags. Requests can be held and released one at a time, or set to
 * fail, to stage answers that are slow or broken.
 */
#include "AppleMusicControllerTestSupport.h"

namespace velvora::test {
namespace {

class AppleMusicLibraryTest : public AppleMusicControllerFixture {
protected:
    AppleMusicLibraryTest()
    {
        controller.onLibraryLoaded = [this](const std::vector<Track>& t) { loaded.push_back(t); };
        controller.onAddToLibrary = [this](const Track& t) { added.push_back(t); };
        controller.onImportPlaylist = [this](const QString& name, const std::vector<Track>& t) {
            imported.emplace_back(name, t);
        };
    }

    static std::vector<MusicSong> songs(int count)
    {
        // Ids run "i.0" to "i.(count-1)" in order; the load tests check the last kept id against
        // this pattern.
        std::vector<MusicSong> list;
        for (int i = 0; i < count; ++i)
            list.push_back(
                fakeSong(QStringLiteral("i.%1").arg(i), QStringLiteral("Song %1").arg(i)));
        return list;
    }

    // One entry for each onLibraryLoaded call, so its size counts the loads that completed.
    std::vector<std::vector<Track>> loaded;
    std::vector<Track> added;
    std::vector<std::pair<QString, std::vector<Track>>> imported;
};

TEST_F(AppleMusicLibraryTest, WithoutAccessNothingLoads)
{
    // The status is set before the subject is built. The test then expects that neither load
    // reaches the service and that changed is never emitted.
    service.status = MusicAuthorizationStatus::denied;
    AppleMusicController subject(service, clock);
    int changes = 0;
    QObject::connect(&subject, &AppleMusicController::changed, [&] { ++changes; });
    subject.loadLibrary();
    subject.loadPlaylists();
    clock.runPending();
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(service.calls().empty());
}

TEST_F(AppleMusicLibraryTest, LibraryLoadStopsAskingOnceItHoldsFiveThousandSongs)
{
    // requests is the number of librarySongs calls to the fake service; expected is how many
    // tracks are kept.
    struct Case {
        int total, batchSize;
        std::size_t expected, requests;
    };
    // Traces: 12000 songs in batches of 100 stop after 50 requests at exactly 5000. 250 songs take
    // 3 requests (100, 100, 50) and are all kept. With a batch size of 3, 1666 batches give 4998,
    // which is under the limit, so the 1667th batch is fetched, brings the count to 5001, and is
    // kept whole.
    const Case cases[] = {
        {12000, 100, 5000, 50}, {250, 100, 250, 3},
        {6000, 3, 5001, 1667}, // the batch that crosses the limit is kept whole
    };
    for (const Case& c : cases) {
        // Each case gets its own clock, service and controller, so the request counts of different
        // cases never mix.
        VirtualClock caseClock;
        FakeMusicService caseService(caseClock);
        caseService.library = songs(c.total);
        caseService.batchSize = c.batchSize;
        AppleMusicController subject(caseService, caseClock);
        std::vector<Track> delivered;
        subject.onLibraryLoaded = [&](const std::vector<Track>& t) { delivered = t; };

        subject.loadLibrary();
        caseClock.runPending();
        EXPECT_EQ(subject.libraryTracks().size(), c.expected) << c.total;
        EXPECT_EQ(delivered, subject.libraryTracks());
        EXPECT_EQ(
            caseService.argumentsOf(FakeMusicService::Request::librarySongs).size(), c.requests);
        EXPECT_FALSE(subject.isLoadingLibrary());
        // The last id shows that order was kept and nothing was cut from the end; for the 12000
        // case this is "i.4999".
        EXPECT_EQ(subject.libraryTracks().back().appleMusicID,
            QStringLiteral("i.%1").arg(c.expected - 1));
    }
}

TEST_F(AppleMusicLibraryTest, LoadedSongsAreCachedForPlayback)
{
    service.library = songs(3);
    controller.loadLibrary();
    EXPECT_FALSE(controller.isLoadingLibrary()) << "the load begins on a later turn";
    clock.runPending();
    // Exactly one onLibraryLoaded call for the three songs.
    ASSERT_EQ(loaded.size(), 1u);
    service.clearCalls();
    // Playing the tracks just delivered must reuse the songs the load brought rather than look
    // them up again.
    controller.play(loaded[0]);
    clock.runPending();
    EXPECT_EQ(player.calls(), (QStringList{"setQueue:i.0,i.1,i.2", "play"}));
    EXPECT_TRUE(service.calls().empty()) << "no lookup for songs that the load brought";
}

// The first load keeps 3 tracks. The second load of 250 songs fails partway, and the earlier
// result must survive unchanged.
TEST_F(AppleMusicLibraryTest, FailedBatchKeepsTheEarlierLibrary)
{
    service.library = songs(3);
    controller.loadLibrary();
    clock.runPending();
    service.library = songs(250);
    service.hold(Request::librarySongs);
    controller.loadLibrary();
    clock.runPending();
    EXPECT_TRUE(controller.isLoadingLibrary());
    controller.loadLibrary(); // a load is running: ignored
    service.release(Request::librarySongs);
    service.setFailure(Request::librarySongs, QStringLiteral("Netzwerkfehler"));
    clock.runPending();
    service.release(Request::librarySongs);
    clock.runPending();
    EXPECT_EQ(controller.statusMessage(),
        "Apple-Music-Mediathek konnte nicht geladen werden: Netzwerkfehler");
    EXPECT_FALSE(controller.isLoadingLibrary());
    EXPECT_EQ(controller.libraryTracks().size(), 3u);
    // A failed load calls no onLibraryLoaded, so only the first load was delivered.
    EXPECT_EQ(loaded.size(), 1u);
    EXPECT_EQ(service.argumentsOf(Request::librarySongs).size(), 3u);
}

TEST_F(AppleMusicLibraryTest, TrackMadeFromASong)
{
    MusicSong song = fakeSong("1440857781", "Libertango", 215.5);
    song.albumTitle = "Tango Nuevo";
    controller.addToLibrary(song);
    // A song without a usable url becomes a local /dev/null path, and a song with no duration
    // becomes 0.
    controller.addToLibrary(fakeSong("kein url", "Ohne Adresse", std::nullopt));
    // Adding the same song again is not merged: the new track gets a new id but keeps the same
    // appleMusicID.
    controller.addToLibrary(song);
    ASSERT_EQ(added.size(), 3u);

    Track expected;
    // The id and createdAt are generated, so they are copied from the result; createdAt is then
    // checked to be valid on its own.
    expected.id = added[0].id;
    expected.createdAt = added[0].createdAt;
    expected.sourcePath = Location::fromText("applemusic://1440857781");
    expected.sourceType = Track::SourceType::itunes;
    expected.title = "Libertango";
    // The artist is the name the fake song carries for this id.
    expected.artist = "Artist 1440857781";
    expected.album = "Tango Nuevo";
    expected.duration = 215.5;
    expected.status = Track::ProcessingStatus::ready;
    expected.appleMusicID = "1440857781";
    EXPECT_EQ(added[0], expected);
    EXPECT_TRUE(added[0].createdAt.isValid());

    EXPECT_EQ(added[1].sourcePath, Location::fromLocalFile("/dev/null"));
    EXPECT_EQ(added[1].duration, 0.0);
    EXPECT_NE(added[2].id, added[0].id);
    EXPECT_EQ(added[2].appleMusicID, added[0].appleMusicID);
    EXPECT_EQ(controller.statusMessage(), "„Libertango“ in deine Mediathek aufgenommen.");
}

TEST_F(AppleMusicLibraryTest, PlaylistLoadAndItsMessages)
{
    // The fake starts with no playlists, so the first load finds none and sets the "none found"
    // message.
    controller.loadPlaylists();
    clock.runPending();
    EXPECT_TRUE(controller.importablePlaylists().empty());
    EXPECT_EQ(
        controller.statusMessage(), "Keine Apple-Music-Playlists in deiner Mediathek gefunden.");

    service.playlists = {{"p.1", "Milonga"}, {"p.2", "Walzer"}};
    controller.loadPlaylists();
    clock.runPending();
    ASSERT_EQ(controller.importablePlaylists().size(), 2u);
    // An importable playlist holds its id, its name and the source playlist itself.
    EXPECT_EQ(controller.importablePlaylists()[1],
        (ImportablePlaylist{"p.2", "Walzer", {"p.2", "Walzer"}}));
    // The message from an empty result stays in place even after a later load finds playlists.
    EXPECT_EQ(
        controller.statusMessage(), "Keine Apple-Music-Playlists in deiner Mediathek gefunden.")
        << "a later load that finds playlists does not clear it";

    service.setFailure(Request::libraryPlaylists, QStringLiteral("Abgelehnt"));
    controller.loadPlaylists();
    clock.runPending();
    EXPECT_EQ(controller.statusMessage(),
        "Apple-Music-Playlists konnten nicht geladen werden: Abgelehnt");
    // A failed load keeps the two playlists from the earlier load and still clears the loading
    // flag.
    EXPECT_EQ(controller.importablePlaylists().size(), 2u);
    EXPECT_FALSE(controller.isLoadingPlaylists());
}

TEST_F(AppleMusicLibraryTest, PlaylistImportKeepsSongsOnly)
{
    using Kind = MusicPlaylistTrack::Kind;
    const MusicPlaylist mixed{"p.1", "Milonga"};
    const MusicPlaylist videos{"p.2", "Videos"};
    const MusicPlaylist broken{"p.3", "Kaputt"};
    // The music video sits second, so dropping it leaves three tracks, and the second of them is
    // song "2".
    service.tracksOfPlaylist[mixed.id]
        = {{Kind::song, fakeSong("1", "A")}, {Kind::musicVideo, fakeSong("v", "Clip")},
            {Kind::song, fakeSong("2", "B")}, {Kind::song, fakeSong("3", "C")}};
    // A playlist that holds only videos yields no track, so onImportPlaylist is not called and a
    // message names the playlist.
    service.tracksOfPlaylist[videos.id] = {{Kind::musicVideo, fakeSong("v", "Clip")}};

    controller.importPlaylist({mixed.id, mixed.name, mixed});
    clock.runPending();
    ASSERT_EQ(imported.size(), 1u);
    EXPECT_EQ(imported[0].first, "Milonga");
    ASSERT_EQ(imported[0].second.size(), 3u);
    EXPECT_EQ(imported[0].second[1].appleMusicID, "2");
    EXPECT_EQ(controller.statusMessage(), "Playlist „Milonga“ importiert (3 Titel).");

    controller.importPlaylist({videos.id, videos.name, videos});
    clock.runPending();
    EXPECT_EQ(imported.size(), 1u);
    EXPECT_EQ(controller.statusMessage(), "Playlist „Videos“ enthält keine abspielbaren Titel.");

    service.setFailure(Request::playlistTracks, QStringLiteral("Nicht erreichbar"));
    // The broken playlist gets no tracks of its own; it fails only through setFailure, and the
    // failure text is appended to the message.
    controller.importPlaylist({broken.id, broken.name, broken});
    clock.runPending();
    EXPECT_EQ(imported.size(), 1u);
    EXPECT_EQ(controller.statusMessage(),
        "Playlist „Kaputt“ konnte nicht importiert werden: Nicht erreichbar");
}

} // namespace
} // namespace velvora::test
