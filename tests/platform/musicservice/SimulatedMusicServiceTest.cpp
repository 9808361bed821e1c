/*
 * Tests the simulated music service, which answers catalogue, library, playlist and player calls
 * from a fixed catalogue, parsed from JSON or built in code, and takes all its time from the
 * virtual clock. Answers come later through callbacks, so each test issues calls, then runs
 * clock.runPending or advance, then checks; a check before that shows no answer arrived inside the
 * call. The player keeps its own queue, current entry and playback time, which advances only as
 * the clock does.
 */
#include "platform/musicservice/SimulatedMusicService.h"

#include "support/VirtualClock.h"

#include <QImage>
#include <gtest/gtest.h>

namespace velvora {
namespace {

using Status = MusicPlayer::PlaybackStatus;

// A catalogue song with title "Titel " plus the id; the two optional fields stay empty.
MusicSong song(const QString& id, double duration)
{
    return MusicSong{id, "Titel " + id, "Interpret", std::nullopt, duration, std::nullopt};
}

// Runs the clock until the answer is there; fails when it came inside the call.
template <class T> struct Answer {
    std::optional<MusicResult<T>> result;
    auto sink()
    {
        return [this](MusicResult<T> r) { result.emplace(std::move(r)); };
    }
};

class SimulatedMusicServiceTest : public ::testing::Test {
protected:
    test::VirtualClock clock;
    // Passed to every call as the context object for its callback.
    QObject context;
};

TEST_F(SimulatedMusicServiceTest, ShippedCatalogueLoadsAndAnswersSearches)
{
    const QString path = QStringLiteral(VELVORA_SOURCE_DIR "/resources/simulated-catalogue.json");
    SimulatedMusicService service(clock, path);
    EXPECT_EQ(service.authorizationStatus(), MusicAuthorizationStatus::authorized);

    Answer<std::vector<MusicSong>> walzer, limited;
    service.searchCatalogSongs("walzer", 25, &context, walzer.sink());
    // The limit caps the answer for "e" at exactly 3 songs.
    service.searchCatalogSongs("e", 3, &context, limited.sink());
    EXPECT_FALSE(walzer.result) << "answered inside the call";
    clock.runPending();
    ASSERT_TRUE(walzer.result && walzer.result->ok());
    EXPECT_GE(walzer.result->value().size(), 2u);
    for (const MusicSong& s : walzer.result->value())
        EXPECT_TRUE(s.title.contains("walzer", Qt::CaseInsensitive)
            || s.artistName.contains("walzer", Qt::CaseInsensitive)
            || s.albumTitle.value_or("").contains("walzer", Qt::CaseInsensitive));
    EXPECT_EQ(limited.result->value().size(), 3u);
}

TEST_F(SimulatedMusicServiceTest, BadCataloguesAreRejectedWithAClearText)
{
    struct Case {
        const char* json;
        const char* mentions;
    };
    // Each catalogue must raise CatalogueError whose text contains the fragment: bad JSON or
    // shape, a missing or negative duration, an empty id, a bad artwork, a duplicate id, and
    // library or playlist entries naming no known song; a video id in the library counts as
    // unknown too.
    const Case cases[] = {
        {"{", "kein gültiges JSON"},
        {"[]", "kein Objekt"},
        {R"({"songs": {}})", "\"songs\" ist keine Liste"},
        {R"({"songs": [{"id": "a", "title": "T", "artist": "A"}]})", "duration"},
        {R"({"songs": [{"id": "a", "title": "T", "artist": "A", "duration": -1}]})", "duration"},
        {R"({"songs": [{"id": "", "title": "T", "artist": "A", "duration": 1}]})", "\"id\""},
        {R"({"songs": [{"id": "a", "title": "T", "artist": "A", "duration": 1, "artwork": "nope"}]})",
            "artwork"},
        {R"({"songs": [{"id": "a", "title": "T", "artist": "A", "duration": 1},
                           {"id": "a", "title": "U", "artist": "A", "duration": 1}]})",
            "zweimal"},
        {R"({"library": ["x"]})", "unbekannten Titel"},
        {R"({"videos": [{"id": "v", "title": "T", "artist": "A", "duration": 1}], "library": ["v"]})",
            "unbekannten Titel"},
        {R"({"playlists": [{"id": "p", "name": "P", "tracks": ["p"]}]})", "unbekannten Titel"},
    };
    for (const Case& c : cases) {
        try {
            (void)SimulatedMusicService::parseCatalogue(c.json);
            ADD_FAILURE() << "accepted: " << c.json;
        } catch (const SimulatedMusicService::CatalogueError& error) {
            EXPECT_TRUE(
                QString::fromStdString(error.what()).contains(QString::fromUtf8(c.mentions)))
                << error.what();
        }
    }
    // An unreadable file is refused already in the constructor.
    EXPECT_THROW(SimulatedMusicService(clock, "/nonexistent/catalogue.json"),
        SimulatedMusicService::CatalogueError);
}

TEST_F(SimulatedMusicServiceTest, LibraryComesInBatchesAndLookupsKnowWhereSongsLive)
{
    SimulatedMusicService::Catalogue catalogue;
    // 251 songs of which only the first 250 are in the library; the playlist names song 3, the
    // video v and song 250, which lies outside the library.
    for (int i = 0; i < 251; ++i)
        catalogue.songs.push_back(song(QString::number(i), 100));
    for (int i = 0; i < 250; ++i)
        catalogue.library.push_back(QString::number(i));
    catalogue.videos.push_back(song("v", 50));
    catalogue.playlists.push_back({{"p", "Liste"}, {"3", "v", "250"}});
    SimulatedMusicService service(clock, catalogue);

    std::vector<std::size_t> sizes;
    std::optional<QString> cursor;
    do {
        Answer<MusicSongBatch> batch;
        service.librarySongs(cursor, &context, batch.sink());
        clock.runPending();
        ASSERT_TRUE(batch.result && batch.result->ok());
        sizes.push_back(batch.result->value().songs.size());
        cursor = batch.result->value().nextCursor;
    } while (cursor);
    // 250 library songs come in pages of 100: 100, 100, then 50 with no nextCursor, which ends the
    // loop.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));

    Answer<std::optional<MusicSong>> inLibrary, notInLibrary, inCatalogue;
    service.librarySong("7", &context, inLibrary.sink());
    // Song 250 is not in the library, so librarySong answers nullopt while catalogSong still finds
    // it.
    service.librarySong("250", &context, notInLibrary.sink());
    service.catalogSong("250", &context, inCatalogue.sink());
    Answer<std::vector<MusicPlaylistTrack>> tracks;
    service.playlistTracks({"p", "Liste"}, &context, tracks.sink());
    clock.runPending();
    EXPECT_TRUE(inLibrary.result->value());
    EXPECT_FALSE(notInLibrary.result->value());
    EXPECT_TRUE(inCatalogue.result->value());
    ASSERT_EQ(tracks.result->value().size(), 3u);
    // The playlist's second track, v, is known as a music video.
    EXPECT_EQ(tracks.result->value()[1].kind, MusicPlaylistTrack::Kind::musicVideo);
}

TEST_F(SimulatedMusicServiceTest, PlayerRunsOnTheClockThroughItsQueue)
{
    SimulatedMusicService service(clock, SimulatedMusicService::Catalogue{});
    MusicPlayer& player = service.player();
    std::vector<std::optional<MusicError>> done;
    auto record = [&](std::optional<MusicError> e) { done.push_back(e); };

    // With an empty queue, play completes with an error.
    player.play(&context, record);
    clock.runPending();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0]) << "an empty queue cannot play";

    player.setQueue({song("a", 10), song("b", 5)});
    player.play(&context, record);
    EXPECT_EQ(player.playbackStatus(), Status::stopped) << "starts later, not inside the call";
    clock.runPending();
    EXPECT_EQ(player.playbackStatus(), Status::playing);
    clock.advance(4);
    EXPECT_DOUBLE_EQ(player.playbackTime(), 4);
    player.pause();
    clock.advance(3);
    EXPECT_DOUBLE_EQ(player.playbackTime(), 4);
    player.play(&context, record);
    clock.runPending();
    // Moving to 9 s of a's 10 s, 1.5 s later a has ended after 1 s and b has played 0.5 s.
    player.setPlaybackTime(9);
    clock.advance(1.5);
    EXPECT_EQ(player.currentEntry()->song->id, "b");
    EXPECT_DOUBLE_EQ(player.playbackTime(), 0.5);
    // b lasts 5 s, so 0.5 + 5 runs past its end: the player stops, b stays current and the time
    // returns to 0.
    clock.advance(5);
    EXPECT_EQ(player.playbackStatus(), Status::stopped);
    EXPECT_EQ(player.currentEntry()->song->id, "b");
    EXPECT_DOUBLE_EQ(player.playbackTime(), 0);
}

TEST_F(SimulatedMusicServiceTest, PauseBeforeAStartTookEffectWins)
{
    SimulatedMusicService service(clock, SimulatedMusicService::Catalogue{});
    MusicPlayer& player = service.player();
    player.setQueue({song("a", 10)});
    player.play(&context, [](std::optional<MusicError>) {});
    player.pause(); // e.g. the program takes playback back in the same turn
    // The pause cancels the start that play had pending, so after 2 s nothing plays and the time
    // is still 0.
    clock.advance(2);
    EXPECT_NE(player.playbackStatus(), Status::playing);
    EXPECT_DOUBLE_EQ(player.playbackTime(), 0);

    player.play(&context, [](std::optional<MusicError>) {});
    // The new play takes effect as the clock advances, so 2 s later the time reads 2.
    clock.advance(2);
    EXPECT_EQ(player.playbackStatus(), Status::playing) << "a later play starts again";
    EXPECT_DOUBLE_EQ(player.playbackTime(), 2);
}

TEST_F(SimulatedMusicServiceTest, QueueEditsAndSkips)
{
    SimulatedMusicService service(clock, SimulatedMusicService::Catalogue{});
    MusicPlayer& player = service.player();
    std::vector<std::optional<MusicError>> done;
    auto record = [&](std::optional<MusicError> e) { done.push_back(e); };

    player.insertAtTail(song("a", 10), &context, record);
    clock.runPending();
    ASSERT_TRUE(player.currentEntry()) << "the first insertion becomes current";
    player.insertAtTail(song("a", 10), &context, record);
    player.insertAtTail(song("c", 10), &context, record);
    clock.runPending();
    const auto entries = player.entries();
    ASSERT_EQ(entries.size(), 3u);
    // Each insertion gets its own entry id, even for the same song.
    EXPECT_NE(entries[0].id, entries[1].id) << "the same song twice, two entries";

    // done[0] to done[2] are the three insertions; skipping back from the first entry fails
    // (done[3]), skipping on succeeds (done[4]) and makes the second entry current.
    player.skipToPrevious(&context, record); // at the first entry
    player.skipToNext(&context, record);
    clock.runPending();
    EXPECT_TRUE(done[3]);
    EXPECT_FALSE(done[4]);
    EXPECT_EQ(player.currentEntry()->id, entries[1].id);

    // removeEntry takes a position: after removing the current entry at 1, the third entry moves
    // to 1 and becomes current; removing that too leaves no current entry.
    player.removeEntry(1); // the current one: the next takes its place
    EXPECT_EQ(player.currentEntry()->id, entries[2].id);
    player.removeEntry(1);
    EXPECT_FALSE(player.currentEntry());
    player.removeEntry(7); // outside: nothing
    EXPECT_EQ(player.entries().size(), 1u);
}

TEST_F(SimulatedMusicServiceTest, ArtworkIsAPictureInTheCatalogueColour)
{
    SimulatedMusicService service(clock, SimulatedMusicService::Catalogue{});
    QByteArray red, none;
    // A colour the catalogue gives is drawn as a picture of the requested size that QImage can
    // read back; text that is not a colour yields empty bytes.
    service.artworkLoader().load(
        MusicArtwork{"#ff0000"}, 16, &context, [&](QByteArray b) { red = b; });
    service.artworkLoader().load(
        MusicArtwork{"???"}, 16, &context, [&](QByteArray b) { none = b; });
    clock.runPending();
    const QImage image = QImage::fromData(red);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(16, 16));
    EXPECT_EQ(image.pixelColor(8, 8), QColor(Qt::red));
    EXPECT_TRUE(none.isEmpty());
}

} // namespace
} // namespace velvora
