/*
 * Tests how the coordinator finds duplicate tracks and removes the ones marked in its report. Each
 * test stores tracks and playlists, lets found() run the search and take the published report, and
 * sets the remove flags of its entries. It then hands the report to applyDuplicateRemoval and
 * compares the model, the repository and the playlist rows. The cases cover an empty report,
 * places moving to the kept track, places the database refuses to move, fully marked groups, and a
 * keeper that must be stored first.
 */
#include "library/LibraryCoordinatorFixture.h"

using namespace velvora;
using namespace velvora::test;

namespace {

class LibraryCoordinatorDuplicatesTest : public LibraryCoordinatorFixture {
protected:
    // Saves a track with the shared artist "Band" and the given play count, and returns it as the
    // repository stored it, so its ID matches the database.
    Track storedBy(const QString& title, const QString& hash, qint64 createdAt, int plays = 0)
    {
        Track t = makeTrack(title, hash, createdAt);
        t.artist = QStringLiteral("Band");
        t.playCount = plays;
        return repository->save(t);
    }

    // Runs the search and fails the test if no report is pending, but still returns an empty
    // report so the caller can go on.
    DuplicateReport found()
    {
        model().findDuplicates();
        EXPECT_TRUE(model().pendingDuplicates());
        return model().pendingDuplicates().value_or(DuplicateReport{});
    }
};

TEST_F(LibraryCoordinatorDuplicatesTest, ReportsArePublishedEvenWhenEmpty)
{
    storedBy(QStringLiteral("One"), QStringLiteral("h1"), 100);
    LibraryCoordinator& m = model();
    // A cloud track with the stored track's title and artist yields no group, yet the report is
    // still published with an ID.
    Track cloudTwin = memoryTrack(QStringLiteral("One"), QStringLiteral("Band"));
    cloudTwin.isCloud = true;
    m.mergeLibraryTracks({cloudTwin});
    const DuplicateReport report = found();
    EXPECT_TRUE(report.groups.isEmpty());
    EXPECT_FALSE(report.id.isNull());
}

TEST_F(LibraryCoordinatorDuplicatesTest, RemovalGivesPlaylistPlacesToTheKeeper)
{
    // Newest first in the model: keeper (most plays) first, then the copies.
    const Track keeper = storedBy(QStringLiteral("Song"), QStringLiteral("k"), 300, 7);
    // Titles that differ only in case and a trailing space land in one group with the keeper;
    // "Other" stays out of it.
    const Track copy1 = storedBy(QStringLiteral("song"), QStringLiteral("c1"), 200, 1);
    const Track copy2 = storedBy(QStringLiteral("SONG "), QStringLiteral("c2"), 100, 0);
    const Track other = storedBy(QStringLiteral("Other"), QStringLiteral("o"), 50);
    giveStems(copy1.id);
    const QUuid both = storedPlaylist(QStringLiteral("Both"), {keeper.id, other.id, copy1.id});
    const QUuid copies = storedPlaylist(QStringLiteral("Copies"), {copy1.id, other.id, copy2.id});
    LibraryCoordinator& m = model();

    DuplicateReport report = found();
    ASSERT_EQ(report.groups.size(), 1);
    // Stems weigh more than plays: copy1 leads the group; the user keeps the first copy instead.
    ASSERT_EQ(report.groups.first().entries.first().track.id, copy1.id);
    // Every entry but keeper is marked, so copy1 goes even though it leads the group.
    for (DuplicateEntry& entry : report.groups.first().entries)
        entry.remove = entry.track.id != keeper.id;
    waitFor(m.applyDuplicateRemoval(report));

    EXPECT_FALSE(m.pendingDuplicates());
    // Each removed copy's place goes to the keeper, which is left once, at its last place. "Both"
    // [keeper, other, copy1] becomes [other, keeper], and "Copies" [copy1, other, copy2] becomes
    // [other, keeper].
    EXPECT_EQ(titles(m.tracks()), (QStringList{QStringLiteral("Song"), QStringLiteral("Other")}));
    EXPECT_EQ(playlistRows(both), (QList<QUuid>{other.id, keeper.id}));
    EXPECT_EQ(playlistRows(copies), (QList<QUuid>{other.id, keeper.id}));
    EXPECT_EQ(m.playlistTrackIDs().value(both), (QList<QUuid>{other.id, keeper.id}));
    EXPECT_FALSE(repository->track(copy1.id));
    EXPECT_FALSE(m.stemTrackIDs().contains(copy1.id));
}

TEST_F(LibraryCoordinatorDuplicatesTest, ACopyWhosePlacesCannotMoveIsKept)
{
    const Track keeper = storedBy(QStringLiteral("Song"), QStringLiteral("k"), 300, 7);
    const Track copy = storedBy(QStringLiteral("song"), QStringLiteral("c"), 200);
    const QUuid moving = storedPlaylist(QStringLiteral("Moving"), {copy.id});
    const QUuid stuck = storedPlaylist(QStringLiteral("Stuck"), {copy.id});
    // The trigger aborts every update of rows in "Stuck", so the copy's place there cannot pass to
    // the keeper.
    exec(QStringLiteral("CREATE TRIGGER refuse BEFORE UPDATE ON playlist_tracks "
                        "WHEN NEW.playlist_id = '%1' BEGIN SELECT RAISE(ABORT, 'refused'); END")
             .arg(uuidText(stuck)));
    LibraryCoordinator& m = model();

    waitFor(m.applyDuplicateRemoval(found()));

    // "Moving" is updated, but because "Stuck" still holds the copy, the copy stays in the
    // repository and on screen.
    EXPECT_EQ(playlistRows(moving), QList<QUuid>{keeper.id});
    EXPECT_EQ(playlistRows(stuck), QList<QUuid>{copy.id});
    EXPECT_TRUE(repository->track(copy.id));
    EXPECT_EQ(titles(m.tracks()), (QStringList{QStringLiteral("Song"), QStringLiteral("song")}));
}

TEST_F(LibraryCoordinatorDuplicatesTest, GroupsWithEveryEntryMarkedStayAndUnmarkedLaterEntriesKeep)
{
    const Track a1 = storedBy(QStringLiteral("A"), QStringLiteral("a1"), 400);
    const Track a2 = storedBy(QStringLiteral("A"), QStringLiteral("a2"), 300);
    const Track b1 = storedBy(QStringLiteral("B"), QStringLiteral("b1"), 200);
    const Track b2 = storedBy(QStringLiteral("B"), QStringLiteral("b2"), 100);
    LibraryCoordinator& m = model();
    DuplicateReport report = found();
    ASSERT_EQ(report.groups.size(), 2);
    // A group with every entry marked is left whole; in B only b1 goes, and b2 remains as the
    // third track.
    for (DuplicateEntry& entry : report.groups[0].entries) // A: every entry marked
        entry.remove = true;
    report.groups[1].entries[0].remove = true; // B: only the first marked
    report.groups[1].entries[1].remove = false;
    waitFor(m.applyDuplicateRemoval(report));

    EXPECT_EQ(titles(m.tracks()),
        (QStringList{QStringLiteral("A"), QStringLiteral("A"), QStringLiteral("B")}));
    EXPECT_EQ(m.tracks().at(2).id, b2.id);
    EXPECT_TRUE(repository->track(a1.id) && repository->track(a2.id));
    EXPECT_FALSE(repository->track(b1.id));
}

TEST_F(LibraryCoordinatorDuplicatesTest, AnUnstoredKeeperIsStoredBeforeItTakesThePlaces)
{
    // A stored Apple Music entry, outranked by a local file without plays.
    Track apple
        = appleTrack(QStringLiteral("Walzer"), QStringLiteral("Band"), QStringLiteral("42"));
    apple.fileHash = QStringLiteral("am:42");
    const Track storedCopy = repository->save(apple);
    const QUuid list = storedPlaylist(QStringLiteral("P"), {storedCopy.id});
    LibraryCoordinator& m = model();
    // Read from the system music library, never stored.
    Track readCopy = memoryTrack(QStringLiteral("Walzer"), QStringLiteral("Band"));
    readCopy.sourcePath = Location::fromLocalFile(QStringLiteral("/itunes/Walzer.mp3"));
    m.mergeLibraryTracks({readCopy});

    // First the store fails: the whole group stays as it was.
    service.materializer = [](const Track&) { return std::nullopt; };
    DuplicateReport report = found();
    ASSERT_EQ(report.groups.size(), 1);
    waitFor(m.applyDuplicateRemoval(report));
    EXPECT_EQ(m.tracks().size(), 2);
    EXPECT_EQ(playlistRows(list), QList<QUuid>{storedCopy.id});

    // Now the store writes into the repository: the read copy is saved under its own ID and takes
    // the place, and the Apple Music entry goes.
    service.materializer = storingInto(*repository);
    report = found();
    ASSERT_EQ(report.groups.first().entries.first().track.id, readCopy.id);
    waitFor(m.applyDuplicateRemoval(report));
    EXPECT_EQ(m.tracks().size(), 1);
    EXPECT_EQ(m.tracks().first().id, readCopy.id);
    EXPECT_TRUE(repository->track(readCopy.id));
    EXPECT_EQ(playlistRows(list), QList<QUuid>{readCopy.id});
}

} // namespace
