/*
 * Tests the playlist functions of TrackRepository against the fixture's library database. These
 * cover adding, removing, reordering and replacing entries, listing with counts, renaming,
 * deleting, and reading damaged rows. SetUp stores four tracks titled A to D and one playlist
 * created at 500 s. The entries helper renders a playlist as each title followed by its stored
 * position, so each check compares one string. Database calls go through the fixture's write and
 * read, and later cases in a test build on the state earlier ones left.
 */
#include "core/TrackRecord.h"
#include "platform/db/DatabaseError.h"
#include "support/LibraryDatabaseFixture.h"

#include <gtest/gtest.h>

using namespace velvora;

namespace {

class PlaylistRepositoryTest : public test::LibraryDatabaseFixture {
protected:
    void SetUp() override
    {
        LibraryDatabaseFixture::SetUp();
        for (const char* name : {"A", "B", "C", "D"})
            tracks.append(stored(QString::fromLatin1(name), QString::fromLatin1(name)));
        playlist = makePlaylist("Kurs", 500);
    }

    Playlist makePlaylist(const QString& name, qint64 createdAt)
    {
        // The 999 extra milliseconds check that they are dropped: a playlist made at 900 s reads
        // back as exactly 900 s in ListingCountsRenamesAndDeletes.
        const Playlist p{QUuid::createUuid(), name,
            QDateTime::fromMSecsSinceEpoch(createdAt * 1000 + 999, QTimeZone::utc()), 0};
        write([&](DatabaseConnection& db) { TrackRepository::createPlaylist(db, p); });
        return p;
    }

    // "A0 B1 ..." : each entry's track title and position, in playlist order.
    QString entries(const QUuid& playlistId)
    {
        QStringList parts;
        read([&](DatabaseConnection& db) {
            // Positions appear as stored, so gaps left by removals show up in the string.
            db.forEachRow(QStringLiteral("SELECT t.title, pt.position FROM playlist_tracks pt "
                                         "JOIN tracks t ON t.id = pt.track_id "
                                         "WHERE pt.playlist_id = ? ORDER BY pt.position"),
                {uuidText(playlistId)}, [&](const DatabaseRow& row) {
                    parts.append(row.text(0) + QString::number(row.int64(1)));
                });
        });
        return parts.join(u' ');
    }

    void add(int track)
    {
        write([&](DatabaseConnection& db) {
            TrackRepository::addTrack(db, playlist.id, tracks[track].id);
        });
    }

    QList<Track> tracks;
    Playlist playlist;
};

} // namespace

TEST_F(PlaylistRepositoryTest, AppendRemoveAndReorderKeepTheirPositions)
{
    add(0);
    add(1);
    add(2);
    EXPECT_EQ(entries(playlist.id), QStringLiteral("A0 B1 C2"));
    write([&](DatabaseConnection& db) {
        // Removing B leaves A at 0 and C at 2; the remaining positions are not closed up.
        TrackRepository::removeTrack(db, playlist.id, tracks[1].id);
    });
    // D gets position 3 while only two entries remain, so a new entry goes one past the highest
    // position rather than at the entry count.
    add(3);
    add(0); // already there: nothing changes
    EXPECT_EQ(entries(playlist.id), QStringLiteral("A0 C2 D3"));

    write([&](DatabaseConnection& db) {
        // Each listed track takes its index in the list as its new position.
        TrackRepository::reorderPlaylist(
            db, {tracks[3].id, tracks[2].id, tracks[0].id}, playlist.id);
    });
    EXPECT_EQ(entries(playlist.id), QStringLiteral("D0 C1 A2"));
    QStringList titles;
    for (const Track& t : repository->tracksInPlaylist(playlist.id))
        titles.append(t.title);
    EXPECT_EQ(titles, (QStringList{"D", "C", "A"}));
    // All playlists' ids at once, each in position order; an empty playlist has no entry.
    const Playlist other = makePlaylist("Andere", 600);
    const Playlist empty = makePlaylist("Leer", 700);
    write([&](DatabaseConnection& db) {
        TrackRepository::addTrack(db, other.id, tracks[1].id);
        TrackRepository::addTrack(db, other.id, tracks[0].id);
    });
    // Gives a map from each playlist id to its track ids in position order.
    const auto ids
        = read([](DatabaseConnection& db) { return TrackRepository::playlistTrackIDs(db); });
    EXPECT_EQ(ids.size(), 2);
    EXPECT_EQ(ids.value(playlist.id), (QList<QUuid>{tracks[3].id, tracks[2].id, tracks[0].id}));
    EXPECT_EQ(ids.value(other.id), (QList<QUuid>{tracks[1].id, tracks[0].id}));
    EXPECT_FALSE(ids.contains(empty.id));

    // An id without an entry changes nothing but still takes its index; unlisted entries keep
    // their positions; an id listed twice ends with the later index.
    write([&](DatabaseConnection& db) {
        // Trace: A gets 0, the unknown id uses up index 1, A is then overwritten with 2, and D
        // gets 3. C is unlisted and keeps position 1 from the previous reorder, giving C1 A2 D3.
        TrackRepository::reorderPlaylist(
            db, {tracks[0].id, QUuid::createUuid(), tracks[0].id, tracks[3].id}, playlist.id);
    });
    EXPECT_EQ(entries(playlist.id), QStringLiteral("C1 A2 D3"));
}

TEST_F(PlaylistRepositoryTest, ReplaceKeepsThePositionAndRefusesNonsensePairs)
{
    add(0);
    add(1);
    add(2);
    struct Case {
        const char* what;
        int replacement;
        int replaced;
        QString after;
    };
    // The cases run in order on the same playlist, each starting from the previous result.
    // Replacing A with C, which is already present, moves C into A's position 0 and drops C's old
    // entry. Then D takes B's position 1.
    const Case cases[] = {
        {"same track", 0, 0, "A0 B1 C2"},
        {"replaced not in the playlist", 0, 3, "A0 B1 C2"},
        {"replacement already in the playlist", 2, 0, "C0 B1"},
        {"replacement new to the playlist", 3, 1, "C0 D1"},
    };
    for (const Case& c : cases) {
        write([&](DatabaseConnection& db) {
            TrackRepository::replaceTrack(
                db, playlist.id, tracks[c.replacement].id, tracks[c.replaced].id);
        });
        EXPECT_EQ(entries(playlist.id), c.after) << c.what;
    }
}

TEST_F(PlaylistRepositoryTest, ListingCountsRenamesAndDeletes)
{
    add(0);
    add(1);
    const Playlist newer = makePlaylist("Kurs", 900); // names need not be unique
    const Playlist empty = makePlaylist("Leer", 700);
    write([&](DatabaseConnection& db) {
        TrackRepository::addTrack(db, newer.id, tracks[0].id);
        TrackRepository::renamePlaylist(db, QStringLiteral("Gala"), newer.id);
    });

    // Listed newest first: 900, then 700, then 500 from SetUp. Each count covers only that
    // playlist's own entries, so the empty one has 0.
    const auto listed
        = read([](DatabaseConnection& db) { return TrackRepository::allPlaylists(db); });
    ASSERT_EQ(listed.size(), 3);
    EXPECT_EQ(listed[0].id, newer.id);
    EXPECT_EQ(listed[0].name, QStringLiteral("Gala"));
    EXPECT_EQ(listed[0].trackCount, 1);
    EXPECT_EQ(listed[0].createdAt, QDateTime::fromSecsSinceEpoch(900, QTimeZone::utc()));
    EXPECT_EQ(listed[1].id, empty.id);
    EXPECT_EQ(listed[1].trackCount, 0);
    EXPECT_EQ(listed[2].id, playlist.id);
    EXPECT_EQ(listed[2].trackCount, 2);

    // Creating a playlist whose id already exists throws DatabaseError, and so does adding an
    // unknown track id.
    EXPECT_THROW(write([&](DatabaseConnection& db) { TrackRepository::createPlaylist(db, empty); }),
        DatabaseError);
    EXPECT_THROW(write([&](DatabaseConnection& db) {
        TrackRepository::addTrack(db, playlist.id, QUuid::createUuid());
    }),
        DatabaseError);

    // Deleting a playlist removes its entries but none of the four tracks.
    write([&](DatabaseConnection& db) { TrackRepository::deletePlaylist(db, playlist.id); });
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM playlist_tracks WHERE playlist_id = ?",
                  {uuidText(playlist.id)})
                  .toInt(),
        0);
    EXPECT_EQ(repository->allTracks().size(), 4);
}

TEST_F(PlaylistRepositoryTest, DamagedPlaylistRowsAreSkippedOrGetRandomIds)
{
    // 'kaputt' is not a UUID, so that row is listed with a random non-null id. The row whose
    // created_at is text is left out. The list therefore holds SetUp's playlist at 500 and X at
    // 10, with X second.
    exec("INSERT INTO playlists (id, name, created_at) VALUES ('kaputt', 'X', 10)");
    exec("INSERT INTO playlists (id, name, created_at) VALUES "
         "('EEEEEEEE-0000-0000-0000-00000000000E', 'Y', 'gestern')");
    const auto listed
        = read([](DatabaseConnection& db) { return TrackRepository::allPlaylists(db); });
    ASSERT_EQ(listed.size(), 2); // the row with a text date is skipped
    EXPECT_EQ(listed[1].name, QStringLiteral("X"));
    EXPECT_FALSE(listed[1].id.isNull());
}
