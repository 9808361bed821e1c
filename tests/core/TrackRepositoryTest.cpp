/*
 * Exercises the track repository against a database the fixture prepares: saves that deduplicate
 * by hash, listing order and damaged rows, play counts, trimming of comments and tags, dance-style
 * BPM folding, the static column updates, deletion that cascades to playlists and stems, and saves
 * racing reads. Tests build tracks with makeTrack or stored, write them through the repository or
 * through static TrackRepository functions run on a DatabaseConnection inside write, and read them
 * back either as Track values or as raw columns. Raw column reads show what the stored form looks
 * like where a Track would hide it, such as NULL, whole seconds or joined tags.
 */
#include "core/DebugLog.h"
#include "core/TrackRecord.h"
#include "platform/db/DatabaseError.h"
#include "support/LibraryDatabaseFixture.h"

#include <QCoreApplication>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace velvora;

namespace {

// Adds a raw column read to the fixture for checks that concern the stored form itself.
class TrackRepositoryTest : public test::LibraryDatabaseFixture {
protected:
    // The column name is spliced into the SQL text with arg, so only literal column names from the
    // tests belong here; the id goes in as a bound parameter in uuidText form.
    QVariant column(const QString& name, const QUuid& id)
    {
        // NULL as an invalid QVariant, so that tables of expected values can say QVariant().
        const QVariant value = scalar(
            QStringLiteral("SELECT %1 FROM tracks WHERE id = ?").arg(name), {uuidText(id)});
        return value.isNull() ? QVariant() : value;
    }
};

} // namespace

// Covers the three outcomes of save: a plain insert, handing back the stored track when a
// non-empty hash is already known, and an update by id when the hash is empty.
TEST_F(TrackRepositoryTest, SaveInsertsUpdatesOrReturnsTheStoredTrack)
{
    // Insert: the given track comes back and is stored as given.
    Track first = makeTrack("Erster", "hash-1");
    first.comment = QStringLiteral("c");
    first.playCount = 3;
    // save returns the track that ends up stored, so equality with first shows the insert changed
    // nothing, and the read by id shows the same.
    EXPECT_EQ(repository->save(first), first);
    EXPECT_EQ(repository->track(first.id), first);

    // A known hash under another id: the stored track comes back, nothing is written.
    Track twin = makeTrack("Zwilling", "hash-1");
    // The twin's own id never reaches the table and the row count stays at one.
    EXPECT_EQ(repository->save(twin), first);
    EXPECT_EQ(repository->track(twin.id), std::nullopt);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tracks").toInt(), 1);
    // The hash is compared exactly.
    EXPECT_EQ(repository->track(QStringLiteral("HASH-1")), std::nullopt);

    // Empty hash: no lookup, update by id replaces every column.
    Track loose = makeTrack("Lose", "");
    // This first save inserts loose, so the second save below meets an existing id.
    repository->save(loose);
    loose.title = QStringLiteral("Umbenannt");
    loose.playCount = 9;
    loose.tags = {QStringLiteral("neu")};
    // A structured key and a tag list change along with plain fields, so the update must rewrite
    // those columns too.
    loose.key = MusicalKey{QStringLiteral("C"), MusicalKey::Mode::major, std::nullopt};
    EXPECT_EQ(repository->save(loose), loose);
    EXPECT_EQ(repository->track(loose.id), loose);

    // A second track with an empty hash and a new id is refused by UNIQUE(file_hash).
    try {
        // With the hash empty no lookup happens, so this goes straight to an insert that collides
        // with loose's empty hash.
        repository->save(makeTrack("Noch eine", ""));
        // Reached only when save does not throw.
        ADD_FAILURE() << "second empty hash saved";
    } catch (const DatabaseError& error) {
        // The kind separates a constraint failure from other database errors.
        EXPECT_EQ(error.kind(), DatabaseError::Kind::constraint);
    }
    // Still first and loose only; the refused insert left no row.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tracks").toInt(), 2);
}

TEST_F(TrackRepositoryTest, ReadsListTracksNewestFirstAndSkipDamagedRows)
{
    EXPECT_TRUE(repository->allTracks().isEmpty());
    const Track older = stored("Alt", "h-old", 100);
    const Track newer = stored("Neu", "h-new", 200);
    // Written with raw SQL because duration holds the text 'abc'; created_at 150 places the row
    // between the two good ones, so a skipped row also leaves their order intact.
    exec("INSERT INTO tracks (id, file_hash, source_path, source_type, title, duration, status, "
         "created_at) VALUES ('DDDDDDDD-0000-0000-0000-00000000000D', 'h-bad', '/x', 'imported', "
         "'Kaputt', 'abc', 'ready', 150)");

    const QList<Track> tracks = repository->allTracks();
    // The list drops the damaged row instead of failing as a whole, and keeps created_at 200 ahead
    // of 100.
    ASSERT_EQ(tracks.size(), 2);
    EXPECT_EQ(tracks[0].id, newer.id);
    EXPECT_EQ(tracks[1].id, older.id);
    // Pending events run before DebugLog is read, so the line naming the skipped row's id is in
    // its text for the check below.
    QCoreApplication::processEvents();
    EXPECT_TRUE(DebugLog::shared().text().contains("DDDDDDDD-0000-0000-0000-00000000000D"));
    // A single lookup of the damaged row fails instead of pretending it is not there.
    EXPECT_THROW((void)repository->track(QStringLiteral("h-bad")), DatabaseError);
}

TEST_F(TrackRepositoryTest, ListsNewestFirstWithEqualDatesInTheOrderStored)
{
    struct Case {
        const char* name;
        std::vector<qint64> createdAt; // in the order stored
        std::vector<int> listed; // positions in that order, as listed
    };
    // Newest first, ties in stored order; in the last case the three 300s at positions 1, 3 and 6
    // come first in that order, then 250 at 5, 200 at 2, and the two 100s at 0 and 4.
    const Case cases[] = {
        {"stored as added", {100, 200, 300}, {2, 1, 0}},
        {"one date", {100, 100, 100}, {0, 1, 2}},
        {"a tie among dates stored as added", {100, 200, 200, 300}, {3, 1, 2, 0}},
        {"dates in no order", {100, 300, 200, 300, 100, 250, 300}, {1, 3, 6, 5, 2, 0, 4}},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty table so earlier rows don't mix into the listing.
        exec("DELETE FROM tracks");
        std::vector<QUuid> ids;
        for (std::size_t i = 0; i < c.createdAt.size(); ++i) {
            const QString n = QString::number(i);
            // Hashes h0, h1 and so on differ per position, so no save collapses into an earlier
            // track by hash.
            ids.push_back(
                stored(QStringLiteral("T") + n, QStringLiteral("h") + n, c.createdAt[i]).id);
        }
        std::vector<QUuid> expected;
        // Turns positions into ids, so the expectation reads in the same terms as the listing.
        for (const int position : c.listed)
            expected.push_back(ids[std::size_t(position)]);
        std::vector<QUuid> listed;
        for (const Track& track : repository->allTracks())
            listed.push_back(track.id);
        EXPECT_EQ(listed, expected) << c.name;
    }
}

// recordPlay adds one to the stored count and returns the new count and time; an unknown id writes
// nothing and returns nullopt.
TEST_F(TrackRepositoryTest, RecordPlayCountsAndReportsUnknownIds)
{
    Track track = makeTrack("Oft", "h");
    track.playCount = 4;
    repository->save(track);
    // 1'700'000'000'750 ms has a 750 ms fraction: the returned time keeps it, while last_played_at
    // holds whole seconds, 1'700'000'000.
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(1'700'000'000'750, QTimeZone::utc());
    const auto played = repository->recordPlay(track.id, at);
    ASSERT_TRUE(played);
    EXPECT_EQ(played->count, 5);
    EXPECT_EQ(played->at, at);
    EXPECT_EQ(column("last_played_at", track.id).toLongLong(), 1'700'000'000);

    EXPECT_EQ(repository->recordPlay(QUuid::createUuid(), at), std::nullopt);
    // The failed call on a random id left the known track's count at 5.
    EXPECT_EQ(column("play_count", track.id).toLongLong(), 5);
}

TEST_F(TrackRepositoryTest, CommentsAndTagsAreTrimmedBeforeStoring)
{
    const Track track = stored("T", "h");
    struct CommentCase {
        QString given;
        QVariant stored;
    };
    // Surrounding whitespace is trimmed; whitespace-only or empty text is stored as NULL, not as
    // empty text; an inner line break stays.
    for (const CommentCase& c : {CommentCase{"  gut \n", "gut"}, CommentCase{" \n\t ", QVariant()},
             CommentCase{"", QVariant()}, CommentCase{"a\nb", "a\nb"}}) {
        repository->updateComment(track.id, c.given);
        EXPECT_EQ(column("comment", track.id), c.stored) << c.given.toStdString();
    }

    struct TagCase {
        QStringList given;
        QVariant stored;
    };
    // Tags are trimmed, empty ones dropped, the rest joined with commas, NULL when none remain;
    // the last case stores 'a\n' unchanged, drops the leading no-break space of the second tag and
    // keeps the repeated tag.
    const TagCase tagCases[] = {
        {{" Latin ", "", "  "}, "Latin"},
        {{"  ", "\t"}, QVariant()},
        {{}, QVariant()},
        {{"a\n", "\u00A0b", "a\n"}, "a\n,b,a\n"},
    };
    for (const TagCase& c : tagCases) {
        repository->updateTags(track.id, c.given);
        EXPECT_EQ(column("tags", track.id), c.stored) << c.given.join('|').toStdString();
    }
}

TEST_F(TrackRepositoryTest, DanceStyleFoldsTheRawBpmBothWays)
{
    struct Case {
        const char* what;
        std::optional<double> rawBPM;
        std::optional<DanceStyle> style;
        std::optional<double> result;
        double storedBPM;
        QVariant storedStyle;
    };
    // With no raw BPM, bpm keeps its 99 and nullopt comes back; with no style the raw 64 is copied
    // into bpm; for wienerWalzer the raw 88.5 becomes 177, which is both stored and returned.
    const Case cases[] = {
        {"no raw BPM keeps bpm", std::nullopt, DanceStyle::tango, std::nullopt, 99, "tango"},
        {"no style stores the raw BPM", 64.0, std::nullopt, 64.0, 64, QVariant()},
        {"style folds", 88.5, DanceStyle::wienerWalzer, 177.0, 177, "wienerWalzer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The description also serves as file hash, so each case's track has its own hash.
        Track track = makeTrack(c.what, c.what);
        track.bpm = 99;
        track.rawBPM = c.rawBPM;
        // salsa is set first, so each case shows setDanceStyle replacing a style, with another one
        // or with NULL.
        track.danceStyle = DanceStyle::salsa;
        repository->save(track);
        // setDanceStyle is a static function on a connection, so it runs through the fixture's
        // write, which passes its return value back.
        const auto result = write([&](DatabaseConnection& db) {
            return TrackRepository::setDanceStyle(db, track.id, c.style);
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(column("bpm", track.id).toDouble(), c.storedBPM);
        EXPECT_EQ(column("dance_style", track.id), c.storedStyle);
    }
}

TEST_F(TrackRepositoryTest, ConnectionUpdatesWriteTheirColumns)
{
    // playCount, lastPlayedAt, voice and loopStart get values here so the checks below can show
    // which calls clear them.
    Track track = makeTrack("T", "h");
    track.playCount = 3;
    track.lastPlayedAt = QDateTime::fromSecsSinceEpoch(5, QTimeZone::utc());
    track.voice = VoiceGender::male;
    track.loopStart = 4;
    repository->save(track);
    // -1500 ms is 1.5 s before the epoch; processed_at then holds -1, so the seconds are truncated
    // toward zero rather than floored to -2.
    const QDateTime processedAt = QDateTime::fromMSecsSinceEpoch(-1500, QTimeZone::utc());

    TrackRepository::Analysis analysis;
    analysis.bpm = 62.5;
    analysis.key = MusicalKey{QStringLiteral("D"), MusicalKey::Mode::minor, QStringLiteral("7A")};
    analysis.instrumental = true;
    analysis.mood = Mood::ruhig;
    analysis.energy = 2;
    write([&](DatabaseConnection& db) {
        TrackRepository::updateStatus(
            db, Track::ProcessingStatus::failed, QStringLiteral("Fehler"), track.id);
        TrackRepository::updateYear(db, 1987, track.id);
        TrackRepository::resetPlayCount(db, track.id);
        // 125 is written to bpm while analysis.bpm, 62.5, lands in rawBPM, as the checks below
        // show.
        TrackRepository::updateAnalysis(db, analysis, track.id, 125, processedAt);
    });
    const Track back = *repository->track(track.id);
    EXPECT_EQ(back.status, Track::ProcessingStatus::failed);
    EXPECT_EQ(back.errorMessage, QStringLiteral("Fehler"));
    EXPECT_EQ(back.year, 1987);
    EXPECT_EQ(back.playCount, 0);
    // resetPlayCount cleared the last play time along with the count.
    EXPECT_EQ(back.lastPlayedAt, std::nullopt);
    EXPECT_EQ(back.bpm, 125);
    EXPECT_EQ(back.rawBPM, 62.5);
    EXPECT_EQ(back.key, analysis.key);
    EXPECT_EQ(back.instrumental, true);
    EXPECT_EQ(back.voice, std::nullopt); // absent analysis values overwrite with NULL
    EXPECT_EQ(back.mood, Mood::ruhig);
    EXPECT_EQ(back.energy, 2);
    // The loop start of 4 set before the write is gone after these four calls.
    EXPECT_EQ(back.loopStart, std::nullopt);
    EXPECT_EQ(column("processed_at", track.id).toLongLong(), -1);

    // Passing nullopt for the error message and the year writes NULL, read here as raw columns.
    write([&](DatabaseConnection& db) {
        TrackRepository::updateStatus(db, Track::ProcessingStatus::ready, std::nullopt, track.id);
        TrackRepository::updateYear(db, std::nullopt, track.id);
    });
    EXPECT_TRUE(column("error_message", track.id).isNull());
    EXPECT_TRUE(column("year", track.id).isNull());
}

TEST_F(TrackRepositoryTest, DeleteTrackRemovesEntriesStemsAndRow)
{
    const Track a = stored("A", "ha");
    const Track b = stored("B", "hb");
    const Playlist playlist{
        QUuid::createUuid(), QStringLiteral("P"), QDateTime::currentDateTimeUtc(), 0};
    // Both tracks go into the playlist so the one entry left shows that only a's entry was
    // removed.
    write([&](DatabaseConnection& db) {
        TrackRepository::createPlaylist(db, playlist);
        TrackRepository::addTrack(db, playlist.id, a.id);
        TrackRepository::addTrack(db, playlist.id, b.id);
    });
    // Stems exist for a only, so the stems check below sees deleteTrack removing them.
    repository->saveStems(Stems{a.id, Location::fromLocalFile("/d"), Location::fromLocalFile("/b"),
        Location::fromLocalFile("/v"), Location::fromLocalFile("/o"), QStringLiteral("m")});

    write([&](DatabaseConnection& db) {
        TrackRepository::deleteTrack(db, a.id);
        TrackRepository::deleteTrack(db, QUuid::createUuid()); // unknown: no error
    });
    EXPECT_EQ(repository->track(a.id), std::nullopt);
    EXPECT_EQ(repository->stems(a.id), std::nullopt);
    const QList<Track> inPlaylist = repository->tracksInPlaylist(playlist.id);
    ASSERT_EQ(inPlaylist.size(), 1);
    EXPECT_EQ(inPlaylist[0].id, b.id);
}

// A background thread saves 150 tracks while the main thread keeps listing, and neither side may
// see a database error.
TEST_F(TrackRepositoryTest, BackgroundSavesRaceMainThreadReadsWithoutErrors)
{
    constexpr int count = 150;
    std::atomic<int> failures{0};
    std::thread background([&] {
        for (int i = 0; i < count; ++i) {
            try {
                const Track track
                    = makeTrack(QStringLiteral("T%1").arg(i), QStringLiteral("h%1").arg(i % 100));
                repository->save(track);
                (void)repository->track(track.fileHash);
            } catch (const std::exception&) {
                // Any exception in the thread is counted here, since an exception escaping the
                // thread function would end the process.
                ++failures;
            }
        }
    });
    int reads = 0;
    // The read limit keeps the loop finite if the count never reaches 100; the join below waits
    // for every save either way.
    while (repository->allTracks().size() < 100 && reads < 100'000)
        ++reads;
    background.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(repository->allTracks().size(), 100);
}
