#include "library/LibraryCoordinator.h"
#include "support/EventLoop.h"
#include "support/FakeLibraryBackend.h"
#include "support/PlaybackCoordinatorFixture.h"

#include <QFile>

using namespace velvora;
using namespace Qt::StringLiterals;

namespace {

constexpr std::array<double, 4> kToneA{150, 250, 350, 1000};
constexpr std::array<double, 4> kToneB{170, 270, 370, 1300};

class PlaybackCoordinatorStemsTest : public PlaybackCoordinatorTest {
protected:
    // Every table renamed away: whatever asks the database from now on gets an error.
    void takeTheDatabaseAway()
    {
        repository->database().dbQueue().write([](DatabaseConnection& db) {
            const QList<QVariant> tables = db.fetchColumn(
                u"SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"_s);
            for (const QVariant& table : tables)
                db.execute(u"ALTER TABLE \"%1\" RENAME TO \"gone_%1\""_s.arg(table.toString()));
        });
    }

    // What the library would hold in memory once it has read the database.
    void keepStemsInMemory(PlaybackCoordinator& player)
    {
        const QHash<QUuid, Stems> known = repository->database().dbQueue().read(
            [](DatabaseConnection& db) { return TrackRepository::allStems(db); });
        player.storedStems = [known](const QUuid& id) {
            return known.contains(id) ? std::optional<Stems>(known.value(id)) : std::nullopt;
        };
    }

    [[nodiscard]] static QStringList logLines() { return capturedLog().filter(u"Velvora:"_s); }
};

} // namespace

// Where a track's stems are is asked on every press: it must not wait for a busy database. Here
// the database answers nothing at all, and a play, a volume crossfade into the next track, a hold
// and the way back into the track all take their stems from memory.
TEST_F(PlaybackCoordinatorStemsTest, NoPressAsksTheDatabase)
{
    PlaybackCoordinator& player = start();
    changeProfile([](CrossfadeProfile& p) {
        p.transitionOrder
            = {TransitionKind::volume, TransitionKind::ambient, TransitionKind::overlap};
    });
    const Track a = toneStemTrack("A", 12, kToneA);
    const Track b = toneStemTrack("B", 40, kToneB);
    keepStemsInMemory(player);
    takeTheDatabaseAway();
    capturedLog().clear();

    player.play(a);
    player.setQueue({b});
    advanceTo(clock.now() + 1);
    EXPECT_TRUE(player.usingStems());
    EXPECT_EQ(nextTransitionKind(), TransitionKind::volume);

    advanceTo(clock.now() + 11.5); // the crossfade's 8 s end with A
    EXPECT_EQ(player.currentTrackID(), b.id);
    EXPECT_TRUE(player.usingStems());

    player.holdAmbientNow();
    clock.runPending();
    EXPECT_TRUE(player.holdingAmbient());
    EXPECT_TRUE(player.host().standby().isLooping()); // the stems' second copy

    advanceTo(clock.now() + 9); // the track has faded out under the loop
    player.continueInTrack();
    const double t0 = clock.now();
    advanceTo(t0 + 10); // and faded in again
    EXPECT_FALSE(player.holdingAmbient());
    EXPECT_TRUE(player.usingStems());
    EXPECT_EQ(player.currentTrackID(), b.id);
    startRecording();
    advanceTo(t0 + 11);
    EXPECT_GT(recordedTone(t0 + 10.2, t0 + 11, kToneB[0]), 0.05);
    EXPECT_EQ(logLines(), QStringList());
}

// The disk is not asked on a press either: stems that have gone from it since their separation
// show when they are opened. The track then plays its file, the failure is logged, new stems are
// asked for, and the track is not tried with those stems again until it has been processed.
TEST_F(PlaybackCoordinatorStemsTest, StemFilesGoneFromTheDiskFallBackToTheFileWithALogLine)
{
    PlaybackCoordinator& player = start();
    const Track track = toneStemTrack("Weg", 20, kToneA);
    const Stems stems = *repository->stems(track.id);
    keepStemsInMemory(player);
    ASSERT_TRUE(QFile::remove(stems.bassURL.localPath()));
    capturedLog().clear();

    player.play(track);
    const double t0 = clock.now();
    startRecording();
    advanceTo(t0 + 1);
    EXPECT_FALSE(player.usingStems());
    EXPECT_TRUE(player.isPlaying());
    EXPECT_GT(recordedTone(t0 + 0.5, t0 + 1, kToneA[3]), 0.3); // the file is the "other" tone
    const QStringList lines = logLines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().startsWith(u"Velvora: Stems laden fehlgeschlagen – "_s));
    EXPECT_EQ(wantedStems, QStringList{track.title});
    EXPECT_FALSE(player.hasStems(track));

    player.play(track);
    advanceTo(clock.now() + 1);
    EXPECT_FALSE(player.usingStems());
    EXPECT_EQ(logLines().size(), 1);

    // Separated anew (into the same place): the processed track plays its stems again.
    repository->saveStems(toneStems(track, 20, kToneA));
    player.reloadCurrentTrack(track.id);
    player.play(track);
    advanceTo(clock.now() + 1);
    EXPECT_TRUE(player.usingStems());
    EXPECT_EQ(logLines().size(), 1);
}

// The library's memory is what a press reads: a track processed since the start plays its stems,
// a deleted track's stems are gone, as the composition root wires the two.
TEST_F(PlaybackCoordinatorStemsTest, APressPlaysWhatTheLibraryKnowsOfStems)
{
    const Track known = toneStemTrack("Bekannt", 20, kToneA);
    Track fresh = toneFileTrack("Neu", 20, kToneB[3]);
    fresh.fileHash = fresh.title;
    fresh = repository->save(fresh);
    test::FakeLibraryBackend service;
    LibraryCoordinator library(service, *repository, clock);
    // The library knows the stems once its start-up reads are in.
    ASSERT_TRUE(test::runUntil([&] { return library.storedTracksLoaded().isFinished(); }));
    PlaybackCoordinator& player = start();
    player.storedStems = [&library](const QUuid& id) { return library.stemsOfTrack(id); };

    struct Step {
        const char* name;
        std::function<void()> change;
        const Track& track;
        bool stems;
    };
    const Step steps[] = {
        {"known from the start", [] {}, known, true},
        {"not yet processed", [] {}, fresh, false},
        {"processed",
            [&] {
                // What the composition root does when a job has ended.
                repository->saveStems(toneStems(fresh, 20, kToneB));
                library.refreshTrack(fresh.id);
                player.reloadCurrentTrack(fresh.id);
                // The row is read on the database's thread.
                ASSERT_TRUE(
                    test::runUntil([&] { return library.stemsOfTrack(fresh.id).has_value(); }));
            },
            fresh, true},
        {"deleted", [&] { library.deleteTrack(known.id); }, known, false},
    };
    for (const Step& s : steps) {
        s.change();
        player.play(s.track);
        advanceTo(clock.now() + 1);
        EXPECT_EQ(player.usingStems(), s.stems) << s.name;
        EXPECT_EQ(player.hasStems(s.track), s.stems) << s.name;
        EXPECT_TRUE(player.isPlaying()) << s.name;
    }
    EXPECT_EQ(wantedStems, (QStringList{fresh.title, known.title}));
    EXPECT_EQ(logLines(), QStringList());
}

// Neither "Ambient halten" nor a change of the queue looks for stem files on the main thread:
// both take what the library knows, and a worker finds what has gone. Here every stem file has
// gone from the disk, and the worker is held back: until it has run, nothing is decided as the
// disk would have it. Then the next track comes in by a volume crossfade, as a track without
// stems does, and the hold loops the playing track itself, with a log line.
TEST_F(PlaybackCoordinatorStemsTest, TheHoldAndTheQueueLeaveTheStemFilesToAWorker)
{
    PlaybackCoordinator& player = start();
    const Track playing = toneStemTrack("Jetzt", 40, kToneA);
    const Track next = toneStemTrack("Danach", 40, kToneB);
    keepStemsInMemory(player);
    player.play(playing);
    advanceTo(clock.now() + 5);
    ASSERT_TRUE(player.usingStems());
    for (const Track& track : {playing, next}) {
        const Stems stems = *repository->stems(track.id);
        for (const Location* file :
            {&stems.drumsURL, &stems.bassURL, &stems.vocalsURL, &stems.otherURL})
            ASSERT_TRUE(QFile::remove(file->localPath()));
    }
    holdBackOpening();
    capturedLog().clear();

    player.setQueue({next});
    player.rearmTransition();
    EXPECT_EQ(nextTransitionKind(), TransitionKind::ambient) << "the main thread asked the disk";
    EXPECT_TRUE(player.controller().hasNext());
    runOpenJobs();
    EXPECT_EQ(nextTransitionKind(), TransitionKind::volume);
    EXPECT_FALSE(player.controller().hasNext()) << "the bridge's cue is still armed";

    StemPlayer& track = player.host().active();
    player.holdAmbientNow();
    EXPECT_TRUE(openingStems()) << "the main thread asked the disk";
    EXPECT_FALSE(track.isLooping());
    runOpenJobs();
    EXPECT_TRUE(player.holdingAmbient());
    EXPECT_FALSE(transitioning());
    EXPECT_EQ(&player.host().active(), &track);
    EXPECT_TRUE(track.isLooping());
    EXPECT_TRUE(player.isAmbient());
    const QStringList lines = logLines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(
        lines.first().startsWith(u"Velvora: Crossfade-Hold – Stems laden fehlgeschlagen: "_s));
}
