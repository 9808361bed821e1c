#include "applemusic/AppleMusicController.h"
#include "playback/MixSequencer.h"
#include "support/FakeMusicService.h"
#include "support/PlaybackCoordinatorFixture.h"

using namespace velvora;

namespace {

// The sequencer on the real coordinator, which renders short files on the virtual clock.
class MixSequencerCoordinatorTest : public PlaybackCoordinatorTest {
protected:
    void SetUp() override
    {
        PlaybackCoordinatorTest::SetUp();
        start();
        CrossfadeProfile profile = coordinator->profile();
        profile.enabled = false;
        profile.volumeEnabled = false;
        profile.overlapEnabled = false;
        coordinator->setProfile(profile);
        sequencer = std::make_unique<MixSequencer>(*coordinator, apple, clock);
    }

    void TearDown() override
    {
        sequencer.reset();
        PlaybackCoordinatorTest::TearDown();
    }

    Track appleTrack(const QString& title, const QString& id)
    {
        service.library.push_back(test::fakeSong(id, title, 30.0));
        Track track = makeTrack(title, QString());
        track.appleMusicID = id;
        return track;
    }

    test::FakeMusicService service{clock};
    AppleMusicController apple{service, clock};
    std::unique_ptr<MixSequencer> sequencer;
};

} // namespace

TEST_F(MixSequencerCoordinatorTest, ALocalRunPlaysThroughTheCoordinatorAndHandsOverAtItsEnd)
{
    const Track first = fileTrack("Eins", 1.5);
    const Track second = fileTrack("Zwei", 1.5);
    sequencer->playAll({first, second, appleTrack("Apple", "am1")});
    EXPECT_EQ(coordinator->currentTitle(), QString("Eins"));
    ASSERT_EQ(coordinator->queue().size(), 1);
    EXPECT_EQ(coordinator->nextTitle(), QString("Zwei"));
    EXPECT_EQ(wantedStems, QStringList({"Eins", "Zwei"}));

    advanceTo(2.0); // the coordinator moves on through its queue, the list follows
    EXPECT_EQ(coordinator->currentTitle(), QString("Zwei"));
    EXPECT_EQ(sequencer->currentIndex(), 1);

    advanceTo(4.0); // the run's end starts the Apple Music entry
    EXPECT_EQ(sequencer->currentIndex(), 2);
    EXPECT_TRUE(apple.isActive());
    EXPECT_FALSE(coordinator->isPlaying());
    EXPECT_EQ(service.fakePlayer().calls().filter("setQueue"), QStringList({"setQueue:am1"}));

    // Gone, the sequencer leaves the coordinator's callbacks harmless.
    sequencer.reset();
    ASSERT_FALSE(coordinator->onHoldResumeExternal && coordinator->onHoldResumeExternal());
    if (coordinator->onRunFinished)
        coordinator->onRunFinished();
}

TEST_F(MixSequencerCoordinatorTest, WithOverlapsTheTwoPlayersSoundTogetherAcrossTheBorder)
{
    CrossfadeProfile profile = coordinator->profile();
    profile.overlapEnabled = true;
    coordinator->setProfile(profile);
    test::FakeMusicPlayer& player = service.fakePlayer();

    // Local to Apple Music: five seconds before its end the local track fades and plays on.
    sequencer->playAll({fileTrack("Eins", 8), appleTrack("Apple", "am1"), fileTrack("Zwei", 4)});
    advanceTo(3.5);
    EXPECT_EQ(sequencer->currentIndex(), 1);
    EXPECT_TRUE(apple.isActive());
    EXPECT_TRUE(coordinator->isPlaying());
    advanceTo(9.0); // its end changes nothing
    EXPECT_EQ(sequencer->currentIndex(), 1);
    EXPECT_TRUE(apple.isActive());

    // Apple Music to local: five seconds before the song's end the local track comes in.
    player.setTime(25.0);
    advanceTo(9.5);
    EXPECT_EQ(sequencer->currentIndex(), 2);
    EXPECT_EQ(coordinator->currentTitle(), QString("Zwei"));
    EXPECT_TRUE(coordinator->isPlaying());
    EXPECT_TRUE(apple.isActive()) << "until its song has ended";
    advanceTo(15.5);
    EXPECT_FALSE(apple.isActive());
}

TEST_F(MixSequencerCoordinatorTest, AnEditDuringAVolumeCrossfadeReachesTheCoordinatorAfterIt)
{
    CrossfadeProfile profile = coordinator->profile();
    profile.volumeEnabled = true;
    profile.fadeDuration = 1;
    coordinator->setProfile(profile);
    const Track third = fileTrack("Drei", 6);
    sequencer->playAll({fileTrack("Eins", 6), fileTrack("Zwei", 6), third, fileTrack("Vier", 6)});

    double t = 0;
    while (!coordinator->volumeCrossfading() && t < 6) {
        t += 0.1;
        advanceTo(t);
    }
    ASSERT_TRUE(coordinator->volumeCrossfading());
    sequencer->remove(third.id);

    advanceTo(t + 2.8); // the crossfade has ended, "Zwei" plays on
    ASSERT_FALSE(coordinator->volumeCrossfading());
    EXPECT_EQ(coordinator->currentTitle(), QString("Zwei"));
    ASSERT_EQ(coordinator->queue().size(), 1);
    EXPECT_EQ(coordinator->queue().first().title, QString("Vier"));
}

TEST_F(MixSequencerCoordinatorTest, TheSameTrackAnnouncedAgainKeepsItsPlaceInTheList)
{
    CrossfadeProfile profile = coordinator->profile();
    profile.fadeDuration = 2;
    coordinator->setProfile(profile);
    const Track twice = toneStemTrack("Zweimal", 30, {110, 220, 330, 440});
    const Track middle = fileTrack("Mitte", 2);
    const Track last = fileTrack("Ende", 2);
    const Track extra = fileTrack("Neu", 2);

    // Reloaded after its row was edited, or "Weiter im Titel" out of a hold: the entry that
    // plays stays current, and an entry added then lands behind the rest of the run.
    enum class Again { reload, continueInTrack };
    for (const Again again : {Again::reload, Again::continueInTrack}) {
        sequencer->playAll({twice, middle, twice, last});
        const double t0 = clock.now();
        advanceTo(t0 + 1.0);
        ASSERT_EQ(sequencer->currentIndex(), 0);
        if (again == Again::reload) {
            coordinator->reloadCurrentTrack(twice.id);
        } else {
            coordinator->holdAmbientNow();
            clock.runPending(); // the loop's copy of the stems is open
            ASSERT_TRUE(coordinator->holdingAmbient());
            advanceTo(t0 + 3.5);
            coordinator->continueInTrack();
        }
        advanceTo(t0 + 6.0);
        ASSERT_EQ(coordinator->currentTitle(), QString("Zweimal"));
        EXPECT_EQ(sequencer->currentIndex(), 0) << static_cast<int>(again);

        sequencer->enqueue(extra);
        QStringList queued;
        for (const Track& track : coordinator->queue())
            queued << track.title;
        EXPECT_EQ(queued, QStringList({"Mitte", "Zweimal", "Ende", "Neu"}))
            << static_cast<int>(again);
    }

    // A track that stands twice in a row is still followed to its second place.
    const Track once = fileTrack("Kurz", 1.5);
    sequencer->playAll({once, once, last});
    advanceTo(clock.now() + 2.0);
    EXPECT_EQ(coordinator->currentTitle(), QString("Kurz"));
    EXPECT_EQ(sequencer->currentIndex(), 1);
}

// A double-click on a file that cannot be decoded while a list plays: the list goes on with its
// next track, and the failure stays reported for the alert while that track plays.
TEST_F(MixSequencerCoordinatorTest, ATrackPlayedNowThatCannotBeDecodedIsReportedWhileTheListGoesOn)
{
    sequencer->playAll({fileTrack("Eins", 5), fileTrack("Zwei", 5)});
    advanceTo(1.0);
    Track broken = fileTrack("Kaputt", 5);
    {
        QFile file(broken.sourcePath.localPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray(4096, '\x33'));
    }
    sequencer->playNow(broken);
    advanceTo(2.0);
    EXPECT_EQ(coordinator->currentTitle(), QString("Zwei"));
    EXPECT_TRUE(coordinator->isPlaying());
    ASSERT_TRUE(coordinator->playbackError());
    EXPECT_TRUE(coordinator->playbackError()->startsWith(QStringLiteral("»Kaputt« kann nicht")));
}

// After a run has played to its end, an import stops the play list and plays its first file as it
// is. The run stays over however that file fares: no entry of it comes back as the next one, and
// the coordinator's queue stays empty.
TEST_F(MixSequencerCoordinatorTest, AFilePlayedAfterTheRunEndedBringsNoEntryOfItBack)
{
    const QString broken = home.filePath(QStringLiteral("Kaputt.mp3"));
    {
        QFile file(broken);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, '\x33'));
    }
    const QString good = writeTone(QStringLiteral("Neu.wav"), 3);
    for (const QString& first : {broken, good}) {
        SCOPED_TRACE(first.toStdString());
        sequencer->playAll({fileTrack("Eins", 1.5)});
        advanceTo(clock.now() + 2.0);
        ASSERT_TRUE(coordinator->stoppedAtEnd());
        ASSERT_TRUE(sequencer->upcomingEntries().isEmpty());

        // What an import does to playback.
        sequencer->stop();
        coordinator->play(first);
        advanceTo(clock.now() + 0.5);

        EXPECT_EQ(coordinator->playbackError().has_value(), first == broken);
        EXPECT_EQ(coordinator->isPlaying(), first == good);
        EXPECT_FALSE(sequencer->currentEntry());
        EXPECT_TRUE(sequencer->upcomingEntries().isEmpty());
        EXPECT_TRUE(coordinator->queue().isEmpty());
        EXPECT_FALSE(coordinator->nextTitle());
        coordinator->setPlaybackError(std::nullopt);
    }
}
