#include "library/LibraryCoordinatorFixture.h"
#include "platform/sched/WorkPool.h"
#include "support/HeldPool.h"

#include <QSemaphore>
#include <QSignalSpy>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <memory>

using namespace velvora;
using namespace velvora::test;

namespace {

using State = LibraryCoordinator::State;
using KnownImport = LibraryCoordinator::KnownImport;

// Holds the database's thread with a job of its own until release, as a busy machine may keep it
// from running: every statement handed to the queue meanwhile waits. The job gives up after a
// while, so that a caller that waits for the queue is told of instead of hanging.
class HeldDatabase final {
public:
    explicit HeldDatabase(DatabaseQueue& queue)
    {
        queue.writeLater([gate = gate_, gaveUp = gaveUp_](DatabaseConnection&) {
            if (!gate->tryAcquire(1, limitMs))
                *gaveUp = true;
        });
    }
    ~HeldDatabase() { release(); }
    HeldDatabase(const HeldDatabase&) = delete;
    HeldDatabase& operator=(const HeldDatabase&) = delete;
    void release()
    {
        if (!std::exchange(released_, true))
            gate_->release();
    }
    // Whether the hold ran out before release: someone waited for the queue all along.
    [[nodiscard]] bool gaveUp() const { return *gaveUp_; }

private:
    static constexpr int limitMs = 3000;
    std::shared_ptr<QSemaphore> gate_ = std::make_shared<QSemaphore>();
    std::shared_ptr<std::atomic<bool>> gaveUp_ = std::make_shared<std::atomic<bool>>(false);
    bool released_ = false;
};

class LibraryCoordinatorStoredTracksTest : public LibraryCoordinatorFixture { };

// What the model shows and what the database keeps, each track as "title|plays|played|comment",
// and the notes of files the library held already.
struct Outcome {
    QStringList shown;
    QStringList kept;
    QList<QList<KnownImport>> known;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

template <typename Tracks> QStringList summary(const Tracks& tracks)
{
    QStringList lines;
    for (const Track& t : tracks)
        lines.append(QStringLiteral("%1|%2|%3|%4")
                         .arg(t.title)
                         .arg(t.playCount)
                         .arg(t.lastPlayedAt ? QStringLiteral("x") : QStringLiteral("-"))
                         .arg(t.comment.value_or(QString())));
    return lines;
}

void PrintTo(const Outcome& o, std::ostream* out)
{
    *out << "shown: " << o.shown.join(u", ").toStdString()
         << "; kept: " << o.kept.join(u", ").toStdString() << "; notes: " << o.known.size();
}

TEST_F(LibraryCoordinatorStoredTracksTest, TheStoredTracksArriveAsASynchronousReadGivesThem)
{
    // Stored out of date order, with a play, a comment and a playlist, so that order and every
    // field count.
    Track older = makeTrack(QStringLiteral("Älter"), QStringLiteral("h1"), 1000);
    older.playCount = 3;
    older.comment = QStringLiteral("Kurs 2");
    (void)repository->save(older);
    const Track newer = stored(QStringLiteral("Neuer"), QStringLiteral("h2"), 3000);
    const Track middle = stored(QStringLiteral("Mitte"), QStringLiteral("h3"), 2000);
    const QUuid playlist = storedPlaylist(QStringLiteral("Walzer"), {middle.id, newer.id});
    const QList<Track> synchronous = repository->allTracks();

    LibraryCoordinator m(service, *repository, clock);
    QSignalSpy changes(&m, &LibraryCoordinator::tracksChanged);
    EXPECT_EQ(m.state(), State::loading());
    EXPECT_TRUE(m.tracks().isEmpty());

    ASSERT_TRUE(storedTracksIn(m));
    // The playlists are read in the same task, before the tracks.
    EXPECT_EQ(m.playlistTrackIDs().value(playlist), (QList<QUuid>{middle.id, newer.id}));
    EXPECT_EQ(m.tracks(), TrackList(synchronous));
    EXPECT_EQ(titles(m.tracks()),
        (QStringList{QStringLiteral("Neuer"), QStringLiteral("Mitte"), QStringLiteral("Älter")}));
    EXPECT_EQ(changes.size(), 1);
    EXPECT_EQ(m.state(), State::idle());
    m.setSelection(LibraryCoordinator::Selection::playlist(playlist));
    EXPECT_EQ(titles(m.filteredTracks()),
        (QStringList{QStringLiteral("Mitte"), QStringLiteral("Neuer")}));
}

// Each action is taken once while the stored tracks are still being read and once after they
// arrived, each time on a database of its own with the same rows: both give the same library.
TEST_F(LibraryCoordinatorStoredTracksTest, AnActionBeforeTheStoredTracksArriveGivesWhatItGivesAfter)
{
    Track a = makeTrack(QStringLiteral("Abend"), QStringLiteral("h-a"), 1000);
    a.playCount = 4;
    const Track b = makeTrack(QStringLiteral("Brise"), QStringLiteral("h-b"), 2000);
    // The system library lists Abend's file with a year and a comment, and a song of its own.
    Track listedA = memoryTrack(QStringLiteral("Abend (Export)"));
    listedA.sourcePath = a.sourcePath;
    listedA.year = 1999;
    listedA.comment = QStringLiteral("aus der Mediathek");
    const Track listedOnly = memoryTrack(QStringLiteral("Nur gelistet"));
    service.libraryTracks = {listedA, listedOnly};
    // A file whose content is Brise's.
    service.fileReader = [](const QString& path) -> std::optional<Track> {
        Track track = makeTrack(QStringLiteral("Brise (Kopie)"), QStringLiteral("h-b"));
        track.sourcePath = Location::fromLocalFile(path);
        return track;
    };

    const struct {
        const char* name;
        std::function<QFuture<void>(LibraryCoordinator&)> act;
    } cases[] = {
        {"an import of a stored file",
            [](LibraryCoordinator& m) { return m.importFile(QStringLiteral("/in/brise.mp3")); }},
        {"two plays",
            [&](LibraryCoordinator& m) {
                m.markPlayed(a.id);
                m.markPlayed(a.id);
                return QFuture<void>(QtFuture::makeReadyFuture());
            }},
        {"a deletion",
            [&](LibraryCoordinator& m) {
                m.deleteTrack(b.id);
                return QFuture<void>(QtFuture::makeReadyFuture());
            }},
        {"a comment",
            [&](LibraryCoordinator& m) {
                m.setComment(b.id, QStringLiteral(" Zum Aufwärmen "));
                return QFuture<void>(QtFuture::makeReadyFuture());
            }},
        {"a read of the system library", [](LibraryCoordinator& m) { return m.load(); }},
    };

    // When the action comes: once the tracks are in; while their read waits for a thread; or
    // once they are read but before the event loop has handed them over.
    enum class When { after, whileRead, beforeHandOver };
    for (const auto& c : cases) {
        const auto run = [&](When when) {
            Database database(DatabaseQueue::openInMemory());
            TrackRepository rows(database);
            (void)rows.save(a);
            (void)rows.save(b);
            service.materializer = storingInto(rows);
            Outcome outcome;
            {
                HeldPool held(when == When::whileRead);
                LibraryCoordinator m(service, rows, clock);
                m.setStatsFilePath(home.filePath(QStringLiteral("stats.txt")));
                QSignalSpy known(&m, &LibraryCoordinator::importsAlreadyInLibrary);
                if (when == When::after) {
                    EXPECT_TRUE(storedTracksIn(m));
                } else if (when == When::beforeHandOver) {
                    waitForWorkPool();
                }
                EXPECT_EQ(m.storedTracksLoaded().isFinished(), when == When::after);
                QFuture<void> done = c.act(m);
                // What the action does without the stored tracks happens here.
                (void)runUntil(
                    clock, [&] { return done.isFinished(); }, std::chrono::milliseconds(100));
                held.release();
                EXPECT_TRUE(storedTracksIn(m));
                EXPECT_TRUE(runUntil(clock, [&] { return done.isFinished(); }));
                outcome.shown = summary(m.tracks());
                for (const QList<QVariant>& note : known)
                    outcome.known.append(note.at(0).value<QList<KnownImport>>());
            }
            outcome.kept = summary(rows.allTracks());
            return outcome;
        };
        const Outcome after = run(When::after);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(When::whileRead), after) << "while the tracks are read";
        EXPECT_EQ(run(When::beforeHandOver), after) << "before they are handed over";
    }
}

// The result the table above compares against, spelled out for the import: the copy adds nothing
// and is named by the stored track's title.
TEST_F(LibraryCoordinatorStoredTracksTest, AFileImportedWhileTheTracksAreReadIsFoundInTheLibrary)
{
    (void)stored(QStringLiteral("Brise"), QStringLiteral("h-b"));
    service.fileReader = [](const QString& path) -> std::optional<Track> {
        Track track = makeTrack(QStringLiteral("Brise (Kopie)"), QStringLiteral("h-b"));
        track.sourcePath = Location::fromLocalFile(path);
        return track;
    };
    HeldPool held;
    LibraryCoordinator m(service, *repository, clock);
    QSignalSpy known(&m, &LibraryCoordinator::importsAlreadyInLibrary);
    QFuture<void> done = m.importFile(QStringLiteral("/in/brise.mp3"));
    (void)runUntil(
        clock, [&] { return done.isFinished(); }, std::chrono::milliseconds(100));
    held.release();
    ASSERT_TRUE(runUntil(clock, [&] { return done.isFinished(); }));
    EXPECT_EQ(titles(m.tracks()), QStringList{QStringLiteral("Brise")});
    ASSERT_EQ(known.size(), 1);
    EXPECT_EQ(known[0][0].value<QList<KnownImport>>(),
        (QList<KnownImport>{{QStringLiteral("/in/brise.mp3"), QStringLiteral("Brise")}}));
    EXPECT_EQ(repository->allTracks().size(), 1);
}

// While the database's thread cannot run, the model is built and used and the event loop goes on
// turning; what was asked of it is done once the database answers, as if it had answered at once.
TEST_F(LibraryCoordinatorStoredTracksTest, TheMainThreadGoesOnWhileTheDatabaseIsHeld)
{
    const Track a = stored(QStringLiteral("Abend"), QStringLiteral("h-a"));
    const QUuid playlist = storedPlaylist(QStringLiteral("Walzer"), {a.id});
    HeldDatabase held(database->dbQueue());
    LibraryCoordinator m(service, *repository, clock);
    m.setStatsFilePath(home.filePath(QStringLiteral("stats.txt")));
    m.markPlayed(a.id);
    m.setComment(a.id, QStringLiteral("Zum Aufwärmen"));
    bool turned = false;
    QTimer::singleShot(0, &m, [&] { turned = true; });
    EXPECT_TRUE(runUntil([&] { return turned; }));
    EXPECT_FALSE(held.gaveUp()) << "the main thread waited for the database";
    EXPECT_EQ(m.state(), State::loading());

    held.release();
    ASSERT_TRUE(storedTracksIn(m));
    EXPECT_EQ(summary(m.tracks()), QStringList{QStringLiteral("Abend|1|x|Zum Aufwärmen")});
    EXPECT_EQ(summary(repository->allTracks()), summary(m.tracks()));
    EXPECT_EQ(m.playlistTrackIDs().value(playlist), QList<QUuid>{a.id});
}

} // namespace
