#include "app/RootModel.h"

#include "app/RootModelFixture.h"
#include "applemusic/AppleMusicController.h"
#include "core/Database.h"
#include "core/DebugLog.h"
#include "core/TrackRepository.h"
#include "library/LibraryCoordinator.h"
#include "platform/audio/AudioDecoder.h"
#include "platform/audio/AudioGraph.h"
#include "platform/sched/WorkPool.h"
#include "playback/MixSequencer.h"
#include "playback/PlaybackCoordinator.h"
#include "processing/ProcessingQueue.h"
#include "processing/PythonEnvironment.h"
#include "support/AudioFixtures.h"
#include "support/EventLoop.h"
#include "support/OtherConnection.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace velvora;
using velvora::test::awaitFuture;
using velvora::test::FakeMusicService;
using velvora::test::FakeProcessingServices;
using velvora::test::runUntil;
using velvora::test::ScopedDataHome;
using velvora::test::ScopedEnvironmentVariable;

namespace {

class RootModelTest : public test::RootModelFixture { };

// The library file of a start, opened on the root's worker once the test lets go of it.
struct HeldOpening {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> opened = false;

    std::function<std::unique_ptr<Database>()> opener()
    {
        return [this] {
            (void)released.wait_for(std::chrono::seconds(10));
            opened = true;
            return std::make_unique<Database>();
        };
    }
    // Lets go from another thread, while the main thread waits for the root.
    std::thread releaseSoon()
    {
        return std::thread([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            release.set_value();
        });
    }
};

TEST_F(RootModelTest, AnUnreadableLibraryFileGivesAnEmptyLibraryInMemoryAndSaysSo)
{
    const QString path = Database::defaultPath();
    QDir().mkpath(QFileInfo(path).path());
    const QByteArray garbage
        = QByteArray("this is no database, but it is the teacher's file\n").repeated(200);
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(garbage);
    }

    RootModel& root = start();
    settle();

    ASSERT_TRUE(root.databaseFailure().has_value());
    EXPECT_TRUE(root.library().tracks().isEmpty());
    EXPECT_EQ(root.database().dbQueue().path(), QStringLiteral(":memory:"));
    const qint64 settingsRows = root.database().dbQueue().read([](DatabaseConnection& db) {
        return db.fetchValue(QStringLiteral("SELECT COUNT(*) FROM playback_settings"))
            ->toLongLong();
    });
    EXPECT_EQ(settingsRows, 1);
    EXPECT_TRUE(DebugLog::shared().text().contains(
        QStringLiteral("⚠️ Bibliothek konnte nicht geöffnet werden: ")));

    // Work in this run goes to memory; the damaged file is never written or replaced.
    ASSERT_TRUE(root.library().createPlaylist(QStringLiteral("Salsa")).has_value());
    root_.reset();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), garbage);
}

TEST_F(RootModelTest, AReadableLibraryFileIsUsedWithoutWarning)
{
    RootModel& root = start();
    EXPECT_FALSE(root.databaseFailure().has_value());
    EXPECT_EQ(root.database().dbQueue().path(), Database::defaultPath());
}

// The settings are read on the worker that opens the library file, and playback starts with them.
TEST_F(RootModelTest, PlaybackStartsWithTheStoredSettings)
{
    CrossfadeProfile profile;
    profile.fadeDuration = 8;
    {
        Database stored;
        stored.dbQueue().write([&](DatabaseConnection& db) {
            TrackRepository::savePlaybackSettings(db, profile, 0.9, 96, true);
        });
    }
    RootModel& root = start();
    EXPECT_EQ(root.playback().profile(), profile);
    EXPECT_TRUE(root.playback().targetBPMEnabled());
    EXPECT_EQ(root.playback().targetBPM(), 96);
    EXPECT_FLOAT_EQ(root.playback().playbackSpeed(), 0.9f);
}

TEST_F(RootModelTest, StartUpPreparesTheDecodingOfTheFirstTrackOnAWorker)
{
    (void)start();
    // Whichever start of this process came first prepared it, never on the main thread.
    ASSERT_TRUE(runUntil([] { return AudioDecoder::firstUsePreparedOn().has_value(); }));
    EXPECT_NE(*AudioDecoder::firstUsePreparedOn(), std::this_thread::get_id());
}

TEST_F(RootModelTest, QuittingWhileTheLibraryIsReadWaitsForTheRead)
{
    writeLibraryExport(20000);
    RootModel& root = start();
    (void)root.library().load(); // the read runs on a worker and uses the library manager
    ASSERT_GT(workPool().activeThreadCount(), 0);
    root_.reset();
    EXPECT_EQ(workPool().activeThreadCount(), 0);
}

TEST_F(RootModelTest, AStemsRequestWhileTheStatusIsUnknownRefreshesFirstThenQueues)
{
    makeEnvironmentReady();
    RootModel& root = start();
    ASSERT_EQ(root.pythonEnvironment().status(), PythonEnvironment::Status::unknown);

    services_->store = [&root](const Track& t) { return root.trackRepository().save(t); };
    const Track track = localTrack(QStringLiteral("Rumba"));
    root.playback().onWantStems(track);
    EXPECT_TRUE(services_->events.isEmpty()) << "the request ran inside the caller's call";

    for (int i = 0; i < 400 && !root.processing().completedTrackIDs().contains(track.id); ++i) {
        clock_.runPending();
        QTest::qWait(20);
    }
    EXPECT_EQ(root.pythonEnvironment().status(), PythonEnvironment::Status::ready);
    EXPECT_TRUE(root.processing().completedTrackIDs().contains(track.id));
    EXPECT_EQ(services_->events.first(), QStringLiteral("materialize Rumba"));
}

TEST_F(RootModelTest, AStemsRequestWithoutAReadyEnvironmentQueuesNothing)
{
    RootModel& root = start(); // no venv: the status check says notInstalled
    root.playback().onWantStems(localTrack(QStringLiteral("Rumba")));
    for (int i = 0;
         i < 400 && root.pythonEnvironment().status() != PythonEnvironment::Status::notInstalled;
         ++i) {
        clock_.runPending();
        QTest::qWait(20);
    }
    settle();
    EXPECT_EQ(root.pythonEnvironment().status(), PythonEnvironment::Status::notInstalled);
    EXPECT_TRUE(root.processing().jobs().isEmpty());
    EXPECT_FALSE(root.processing().lastError().has_value()) << "dropped without a message";
    EXPECT_TRUE(services_->events.isEmpty());
}

TEST_F(RootModelTest, AProcessedTrackThatIsNotPlayingStillRefreshesLibraryAndPlayList)
{
    RootModel& root = start();
    settle();
    Track track = root.trackRepository().save(localTrack(QStringLiteral("Cha-Cha")));
    root.library().addImportedTrack(track);
    root.trackRepository().updateComment(track.id, QStringLiteral("neu analysiert"));
    QSignalSpy redraws(&root.sequencer(), &MixSequencer::changed);

    root.processing().onTrackProcessed(track.id);
    EXPECT_EQ(redraws.count(), 0) << "the callback ran inside the caller's call";
    EXPECT_FALSE(root.library().tracks().first().comment.has_value());

    settle();
    EXPECT_EQ(redraws.count(), 1);
    // The row is read on the database's thread.
    for (int i = 0; i < 400 && !root.library().tracks().first().comment; ++i) {
        settle();
        QTest::qWait(5);
    }
    EXPECT_EQ(root.library().tracks().first().comment, QStringLiteral("neu analysiert"));
    EXPECT_FALSE(root.playback().hasTrack());
}

// Playback learns where a track's stems are from the library's memory, not from the database
// (which is asked no more once the stems table is gone). A job saves its stems before its
// analysis and tells the library at once: a press finds them from then on, while the job still
// analyses the track.
TEST_F(RootModelTest, StemsAreFoundInTheLibrarysMemoryAndDuringTheirJob)
{
    makeEnvironmentReady();
    RootModel& root = start();
    services_->store = [&root](const Track& t) { return root.trackRepository().save(t); };
    services_->holdSeparations = true;
    services_->holdAnalyses = true;
    const Track known = root.trackRepository().save(localTrack(QStringLiteral("Rumba")));
    root.trackRepository().saveStems(FakeProcessingServices::writeStems(known.id));
    root.library().addImportedTrack(known);
    const Track separating = root.trackRepository().save(localTrack(QStringLiteral("Samba")));
    root.library().addImportedTrack(separating);
    // The set with stems is read on the database's thread.
    for (int i = 0; i < 400 && !root.playback().hasStems(known); ++i) {
        settle();
        QTest::qWait(5);
    }
    EXPECT_TRUE(root.playback().hasStems(known));
    EXPECT_FALSE(root.playback().hasStems(separating));

    root.playback().onWantStems(separating);
    for (int i = 0; i < 400 && services_->separations.empty(); ++i) {
        clock_.runPending();
        QTest::qWait(20);
    }
    ASSERT_EQ(services_->separations.size(), 1U);
    EXPECT_FALSE(root.playback().hasStems(separating));
    // The moment between the job's saving and its end.
    services_->finishSeparation(0);
    for (int i = 0; i < 400 && services_->analyses.empty(); ++i) {
        clock_.runPending();
        QTest::qWait(20);
    }
    ASSERT_EQ(services_->analyses.size(), 1U);
    ASSERT_TRUE(root.processing().job(separating.id));

    root.trackRepository().database().dbQueue().write([](DatabaseConnection& db) {
        db.execute(QStringLiteral("ALTER TABLE stems RENAME TO stems_elsewhere"));
    });
    EXPECT_TRUE(root.playback().hasStems(known));
    EXPECT_TRUE(root.playback().hasStems(separating));
    services_->finishAnalysis(0);
    settle();
}

namespace {

// A worker that holds a write of the database until it is let go (or, so that a press that waits
// for the database cannot hang the test, until five seconds have passed).
class DatabaseHolder {
public:
    explicit DatabaseHolder(Database& database)
        : thread_([this, &database] {
            database.dbQueue().write([this](DatabaseConnection&) {
                held_.release();
                letGo_.tryAcquire(1, 5000);
                over_ = true;
            });
        })
    {
        held_.acquire();
    }
    ~DatabaseHolder() { letGo(); }
    DatabaseHolder(const DatabaseHolder&) = delete;
    DatabaseHolder& operator=(const DatabaseHolder&) = delete;

    [[nodiscard]] bool stillHolding() const { return !over_; }
    void letGo()
    {
        if (!thread_.joinable())
            return;
        letGo_.release();
        thread_.join();
    }

private:
    QSemaphore held_;
    QSemaphore letGo_;
    std::atomic<bool> over_ = false;
    std::thread thread_; // last: it starts once the rest is there
};

} // namespace

// A press never waits for the database, which a worker of the library may hold for a second.
// With tempo matching on, a play changes the speed, and the settings are saved; the track has a
// running job, whose stems a play looks up. Both press here while a worker holds a write: each
// returns before the worker lets go. The settings reach the database afterwards, and a quit
// right after a press still keeps them.
TEST_F(RootModelTest, APressReturnsWhileAWorkerHoldsTheDatabase)
{
    makeEnvironmentReady();
    RootModel& root = start();
    services_->store = [&root](const Track& t) { return root.trackRepository().save(t); };
    services_->holdSeparations = true;
    Track track = localTrack(QStringLiteral("Rumba"));
    track.bpm = 100;
    track = root.trackRepository().save(track);
    root.library().addImportedTrack(track);
    root.playback().setTargetBPMEnabled(true);
    root.playback().setTargetBPM(110);
    root.playback().onWantStems(track);
    for (int i = 0; i < 400 && services_->separations.empty(); ++i) {
        clock_.runPending();
        QTest::qWait(20);
    }
    ASSERT_TRUE(root.processing().job(track.id));
    const auto stored = [&root] {
        return root.database().dbQueue().read(
            [](DatabaseConnection& db) { return TrackRepository::loadPlaybackSettings(db); });
    };

    {
        DatabaseHolder holder(root.database());
        root.playback().play(track);
        EXPECT_TRUE(holder.stillHolding()) << "the play waited for the database";
        EXPECT_FLOAT_EQ(root.playback().playbackSpeed(), 1.1f);
    }
    EXPECT_TRUE(runUntil([&] {
        return stored().defaultSpeed == static_cast<double>(root.playback().playbackSpeed());
    }));
    EXPECT_EQ(stored().targetBPM, 110);

    {
        DatabaseHolder holder(root.database());
        root.playback().nudgeTargetBPM(1);
        EXPECT_TRUE(holder.stillHolding()) << "the nudge waited for the database";
    }
    const float nudgedSpeed = root.playback().playbackSpeed();
    root_.reset(); // the quit, at once
    RootModel& again = start();
    EXPECT_TRUE(again.playback().targetBPMEnabled());
    EXPECT_EQ(again.playback().targetBPM(), 111);
    EXPECT_EQ(again.playback().playbackSpeed(), nudgedSpeed);
}

TEST_F(RootModelTest, APlayedEntryIsCountedOnALaterTurn)
{
    RootModel& root = start();
    settle();
    const Track track = root.trackRepository().save(localTrack(QStringLiteral("Jive")));
    root.library().addImportedTrack(track);

    root.sequencer().onTrackPlayed(track);
    EXPECT_EQ(root.library().tracks().first().playCount, 0);
    settle();
    EXPECT_EQ(root.library().tracks().first().playCount, 1);
    EXPECT_EQ(root.trackRepository().track(track.id)->playCount, 1);
}

TEST_F(RootModelTest, ADecodedLengthReachesTheLibraryOnALaterTurn)
{
    RootModel& root = start();
    settle();
    const Track track = root.trackRepository().save(localTrack(QStringLiteral("Samba")));
    root.library().addImportedTrack(track);
    ASSERT_NE(track.duration, 6.03);

    root.playback().onDurationDecoded(track.id, 6.03);
    EXPECT_EQ(root.library().tracks().first().duration, track.duration);
    // Looked at and written on the database's thread.
    for (int i = 0; i < 400 && root.library().tracks().first().duration != 6.03; ++i) {
        settle();
        QTest::qWait(5);
    }
    EXPECT_DOUBLE_EQ(root.library().tracks().first().duration, 6.03);
    EXPECT_DOUBLE_EQ(root.trackRepository().track(track.id)->duration, 6.03);
}

// Headers that claim hours over no audio, and a library file that no longer decodes: imported
// and played through the real intake and playback, each shows no length, in memory and in the
// database, after its first play, however that play comes (the importer plays the first file of
// an action as it is, from where it was chosen, while the import still runs).
TEST_F(RootModelTest, AFileThatDecodesToNothingHasNoLengthAfterItsFirstPlay)
{
    RootModel& root = start();
    settle();
    const struct {
        const char* name;
        QByteArray bytes;
        bool damagedAfterImport; // the library's copy is then overwritten with garbage
        bool playedByTheImporter;
    } cases[] = {
        {"claims.wav", test::rf64Claiming(std::uint64_t{1} << 60, 0, 44100, {}), false, false},
        {"claims.flac", test::flacClaiming(std::uint64_t{65536} * 44100, 44100), false, false},
        {"beschädigt.wav", test::pcmWavClaiming(44100, 2, 44100), true, false},
        {"importiert.flac", test::flacClaiming(std::uint64_t{65536} * 48000, 48000), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dataHome_.filePath(QStringLiteral("Auswahl/") + c.name);
        QDir().mkpath(QFileInfo(path).path());
        {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.bytes);
        }
        const QFuture<void> imported = root.library().importFile(path);
        if (c.playedByTheImporter)
            root.playback().play(path);
        // The import lands in steps that the clock runs.
        ASSERT_TRUE(runUntil(clock_, [&] { return imported.isFinished(); }));
        settle();
        const auto track = [&root, &path]() -> std::optional<Track> {
            for (const Track& t : root.library().tracks()) {
                if (t.originalPath && t.originalPath->localPath() == path)
                    return t;
            }
            return std::nullopt;
        };
        ASSERT_TRUE(track());
        const QUuid id = track()->id;
        if (!c.playedByTheImporter) {
            ASSERT_GT(track()->duration, 0.5) << "the header's length is stored at first";
            if (c.damagedAfterImport) {
                QFile copy(track()->sourcePath.localPath());
                ASSERT_TRUE(copy.open(QIODevice::WriteOnly | QIODevice::Truncate));
                copy.write(QByteArray(4096, '\x11'));
            }
            root.playback().play(*track());
        }
        EXPECT_TRUE(runUntil([&] {
            clock_.runPending();
            return track()->duration == 0.0;
        })) << track()->duration;
        EXPECT_EQ(root.trackRepository().track(id)->duration, 0.0);
    }
}

TEST_F(RootModelTest, StartUpLoadsAppleMusicSongsOnlyWithAccess)
{
    struct Case {
        MusicAuthorizationStatus access;
        qsizetype songs;
    };
    for (const Case& c : {Case{MusicAuthorizationStatus::notDetermined, 0},
             Case{MusicAuthorizationStatus::denied, 0},
             Case{MusicAuthorizationStatus::authorized, 1}}) {
        SCOPED_TRACE(int(c.access));
        RootModel& root = start(c.access);
        for (int i = 0; i < 10; ++i)
            settle();
        EXPECT_EQ(root.library().appleMusicTracks().size(), c.songs);
        EXPECT_TRUE(music_->argumentsOf(FakeMusicService::Request::authorization).empty())
            << "start-up never asks for access";
        if (c.songs == 0) {
            EXPECT_TRUE(music_->argumentsOf(FakeMusicService::Request::librarySongs).empty());
        }
        root_.reset();
    }
}

TEST_F(RootModelTest, AppleMusicAdditionsAndPlaylistImportsReachTheLibraryOnALaterTurn)
{
    RootModel& root = start();
    // An addition before the stored tracks are in waits for them; here they are in.
    ASSERT_TRUE(runUntil([&] { return root.library().storedTracksLoaded().isFinished(); }));
    settle();
    Track song = localTrack(QStringLiteral("Bolero"));
    song.appleMusicID = QStringLiteral("am.7");
    song.fileHash = QStringLiteral("am:am.7");

    root.appleMusic().onImportPlaylist(QStringLiteral("Tango-Abend"), {song});
    EXPECT_TRUE(root.library().playlists().isEmpty());
    settle();
    ASSERT_EQ(root.library().playlists().size(), 1);
    EXPECT_EQ(root.library().playlists().first().name, QStringLiteral("Tango-Abend"));

    Track other = localTrack(QStringLiteral("Samba"));
    other.appleMusicID = QStringLiteral("am.8");
    other.fileHash = QStringLiteral("am:am.8");
    root.appleMusic().onAddToLibrary(other);
    settle();
    const auto stored = root.trackRepository().allTracks();
    EXPECT_TRUE(std::any_of(stored.begin(), stored.end(),
        [](const Track& t) { return t.appleMusicID == QStringLiteral("am.8"); }));
}

TEST_F(RootModelTest, TheStartAnswersWhileTheLibraryFileOpensAndServesWhatIsAskedForOnceItIs)
{
    HeldOpening opening;
    Platform platform = platformOnFakes(MusicAuthorizationStatus::authorized);
    platform.openDatabase = opening.opener();
    int started = 0;
    RootModel root(std::move(platform), [&] { ++started; });

    // Returned without the file, and the event loop runs while it opens.
    EXPECT_FALSE(opening.opened);
    settle();
    EXPECT_FALSE(opening.opened);
    EXPECT_EQ(started, 0);

    // Asked for early, a service waits for the file and comes whole; the start is told later.
    std::thread releaser = opening.releaseSoon();
    LibraryCoordinator& library = root.library();
    releaser.join();
    EXPECT_TRUE(opening.opened);
    EXPECT_FALSE(root.databaseFailure().has_value());
    EXPECT_EQ(started, 0);
    library.setSelection(
        LibraryCoordinator::Selection::of(LibraryCoordinator::Selection::Kind::drm));
    EXPECT_EQ(root.library().selection().kind, LibraryCoordinator::Selection::Kind::drm);
    EXPECT_TRUE(runUntil([&] { return started > 0; }));
    settle();
    EXPECT_EQ(started, 1);
    // The rest of the start ran too: Apple Music's songs reached the library.
    for (int i = 0; i < 10; ++i)
        settle();
    EXPECT_EQ(root.library().appleMusicTracks().size(), 1);
}

// The graph is made on a worker and taken in a turn of the event loop: what its making throws
// must stay there, and the run goes on with its library, silent, saying so at the start and at a
// play after the alert was closed.
TEST_F(RootModelTest, AStartWhoseAudioGraphCannotBeMadeGoesOnWithoutSoundAndSaysSo)
{
    Platform platform = platformOnFakes();
    platform.makeGraph = []() -> std::unique_ptr<AudioGraph> {
        throw std::runtime_error("no thread for the stretchers");
    };
    int started = 0;
    RootModel root(std::move(platform), [&] { ++started; });
    ASSERT_NO_THROW(EXPECT_TRUE(runUntil([&] { return started > 0; })));

    EXPECT_EQ(root.playback().playbackError(), RootModel::soundFailureMessage);
    EXPECT_TRUE(RootModel::soundFailureMessage.startsWith(QStringLiteral("Keine Tonausgabe: ")));
    EXPECT_TRUE(DebugLog::shared().text().contains(QStringLiteral("no thread for the stretchers")));
    EXPECT_TRUE(root.library().createPlaylist(QStringLiteral("Salsa")).has_value());

    root.playback().setPlaybackError(std::nullopt);
    const QString path = dataHome_.filePath(QStringLiteral("Rumba.wav"));
    ASSERT_TRUE(test::writeWav(path, test::sineStereo(440, 2, 48000), 48000));
    ASSERT_NO_THROW(root.playback().play(path));
    settle();
    EXPECT_TRUE(root.playback().isPlaying());
    EXPECT_EQ(root.playback().playbackError(), RootModel::soundFailureMessage);
}

TEST_F(RootModelTest, ARootThatGoesDuringItsStartEndsCleanlyAndIsNeverStarted)
{
    HeldOpening opening;
    Platform platform = platformOnFakes();
    platform.openDatabase = opening.opener();
    int started = 0;
    auto root = std::make_unique<RootModel>(std::move(platform), [&] { ++started; });
    std::thread releaser = opening.releaseSoon();
    root.reset();
    // Gone only after its worker: nothing it made outlives it.
    EXPECT_TRUE(opening.opened);
    releaser.join();
    settle();
    EXPECT_EQ(started, 0);
    // The data folder is free again.
    EXPECT_NO_THROW(start());
}

// A root that goes while another program holds the library file stops waiting for the file at
// once, rather than at the end of the wait's limit, and is never started.
TEST_F(RootModelTest, ARootThatGoesWhileTheLibraryIsHeldStopsWaitingForIt)
{
    (void)start();
    settle();
    root_.reset();
    test::OtherConnection other(Database::defaultPath());
    other.exec(QStringLiteral("PRAGMA locking_mode = EXCLUSIVE"));
    other.exec(QStringLiteral("BEGIN EXCLUSIVE"));
    Platform platform = platformOnFakes();
    platform.databaseWaitLimit = std::chrono::seconds(60);
    int started = 0;
    auto root = std::make_unique<RootModel>(std::move(platform), [&] { ++started; });
    QSignalSpy busy(root.get(), &RootModel::databaseBusy);
    ASSERT_TRUE(runUntil([&] { return busy.count() > 0; }));

    const auto going = std::chrono::steady_clock::now();
    root.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - going, std::chrono::seconds(20))
        << "the root waited for the held file";
    settle();
    EXPECT_EQ(started, 0);
}

// Another program holds the library file: locked so that not even a read gets through, or held
// for writing while others may still read (the start's first write, and so the stored rows behind
// it, would wait just the same). The start says so and waits; once the file is free it opens it
// with everything stored, never an empty library in memory whose changes would vanish. Held past
// the wait's limit, the start ends instead, telling why, and builds nothing. The debug log tells
// the wait once as it begins and once as it ends, however many tries it took.
TEST_F(RootModelTest, AStartWaitsForALibraryAnotherProgramHoldsAndNeverRunsWithoutIt)
{
    start().library().createPlaylist(QStringLiteral("Tango-Abend"));
    settle();
    root_.reset();
    const QString path = Database::defaultPath();
    for (const bool readable : {false, true}) {
        for (const bool letGo : {true, false}) {
            SCOPED_TRACE(readable ? "held for writing" : "locked whole");
            SCOPED_TRACE(letGo ? "let go" : "held on");
            auto other = std::make_unique<test::OtherConnection>(path);
            if (readable) {
                other->holdWriteLock();
            } else {
                other->exec(QStringLiteral("PRAGMA locking_mode = EXCLUSIVE"));
                other->exec(QStringLiteral("BEGIN EXCLUSIVE"));
            }
            DebugLog::shared().setText({});
            Platform platform = platformOnFakes();
            platform.databaseWaitLimit = std::chrono::milliseconds(letGo ? 30000 : 2500);
            int started = 0;
            RootModel root(std::move(platform), [&] { ++started; });
            // Let go before the root goes, also after a failed check: a root that goes waits for
            // its reads of the library.
            const auto letGoFirst = qScopeGuard([&] { other.reset(); });
            QSignalSpy busy(&root, &RootModel::databaseBusy);
            QSignalSpy refused(&root, &RootModel::startRefused);

            ASSERT_TRUE(runUntil([&] { return busy.count() > 0; }));
            const QString notice = busy.first().first().toString();
            EXPECT_TRUE(notice.startsWith(Database::busyMessage(path)));
            EXPECT_FALSE(notice.contains(QStringLiteral("beschädigt")));
            EXPECT_EQ(started, 0);
            if (letGo) {
                // A few tries go by first.
                QTest::qWait(2000);
                EXPECT_EQ(started, 0);
                other.reset();
                ASSERT_TRUE(runUntil([&] { return started > 0; }));
                EXPECT_FALSE(root.databaseFailure().has_value());
                EXPECT_TRUE(runUntil([&] { return root.library().playlists().size() == 1; }));
                EXPECT_EQ(refused.count(), 0);
            } else {
                ASSERT_TRUE(runUntil([&] { return refused.count() > 0; }));
                EXPECT_TRUE(refused.first().first().toString().contains(
                    QStringLiteral("beendet sich jetzt, ohne etwas zu ändern")));
                settle();
                EXPECT_EQ(started, 0);
            }
            EXPECT_EQ(busy.count(), 1);
            const QString log = DebugLog::shared().text();
            EXPECT_EQ(log.count(path), 1) << log.toStdString();
            EXPECT_EQ(log.count(letGo ? QStringLiteral("Bibliothek nach")
                                      : QStringLiteral("Warten auf die Bibliothek nach")),
                1)
                << log.toStdString();
        }
    }
}

} // namespace
