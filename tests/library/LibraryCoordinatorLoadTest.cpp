/*
 * Tests how LibraryCoordinator::load merges the songs the fake backend reads into the tracks the
 * model already took from the database. Each case stores tracks through the fixture's helpers or
 * the repository and sets service.libraryTracks or service.reader. It then builds the model with
 * model(), which waits for the stored tracks, and waits on the future that load() hands back. The
 * cases cover unknown songs being appended, known songs being matched by path or original path,
 * and comments and years being merged into stored rows. They also cover writes that a trigger
 * refuses or another thread blocks, a read that throws, and a read overtaken by a later one. The
 * debug log and the stats file are checked as side outputs of a load.
 */
#include "library/LibraryCoordinatorFixture.h"
#include "platform/sched/WorkPool.h"

#include <QFile>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThreadPool>
#include <stdexcept>
#include <thread>

using namespace velvora;
using namespace velvora::test;
using State = LibraryCoordinator::State;

namespace {

class LibraryCoordinatorLoadTest : public LibraryCoordinatorFixture {
protected:
    // A song as the backend hands it over: memory-only, with a local file path, so that load can
    // match it against stored tracks by their path.
    static Track readSong(const QString& title, const QString& path)
    {
        Track track = memoryTrack(title);
        track.sourcePath = Location::fromLocalFile(path);
        return track;
    }

    // Reads the stats file that model() points the coordinator at, or an empty string when it
    // cannot be opened, so a comparison fails instead of throwing.
    QString statsText() const
    {
        QFile file(home.filePath(QStringLiteral("stats.txt")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
};

TEST_F(LibraryCoordinatorLoadTest, UnknownSongsAreAppendedInReadOrderAndCounted)
{
    // The stored track is in the model before the read, so it comes first; the read songs follow
    // in the backend's order, the iCloud and DRM ones included.
    stored(QStringLiteral("Stored"), QStringLiteral("h1"));
    Track cloud
        = readSong(QStringLiteral("Cloud"), QStringLiteral("/VelvoraCloud/00000000000000AB"));
    cloud.isCloud = true;
    Track drm = readSong(QStringLiteral("Drm"), QStringLiteral("/m/drm.m4p"));
    drm.drmProtected = true;
    service.libraryTracks = {readSong(QStringLiteral("B"), QStringLiteral("/m/b.mp3")), cloud, drm,
        readSong(QStringLiteral("A"), QStringLiteral("/m/a.mp3"))};

    LibraryCoordinator& m = model();
    waitFor(m.load());
    clock.runPending();

    EXPECT_EQ(m.state(), State::loaded());
    EXPECT_EQ(titles(m.tracks()),
        (QStringList{QStringLiteral("Stored"), QStringLiteral("B"), QStringLiteral("Cloud"),
            QStringLiteral("Drm"), QStringLiteral("A")}));
    // Five tracks in all, one of them in iCloud; the iCloud and the DRM song are not usable
    // locally, so 5 - 1 - 1 = 3.
    EXPECT_TRUE(DebugLog::shared().text().contains(
        QStringLiteral("📦 Modell: 5 Tracks, davon 1 iCloud, 3 lokal nutzbar")));
    EXPECT_EQ(statsText(), QStringLiteral("tracks=5 cloud=1"));
    // The stats file may be read by its owner only, never by group or others.
    EXPECT_EQ(QFile::permissions(home.filePath(QStringLiteral("stats.txt")))
            & (QFile::ReadOther | QFile::ReadGroup),
        0);
}

TEST_F(LibraryCoordinatorLoadTest, KnownSongsMeetByPathOrOriginalPathAndReadingTwiceAddsNothing)
{
    Track copy = makeTrack(QStringLiteral("Stored copy"), QStringLiteral("h1"));
    copy.sourcePath = Location::fromLocalFile(QStringLiteral("/lib/Media/x.mp3"));
    copy.originalPath = Location::fromLocalFile(QStringLiteral("/m/x.mp3"));
    // The stored copy now lives under the library folder and keeps the imported path as
    // originalPath; the read "/m/x.mp3" meets it through that path, so "X read" adds no row.
    repository->save(copy);
    // "New twin" has the same path as "New", so only the first of the two is added.
    service.libraryTracks = {readSong(QStringLiteral("X read"), QStringLiteral("/m/x.mp3")),
        readSong(QStringLiteral("New"), QStringLiteral("/m/new.mp3")),
        readSong(QStringLiteral("New twin"), QStringLiteral("/m/new.mp3"))};

    LibraryCoordinator& m = model();
    waitFor(m.load());
    const TrackList first = m.tracks();
    EXPECT_EQ(titles(first), (QStringList{QStringLiteral("Stored copy"), QStringLiteral("New")}));
    waitFor(m.load());
    // List equality includes the ids, so a second read must neither add tracks nor replace any
    // with fresh copies.
    EXPECT_EQ(m.tracks(), first); // the same elements, ids included
}

TEST_F(LibraryCoordinatorLoadTest, CommentsAndYearsMergeIntoKnownTracks)
{
    // Row 0 differs only in case and blanks, so the stored text stays. Row 1 joins both trimmed
    // texts with a newline: " Kurs A " and " neu\n" give "Kurs A\nneu". Row 2 replaces a blank
    // stored text. Row 3 takes a blank read over nothing as nothing.
    const struct {
        std::optional<QString> stored;
        std::optional<QString> read;
        std::optional<QString> merged;
    } comments[] = {
        {QStringLiteral("Schöner Walzer"), QStringLiteral("  SCHÖNER walzer "),
            QStringLiteral("Schöner Walzer")},
        {QStringLiteral(" Kurs A "), QStringLiteral(" neu\n"), QStringLiteral("Kurs A\nneu")},
        {QStringLiteral("   "), QStringLiteral("Gelesen"), QStringLiteral("Gelesen")},
        {std::nullopt, QStringLiteral("   "), std::nullopt},
    };
    // A stored 0 counts as missing and takes 1998; a stored 1997 beats a read 2001; a read 0 is
    // never taken; a missing year takes 2005.
    const struct {
        std::optional<std::int64_t> stored;
        std::optional<std::int64_t> read;
        std::optional<std::int64_t> merged;
    } years[] = {{0, 1998, 1998}, {1997, 2001, 1997}, {std::nullopt, 0, std::nullopt},
        {std::nullopt, 2005, 2005}};

    std::vector<Track> read;
    QList<QUuid> ids;
    for (int i = 0; i < 4; ++i) {
        // Falling values for the third argument keep T0 to T3 in index order in m.tracks(), which
        // the at(i) checks below rely on.
        Track t = makeTrack(QStringLiteral("T%1").arg(i), QStringLiteral("h%1").arg(i), 100 - i);
        t.comment = comments[i].stored;
        t.year = years[i].stored;
        repository->save(t);
        ids.append(t.id);
        // Same path as the stored track, so the song merges into it; its title "read" must not be
        // taken over.
        Track song = readSong(QStringLiteral("read"), t.sourcePath.localPath());
        song.comment = comments[i].read;
        song.year = years[i].read;
        read.push_back(song);
    }
    service.libraryTracks = read;
    LibraryCoordinator& m = model();
    waitFor(m.load());

    ASSERT_EQ(m.tracks().size(), 4);
    for (int i = 0; i < 4; ++i) {
        const Track& inMemory = m.tracks().at(i);
        const Track inDatabase = repository->track(ids.at(i)).value();
        EXPECT_EQ(inMemory.comment, comments[i].merged) << i;
        EXPECT_EQ(inMemory.year, years[i].merged) << i;
        EXPECT_EQ(inDatabase.year, years[i].merged) << i;
        EXPECT_EQ(inMemory.title, QStringLiteral("T%1").arg(i)); // nothing else taken over
    }
    // Only rows 1 and 2 change the stored comment, so only they are read back from the database.
    EXPECT_EQ(repository->track(ids.at(1))->comment, QStringLiteral("Kurs A\nneu"));
    EXPECT_EQ(repository->track(ids.at(2))->comment, QStringLiteral("Gelesen"));
}

TEST_F(LibraryCoordinatorLoadTest, OneRefusedYearDoesNotStopTheOthers)
{
    std::vector<Track> read;
    QList<QUuid> ids;
    for (int i = 0; i < 3; ++i) {
        const Track t = stored(QStringLiteral("T%1").arg(i), QStringLiteral("h%1").arg(i), 100 - i);
        ids.append(t.id);
        Track song = readSong(QStringLiteral("read"), t.sourcePath.localPath());
        song.year = 1990 + i;
        read.push_back(song);
    }
    // The trigger aborts the year update of the second track only, so exactly one of the three
    // writes fails.
    exec(QStringLiteral("CREATE TRIGGER refuse_year BEFORE UPDATE OF year ON tracks "
                        "WHEN NEW.id = '%1' BEGIN SELECT RAISE(ABORT, 'refused'); END")
             .arg(uuidText(ids.at(1))));
    service.libraryTracks = read;
    LibraryCoordinator& m = model();
    waitFor(m.load());

    EXPECT_EQ(repository->track(ids.at(0))->year, 1990);
    // The refused row keeps no year in the database while its neighbours get theirs; the model
    // still shows 1991 in memory.
    EXPECT_EQ(repository->track(ids.at(1))->year, std::nullopt);
    EXPECT_EQ(repository->track(ids.at(2))->year, 1992);
    EXPECT_EQ(m.tracks().at(1).year, 1991); // in memory all the same
}

// Another thread holds the database in a long write while a read completes: the read is in place
// without the main thread waiting for that write, and what it merged into stored rows is written
// once the database is free, also when the program ends right then.
TEST_F(LibraryCoordinatorLoadTest, MergedValuesAreStoredWithoutTheWindowWaitingForTheDatabase)
{
    const Track t = stored(QStringLiteral("T"), QStringLiteral("h"));
    Track song = readSong(QStringLiteral("read"), t.sourcePath.localPath());
    song.year = 1999;
    song.comment = QStringLiteral("Kurs B");
    service.libraryTracks = {song};
    LibraryCoordinator& m = model();

    QSemaphore holding;
    QSemaphore release;
    std::atomic<bool> releasedInTime = false;
    // Holds a write on another thread until released, or for at most five seconds.
    std::thread writer([&] {
        write([&](DatabaseConnection&) {
            holding.release();
            // Not for ever: a model that waits for this write would hang the test.
            releasedInTime = release.tryAcquire(1, 5000);
        });
    });
    // Waits until the writer is inside its write, so the load below meets a busy database.
    holding.acquire();
    // The database is released only after the load has finished; a load that waited for the
    // database would block here until tryAcquire times out and leaves releasedInTime false.
    waitFor(m.load());
    release.release();
    writer.join();
    EXPECT_TRUE(releasedInTime) << "the read waited for the other write";
    EXPECT_EQ(m.tracks().at(0).year, 1999);

    // Closing coordinator, repository and database in this order and opening a fresh database
    // shows whether the merged year and comment reached the file before the database went away.
    coordinator.reset();
    repository.reset();
    database.reset(); // the end of the program: the queue closes
    database = std::make_unique<Database>();
    repository = std::make_unique<TrackRepository>(*database);
    EXPECT_EQ(repository->track(t.id)->year, 1999);
    EXPECT_EQ(repository->track(t.id)->comment, QStringLiteral("Kurs B"));
}

TEST_F(LibraryCoordinatorLoadTest, AFailedReadKeepsTheListAndShowsTheMessage)
{
    service.libraryTracks = {readSong(QStringLiteral("A"), QStringLiteral("/m/a.mp3"))};
    LibraryCoordinator& m = model();
    waitFor(m.load());
    // The second read throws; the list from the first read stays and the state carries the failure
    // message.
    service.reader = []() -> std::vector<Track> { throw std::runtime_error("no library"); };
    waitFor(m.load());
    EXPECT_EQ(m.state(), State::failed(LibraryCoordinator::libraryReadFailedMessage()));
    EXPECT_EQ(titles(m.tracks()), QStringList{QStringLiteral("A")});
}

// The failure text names the files where the export is looked for, as a user of a fresh account
// finds them: the data folder first, then the places under ~/Music.
TEST(LibraryReadFailedMessage, NamesWhereTheExportIsLookedFor)
{
    QTemporaryDir home;
    // HOME is pointed at an empty folder and XDG_DATA_HOME is unset, so the message shows the
    // default paths, written with "~" for the home folder.
    const QByteArray previousHome = qgetenv("HOME");
    const QByteArray previousData = qgetenv("XDG_DATA_HOME");
    const bool hadData = qEnvironmentVariableIsSet("XDG_DATA_HOME");
    qputenv("HOME", QFile::encodeName(home.path()));
    qunsetenv("XDG_DATA_HOME");

    const QString message = LibraryCoordinator::libraryReadFailedMessage();

    qputenv("HOME", previousHome);
    // XDG_DATA_HOME is restored only if it was set before; otherwise it stays unset.
    if (hadData)
        qputenv("XDG_DATA_HOME", previousData);
    EXPECT_EQ(message.toStdString(),
        "Musikbibliothek konnte nicht gelesen werden. Velvora sucht die Exportdatei der Mediathek "
        "unter „~/.local/share/Velvora/Library.xml“, „~/Music/iTunes/iTunes Music Library.xml“, "
        "„~/Music/Music/Library.xml“ und „~/Music/iTunes/iTunes Library.xml“. Lege sie an einem "
        "dieser Orte ab – oder ziehe Audiodateien einfach per Drag & Drop hier herein.");
}

TEST_F(LibraryCoordinatorLoadTest, LoadIfNeededReadsOnlyFromIdle)
{
    LibraryCoordinator& m = model();
    // The first call reads from idle; the second finds the state loaded and does not call the
    // backend, as service.reads shows.
    waitFor(m.loadIfNeeded());
    waitFor(m.loadIfNeeded());
    EXPECT_EQ(service.reads, 1);
    EXPECT_EQ(m.state(), State::loaded());
}

TEST_F(LibraryCoordinatorLoadTest, AReadOvertakenByALaterOneIsDropped)
{
    // Both reads must be able to run at once, also on a one-core machine.
    workPool().setMaxThreadCount(std::max(4, workPool().maxThreadCount()));
    QSemaphore firstEntered;
    QSemaphore releaseFirst;
    std::atomic<int> call = 0;
    service.reader = [&]() -> std::vector<Track> {
        // The first call blocks until the test lets it go and then returns "Stale"; later calls
        // return "Fresh" at once.
        if (call++ == 0) {
            firstEntered.release();
            releaseFirst.acquire();
            return {readSong(QStringLiteral("Stale"), QStringLiteral("/m/stale.mp3"))};
        }
        return {readSong(QStringLiteral("Fresh"), QStringLiteral("/m/fresh.mp3"))};
    };
    LibraryCoordinator& m = model();
    const QFuture<void> first = m.load();
    firstEntered.acquire();
    // Started while the first read is still blocked inside the backend.
    const QFuture<void> second = m.load();
    waitFor(second);
    // The first read is released only after the second has finished, so its result arrives last
    // and must be dropped rather than replace "Fresh".
    releaseFirst.release();
    waitFor(first);
    EXPECT_EQ(titles(m.tracks()), QStringList{QStringLiteral("Fresh")});
    EXPECT_EQ(m.state(), State::loaded());
}

} // namespace
