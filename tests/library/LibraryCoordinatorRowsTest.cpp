/*
 * Tests the rows that LibraryCoordinator hands to the screen: the order and status of stored
 * tracks at start, the merge of Apple Music songs into all tracks, the sections chosen by flags
 * and stems with their counts, playlist and smart playlist rows, and search. Stored tracks come
 * from the fixture's stored helper or the repository before model() builds the coordinator.
 * Memory-only tracks come in afterwards through mergeLibraryTracks, and Apple Music songs through
 * setAppleMusicTracks. expectRowsWithoutCopies checks that filteredRows points into the model's
 * own lists and matches filteredTracks element by element.
 */
#include "library/LibraryCoordinatorFixture.h"

#include <QSignalSpy>
#include <array>
#include <functional>

using namespace velvora;
using namespace velvora::test;
using Kind = LibraryCoordinator::Selection::Kind;
using Selection = LibraryCoordinator::Selection;

namespace {

class LibraryCoordinatorRowsTest : public LibraryCoordinatorFixture {
protected:
    // One track for each flag: "Stems" and "Plain" stored, the first with stems, "Drm" and
    // "Cloud" read from the system music library. Hands back "Plain".
    Track libraryWithEachFlag()
    {
        // The third argument orders stored tracks, higher first, so "Stems" (400) is listed before
        // "Plain" (300).
        const Track withStems = stored(QStringLiteral("Stems"), QStringLiteral("h1"), 400);
        giveStems(withStems.id);
        const Track plain = stored(QStringLiteral("Plain"), QStringLiteral("h2"), 300);
        Track drm = memoryTrack(QStringLiteral("Drm"));
        drm.drmProtected = true;
        Track cloud = memoryTrack(QStringLiteral("Cloud"));
        cloud.isCloud = true;
        // Calling model() builds the coordinator over the two stored tracks before the memory-only
        // ones are merged behind them.
        model().mergeLibraryTracks({drm, cloud});
        return plain;
    }
};

// The rows the screen reads point at the model's own tracks (no copies) and are the rows that
// filteredTracks copies.
void expectRowsWithoutCopies(const LibraryCoordinator& m, const QList<Track>& copied)
{
    // Pointers into the model's lists, in the order the screen shows them.
    const QList<const Track*> rows = m.filteredRows();
    ASSERT_EQ(rows.size(), copied.size());
    const TrackList::Positions local = m.tracks().positions();
    const TrackList::Positions apple = m.appleMusicTracks().positions();
    for (qsizetype i = 0; i < rows.size(); ++i) {
        // Positions::of gives a non-negative index only for a pointer to an element of that list,
        // so each row must be one of the model's own local or Apple Music tracks.
        EXPECT_TRUE(local.of(rows.at(i)) >= 0 || apple.of(rows.at(i)) >= 0);
        EXPECT_EQ(*rows.at(i), copied.at(i));
    }
}

TEST_F(LibraryCoordinatorRowsTest, StartsIdleWithStoredPlayableTracksNewestFirst)
{
    stored(QStringLiteral("Old"), QStringLiteral("h1"), 100);
    stored(QStringLiteral("New"), QStringLiteral("h2"), 300);
    stored(QStringLiteral("Middle"), QStringLiteral("h3"), 200);

    LibraryCoordinator& m = model();
    // Building the model reads the stored tracks but starts no load from the backend.
    EXPECT_EQ(m.state(), LibraryCoordinator::State::idle());
    EXPECT_EQ(m.selection(), Selection::of(Kind::allTracks));
    // Ordered by the third argument: 300, 200, 100.
    EXPECT_EQ(titles(m.tracks()),
        (QStringList{QStringLiteral("New"), QStringLiteral("Middle"), QStringLiteral("Old")}));
    EXPECT_EQ(titles(m.filteredTracks()), titles(m.tracks()));

    // The protection flag is never stored; a protected song exists in memory only, as read
    // from the system music library, and is listed but not among the rows.
    Track drm = memoryTrack(QStringLiteral("Locked"));
    drm.drmProtected = true;
    // Merged at the end of the list, behind the stored tracks.
    m.mergeLibraryTracks({drm});
    EXPECT_EQ(titles(m.tracks()).last(), QStringLiteral("Locked"));
    EXPECT_EQ(titles(m.filteredTracks()),
        (QStringList{QStringLiteral("New"), QStringLiteral("Middle"), QStringLiteral("Old")}));
}

TEST_F(LibraryCoordinatorRowsTest, TracksLeftProcessingByAnEarlierRunStartAsFailed)
{
    const Track cut = stored(QStringLiteral("Cut off"), QStringLiteral("h1"), 200);
    const Track done = stored(QStringLiteral("Done"), QStringLiteral("h2"), 100);
    write([&](DatabaseConnection& db) {
        // As if an earlier run stopped in the middle of processing "Cut off" after finishing
        // "Done".
        TrackRepository::updateStatus(db, Track::ProcessingStatus::processing, {}, cut.id);
        TrackRepository::updateStatus(db, Track::ProcessingStatus::ready, {}, done.id);
    });

    LibraryCoordinator& m = model();
    const Track shown = m.tracks().at(0);
    // "Cut off" (200) is first; the model marks it failed with the interruption message when it is
    // built, in memory and in the database alike.
    EXPECT_EQ(shown.status, Track::ProcessingStatus::failed);
    EXPECT_EQ(shown.errorMessage, LibraryCoordinator::processingInterruptedMessage);
    EXPECT_EQ(repository->track(cut.id)->status, Track::ProcessingStatus::failed);
    EXPECT_EQ(m.tracks().at(1).status, Track::ProcessingStatus::ready);
    // A finished track is left as it was, with no error message.
    EXPECT_EQ(m.tracks().at(1).errorMessage, std::nullopt);
}

TEST_F(LibraryCoordinatorRowsTest, AllTracksMergeAppleMusicByPlainLowerCaseKey)
{
    LibraryCoordinator& m = model();
    Track local = memoryTrack(QStringLiteral("Café Noir"), QStringLiteral("Ana Ruiz"));
    Track drm = memoryTrack(QStringLiteral("Locked"), QStringLiteral("X"));
    drm.drmProtected = true;
    Track cloud = memoryTrack(QStringLiteral("Cloudy"), QStringLiteral("Y"));
    cloud.isCloud = true;
    Track addedApple
        = appleTrack(QStringLiteral("Added"), QStringLiteral("Z"), QStringLiteral("1"));
    Track noArtist = memoryTrack(QStringLiteral("Solo"));
    m.mergeLibraryTracks({local, drm, cloud, addedApple, noArtist});

    struct Case {
        QString title;
        std::optional<QString> artist;
        bool listed;
    };
    // The key is title and artist in lower case and nothing more. "CAFÉ NOIR" by "ana ruiz" meets
    // the local song and is hidden; no accent or a doubled blank make another key and are listed.
    // DRM and iCloud copies hide no namesake. "Added" is in the library already. An empty artist
    // on "solo" meets the missing artist of "Solo".
    const Case cases[] = {
        {QStringLiteral("CAFÉ NOIR"), QStringLiteral("ana ruiz"), false}, // case only
        {QStringLiteral("Cafe Noir"), QStringLiteral("Ana Ruiz"), true}, // accent
        {QStringLiteral("Café  Noir"), QStringLiteral("Ana Ruiz"), true}, // extra blank
        {QStringLiteral("Locked"), QStringLiteral("X"), true}, // DRM copy hides nothing
        {QStringLiteral("Cloudy"), QStringLiteral("Y"), true}, // iCloud copy hides nothing
        {QStringLiteral("Added"), QStringLiteral("Z"), false}, // in the library already
        {QStringLiteral("solo"), QString(), false}, // empty and missing artist alike
    };
    QList<Track> apple;
    for (const Case& c : cases)
        apple.append(appleTrack(c.title, c.artist, c.title));
    m.setAppleMusicTracks(apple);

    const QList<Track> rows = m.allTracksMerged();
    EXPECT_EQ(m.allTracksMergedCount(), rows.size());
    expectRowsWithoutCopies(m, rows);
    // The usable local tracks come first in merge order; the DRM and iCloud copies are not rows of
    // all tracks.
    EXPECT_EQ(titles(rows).mid(0, 3),
        (QStringList{
            QStringLiteral("Café Noir"), QStringLiteral("Added"), QStringLiteral("Solo")}));
    for (const Case& c : cases) {
        const bool listed = std::any_of(
            rows.cbegin(), rows.cend(), [&](const Track& t) { return t.appleMusicID == c.title; });
        EXPECT_EQ(listed, c.listed) << c.title.toStdString();
    }
}

TEST_F(LibraryCoordinatorRowsTest, SectionsFollowFlagsAndStems)
{
    libraryWithEachFlag();
    LibraryCoordinator& m = model();

    // All tracks leaves DRM and iCloud songs out; processable lists every track without stems and
    // without DRM, iCloud included; processed lists those with stems; no Apple Music songs were
    // set.
    const struct {
        Kind kind;
        QStringList rows;
    } cases[] = {
        {Kind::allTracks, {QStringLiteral("Stems"), QStringLiteral("Plain")}},
        {Kind::processable, {QStringLiteral("Plain"), QStringLiteral("Cloud")}},
        {Kind::processed, {QStringLiteral("Stems")}},
        {Kind::drm, {QStringLiteral("Drm")}},
        {Kind::cloud, {QStringLiteral("Cloud")}},
        {Kind::appleMusic, {}},
    };
    for (const auto& c : cases) {
        m.setSelection(Selection::of(c.kind));
        // The kind is printed as a number only to name the failing case.
        EXPECT_EQ(titles(m.filteredTracks()), c.rows) << int(c.kind);
        expectRowsWithoutCopies(m, m.filteredTracks());
    }
}

TEST_F(LibraryCoordinatorRowsTest, SectionCountsLeaveICloudOutOfProcessableAndFollowTheStems)
{
    const Track plain = libraryWithEachFlag();
    LibraryCoordinator& m = model();
    // processable, processed, DRM, cloud
    const auto counts = [&m] {
        const LibraryCoordinator::SectionCounts c = m.sectionCounts();
        return std::array<qsizetype, 4>{c.processable, c.processed, c.drm, c.cloud};
    };

    // The section lists "Plain" and "Cloud"; only "Plain" could be processed now.
    EXPECT_EQ(counts(), (std::array<qsizetype, 4>{1, 1, 1, 1}));

    QSignalSpy announced(&m, &LibraryCoordinator::sectionCountsChanged);
    giveStems(plain.id);
    // The stems were written straight to the database; the model sees them only after this reload,
    // which announces new counts once.
    m.reloadStemTrackIDs();
    EXPECT_EQ(announced.count(), 1);
    // "Plain" moves from processable to processed: 0 and 2.
    EXPECT_EQ(counts(), (std::array<qsizetype, 4>{0, 2, 1, 1}));
}

// The numbers counted on a worker are those of the rows: every flag, Apple Music songs with and
// without a local namesake, smart playlists with and without a limit.
TEST_F(LibraryCoordinatorRowsTest, CountsMadeOnAWorkerAreThoseOfTheRows)
{
    (void)libraryWithEachFlag();
    SmartRules stems;
    stems.onlyWithStems = true;
    SmartRules first;
    first.limit = 2;
    LibraryCoordinator& m = model();
    m.createSmartPlaylist(QStringLiteral("Stems"), stems);
    m.createSmartPlaylist(QStringLiteral("Zwei"), first);
    // "plain" with no artist shares the key of the stored "Plain" and adds no row; only "Neu"
    // does.
    m.setAppleMusicTracks({appleTrack(QStringLiteral("plain"), std::nullopt, QStringLiteral("1")),
        appleTrack(QStringLiteral("Neu"), QStringLiteral("X"), QStringLiteral("2"))});

    // result() blocks until the worker has counted.
    const LibraryCoordinator::RowCounts counts = m.rowCountsOffMainThread().result();
    EXPECT_EQ(counts.allTracks, m.allTracksMergedCount());
    EXPECT_EQ(counts.allTracks, 3); // "Stems", "Plain", and "Neu" from Apple Music
    EXPECT_EQ(counts.sections, m.sectionCounts());
    ASSERT_EQ(counts.smartPlaylists.size(), 2);
    for (const SmartPlaylist& playlist : m.smartPlaylists()) {
        EXPECT_EQ(counts.smartPlaylists.value(playlist.id), m.smartPlaylistTrackCount(playlist.id))
            << playlist.name.toStdString();
        // The stems rule matches "Stems" alone; the playlist with a limit of 2 is cut to 2 rows.
        EXPECT_EQ(counts.smartPlaylists.value(playlist.id), playlist.rules.limit ? 2 : 1)
            << playlist.name.toStdString();
    }
}

TEST_F(LibraryCoordinatorRowsTest, PlaylistRowsKeepStoredOrderAndSkipUnknownIDs)
{
    const Track a = stored(QStringLiteral("A"), QStringLiteral("h1"));
    const Track b = stored(QStringLiteral("B"), QStringLiteral("h2"));
    LibraryCoordinator& m = model();
    // Stored after the model read its tracks, so the model does not hold it.
    const Track gone = stored(QStringLiteral("Gone"), QStringLiteral("h3"));
    const QUuid playlist = storedPlaylist(QStringLiteral("P"), {b.id, gone.id, a.id});
    // Reads the new playlist, but not the new track, into the model.
    m.reloadPlaylists();
    m.setSelection(Selection::playlist(playlist));
    // The unknown id of "Gone" is skipped, and B and A keep their stored order.
    EXPECT_EQ(titles(m.filteredTracks()), (QStringList{QStringLiteral("B"), QStringLiteral("A")}));
    m.setSelection(Selection::playlist(QUuid::createUuid()));
    // A playlist id the model does not know gives no rows.
    EXPECT_TRUE(m.filteredTracks().isEmpty());
}

TEST_F(LibraryCoordinatorRowsTest, SmartPlaylistRowsApplyRulesAndLimit)
{
    // Three fast tracks with the values 100, 99 and 98, so they are listed as Fast 0, Fast 1, Fast
    // 2; "Slow" falls below bpmMin.
    for (int i = 0; i < 3; ++i) {
        Track t
            = makeTrack(QStringLiteral("Fast %1").arg(i), QStringLiteral("f%1").arg(i), 100 - i);
        t.bpm = 180;
        repository->save(t);
    }
    Track slow = makeTrack(QStringLiteral("Slow"), QStringLiteral("s"), 50);
    slow.bpm = 60;
    repository->save(slow);

    const struct {
        std::optional<std::int64_t> limit;
        int rows;
    } cases[] = {{std::nullopt, 3}, {0, 0}, {2, 2}, {10, 3}};
    for (const auto& c : cases) {
        SmartRules rules;
        rules.bpmMin = 150;
        rules.limit = c.limit;
        // Stored before the model exists, so the model reads all four when it is built; the checks
        // by index rely on it listing them in this order.
        repository->createSmartPlaylist(QStringLiteral("Schnell"), rules);
    }
    LibraryCoordinator& m = model();
    ASSERT_EQ(m.smartPlaylists().size(), 4);
    for (qsizetype i = 0; i < 4; ++i) {
        EXPECT_EQ(m.smartPlaylistTracks(m.smartPlaylists().at(i).id).size(), cases[i].rows);
        EXPECT_EQ(m.smartPlaylistTrackCount(m.smartPlaylists().at(i).id), cases[i].rows);
    }
    EXPECT_EQ(titles(m.smartPlaylistTracks(m.smartPlaylists().at(2).id)),
        (QStringList{QStringLiteral("Fast 0"), QStringLiteral("Fast 1")}));
    m.setSelection(Selection::smartPlaylist(QUuid::createUuid()));
    EXPECT_TRUE(m.filteredTracks().isEmpty());
}

TEST_F(LibraryCoordinatorRowsTest, SearchCoversTheTrackTexts)
{
    Track t = makeTrack(QStringLiteral("Quiet Night"), QStringLiteral("h1"));
    t.artist = QStringLiteral("Luna");
    t.album = QStringLiteral("Moonlight Album");
    t.comment = QStringLiteral("für Anfänger");
    t.tags = {QStringLiteral("Warmup"), QStringLiteral("Kurs B")};
    t.danceStyle = DanceStyle::tango;
    t.instrumental = true;
    t.mood = Mood::ruhig;
    repository->save(t);
    stored(QStringLiteral("Other"), QStringLiteral("h2"));
    LibraryCoordinator& m = model();
    // The summary is made from the track's character; its first word is searched below.
    const QString summary = m.tracks().first().characterSummary().value_or(QString());
    ASSERT_FALSE(summary.isEmpty());

    const struct {
        QString search;
        int rows;
    } cases[] = {
        {QStringLiteral("   "), 2},
        {QStringLiteral("  MOONLIGHT \n"), 1},
        {QStringLiteral("warmup"), 1},
        {QStringLiteral("warmup, kurs b"), 1},
        {QStringLiteral("tango"), 1},
        {summary.section(u' ', 0, 0), 1},
        {QStringLiteral("ANFÄNGER"), 1},
        {QStringLiteral("luna"), 1},
        {QStringLiteral("nothing like this"), 0},
    };
    for (const auto& c : cases) {
        m.setSearchText(c.search);
        EXPECT_EQ(m.filteredTracks().size(), c.rows) << c.search.toStdString();
    }
    // The index follows an edit of the track.
    m.setSearchText(QStringLiteral("neuer kommentar"));
    // The search text is already set; the edited comment must enter the index at once.
    m.setComment(m.tracks().first().id, QStringLiteral("Neuer Kommentar"));
    EXPECT_EQ(m.filteredTracks().size(), 1);
}

TEST_F(LibraryCoordinatorRowsTest, TheFirstSearchSeesChangesMadeBeforeIt)
{
    // The search texts are made ahead from the tracks as loaded; a change before the first search
    // must reach it all the same.
    const struct {
        const char* change;
        std::function<void(LibraryCoordinator&)> apply;
        QString search;
        QStringList found;
    } cases[] = {
        {"comment",
            [](LibraryCoordinator& m) {
                m.setComment(m.tracks().first().id, QStringLiteral("Frisch"));
            },
            QStringLiteral("frisch"), {QStringLiteral("Beta")}},
        {"added",
            [](LibraryCoordinator& m) {
                m.addImportedTrack(makeTrack(QStringLiteral("Gamma"), QStringLiteral("h3")));
            },
            QStringLiteral("gamma"), {QStringLiteral("Gamma")}},
        {"removed", [](LibraryCoordinator& m) { m.deleteTrack(m.tracks().first().id); },
            QStringLiteral("beta"), {}},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh model built over the same two stored tracks.
        coordinator.reset();
        exec("DELETE FROM tracks");
        stored(QStringLiteral("Alpha"), QStringLiteral("h1"), 100);
        // "Beta" (200) is listed before "Alpha" (100), so tracks().first() below is always "Beta".
        stored(QStringLiteral("Beta"), QStringLiteral("h2"), 200);
        LibraryCoordinator& m = model();
        c.apply(m);
        m.setSearchText(c.search);
        EXPECT_EQ(titles(m.filteredTracks()), c.found) << c.change;
    }
}

} // namespace
