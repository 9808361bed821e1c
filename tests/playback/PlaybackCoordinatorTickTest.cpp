#include "support/AudioFixtures.h"
#include "support/PlaybackCoordinatorFixture.h"

using namespace velvora;

namespace {

class PlaybackCoordinatorTickTest : public PlaybackCoordinatorTest {
protected:
    void setProfile(const std::function<void(CrossfadeProfile&)>& change)
    {
        CrossfadeProfile profile = coordinator->profile();
        change(profile);
        coordinator->setProfile(profile);
    }

    // Ticks until the tick asks for a volume crossfade; returns the file time it saw then.
    std::optional<double> fileTimeAtCrossfadeRequest(double untilSeconds)
    {
        while (clock.now() < untilSeconds) {
            clock.advance(PlaybackCoordinator::tickInterval);
            if (requestedCrossfade())
                return coordinator->singleEngine().currentTime();
        }
        return std::nullopt;
    }
};

} // namespace

TEST_F(PlaybackCoordinatorTickTest, WithoutTransitionsTheQueueMovesOnAtTheEnd)
{
    PlaybackCoordinator& player = start();
    setProfile([](CrossfadeProfile& p) {
        p.enabled = false;
        p.volumeEnabled = false;
    });
    player.play(fileTrack("Eins", 1.5));
    player.setQueue({fileTrack("Zwei", 1.5), fileTrack("Drei", 1.5)});
    player.updateNextTitle();
    EXPECT_EQ(player.nextTitle(), QString("Zwei"));

    advanceTo(2.0);
    EXPECT_EQ(player.currentTitle(), QString("Zwei"));
    EXPECT_EQ(player.nextTitle(), QString("Drei"));
    EXPECT_EQ(player.queue().size(), 1);
    EXPECT_TRUE(player.isPlaying());
    EXPECT_EQ(runsFinished, 0);

    // Without queue mode the run ends and the queue stays.
    setProfile([](CrossfadeProfile& p) { p.queueMode = false; });
    advanceTo(4.0);
    EXPECT_EQ(player.currentTitle(), QString("Zwei"));
    EXPECT_EQ(runsFinished, 1);
    EXPECT_EQ(player.queue().size(), 1);
    EXPECT_FALSE(player.isPlaying());
    EXPECT_TRUE(player.hasTrack());
    EXPECT_DOUBLE_EQ(player.playhead().position(), player.duration());
}

TEST_F(PlaybackCoordinatorTickTest, AFileTrackEndsOnceAndWarnsOnceBeforeItsEnd)
{
    PlaybackCoordinator& player = start();
    player.play(fileTrack("Kurz", 4));
    clock.advance(PlaybackCoordinator::tickInterval);
    EXPECT_EQ(approachingEnds, 1); // 4 s is already within the last 5 s

    advanceTo(5.0); // the tick ends the track, then the file's own end report arrives
    EXPECT_EQ(approachingEnds, 1);
    EXPECT_EQ(runsFinished, 1);
    EXPECT_TRUE(endHandled());
    reportFileEnd();
    EXPECT_EQ(runsFinished, 1);

    // Play again after the end: the file starts over and its end finishes the run again.
    player.togglePlayPause();
    advanceTo(6.0);
    EXPECT_LT(player.playhead().position(), 1.5);
    advanceTo(10.0);
    EXPECT_EQ(runsFinished, 2);
    EXPECT_EQ(approachingEnds, 2);
}

TEST_F(PlaybackCoordinatorTickTest, PlayAfterTheEndIsHeardFromTheStartAndEndsOnceMore)
{
    struct Case {
        const char* kind;
        bool stems;
    };
    for (const Case& c : {Case{"file", false}, Case{"stems", true}}) {
        coordinator.reset();
        PlaybackCoordinator& player = start();
        const QString title = QString::fromLatin1(c.kind);
        player.play(c.stems ? stemTrack(title, 2) : fileTrack(title, 2));
        clock.runPending();
        ASSERT_EQ(player.usingStems(), c.stems) << c.kind;
        runsFinished = 0;
        const double t0 = clock.now();
        advanceTo(t0 + 3.0);
        ASSERT_EQ(runsFinished, 1) << c.kind;
        ASSERT_FALSE(player.isPlaying()) << c.kind;

        startRecording();
        player.togglePlayPause();
        advanceTo(t0 + 3.8);
        EXPECT_TRUE(player.isPlaying()) << c.kind;
        EXPECT_GT(player.playhead().position(), 0.2) << c.kind;
        EXPECT_LT(player.playhead().position(), 1.0) << c.kind;
        EXPECT_GT(recordedRms(t0 + 3.3, t0 + 3.8), 0.05) << c.kind;
        EXPECT_EQ(runsFinished, 1) << c.kind;

        advanceTo(t0 + 6.0);
        EXPECT_EQ(runsFinished, 2) << c.kind;
        EXPECT_FALSE(player.isPlaying()) << c.kind;
        EXPECT_DOUBLE_EQ(player.playhead().position(), player.duration()) << c.kind;
    }
}

TEST_F(PlaybackCoordinatorTickTest, APausedTrackIsNeverEnded)
{
    PlaybackCoordinator& player = start();
    player.play(fileTrack("Pause", 2));
    advanceTo(1.0);
    player.stop();
    advanceTo(6.0);
    EXPECT_EQ(runsFinished, 0);
    EXPECT_FALSE(player.isPlaying());
    EXPECT_TRUE(player.hasTrack());
    EXPECT_NEAR(player.playhead().position(), 1.0, 0.1);
}

TEST_F(PlaybackCoordinatorTickTest, TheCrossfadeStartsItsLengthBeforeTheEndInFileSeconds)
{
    struct Case {
        double fadeDuration;
        double targetBPM; // 0: own speed
        double startsAt; // file seconds, of a 12 s track
        double length; // about
    };
    const Case cases[] = {
        {15, 0, 4.0, 8.0}, // limited to 8 s
        {1, 0, 10.0, 2.0}, // raised to 2 s
        {15, 115, 4.0, 8.0}, // at 1.15 times the speed, the same file time
    };
    for (const Case& c : cases) {
        PlaybackCoordinator& player = start();
        setProfile([&](CrossfadeProfile& p) { p.fadeDuration = c.fadeDuration; });
        player.setTargetBPMEnabled(c.targetBPM > 0);
        player.setTargetBPM(c.targetBPM);
        player.play(fileTrack("Lang", 12, 100));
        player.setQueue({fileTrack("Danach", 2)});
        const double startedAt = clock.now();

        const std::optional<double> fileTime = fileTimeAtCrossfadeRequest(startedAt + 12);
        ASSERT_TRUE(fileTime) << c.fadeDuration;
        const double speed = player.playbackSpeed();
        EXPECT_GE(*fileTime, c.startsAt) << c.fadeDuration << " " << c.targetBPM;
        EXPECT_LE(*fileTime, c.startsAt + PlaybackCoordinator::tickInterval * speed + 0.03);
        EXPECT_NEAR(clock.now() - startedAt, c.startsAt / speed, 0.15);
        EXPECT_DOUBLE_EQ(*requestedCrossfade(),
            std::min(c.length, std::max(0.5, player.duration() - *fileTime)));
        EXPECT_NEAR(*requestedCrossfade(), c.length, 0.1);
        coordinator.reset();
    }
}

TEST_F(PlaybackCoordinatorTickTest, ACrossfadeFirstSeenNearTheEndLastsHalfASecond)
{
    PlaybackCoordinator& player = start();
    player.play(fileTrack("Spaet", 10));
    clock.runPending();
    player.setQueue({fileTrack("Danach", 2)});
    player.seek(9.7 / player.duration());
    clock.advance(PlaybackCoordinator::tickInterval);
    ASSERT_TRUE(requestedCrossfade());
    EXPECT_DOUBLE_EQ(*requestedCrossfade(), 0.5);
}

TEST_F(PlaybackCoordinatorTickTest, NoTransitionIsArmedWithoutQueueModeOrInDanceSchool)
{
    PlaybackCoordinator& player = start();
    player.play(fileTrack("Lang", 6));
    player.setQueue({fileTrack("Danach", 2)});
    for (const auto& change :
        {std::function<void(CrossfadeProfile&)>([](CrossfadeProfile& p) { p.queueMode = false; }),
            std::function<void(CrossfadeProfile&)>(
                [](CrossfadeProfile& p) { p.danceSchoolMode = true; })}) {
        setProfile([](CrossfadeProfile& p) { p = CrossfadeProfile{}; });
        setProfile(change);
        player.seek(0.0);
        EXPECT_FALSE(fileTimeAtCrossfadeRequest(clock.now() + 6.5));
    }
}

TEST_F(PlaybackCoordinatorTickTest, WhileTheAmbientCueIsArmedTheTickNeitherWarnsNorEnds)
{
    PlaybackCoordinator& player = start();
    player.play(stemTrack("Erste", 3));
    clock.runPending();
    player.setQueue({stemTrack("Zweite", 3), stemTrack("Dritte", 3)});
    player.rearmTransition();
    ASSERT_TRUE(player.controller().isArmed());

    // Until the stem player reports its end, the track belongs to the bridge.
    while (player.currentTitle() == QString("Erste") && clock.now() < 25.0) {
        clock.advance(PlaybackCoordinator::tickInterval);
        if (player.currentPosition() >= player.duration() - 0.05) {
            EXPECT_FALSE(endHandled());
        }
    }
    EXPECT_EQ(approachingEnds, 0);
    EXPECT_EQ(player.currentTitle(), QString("Zweite")); // the bridge moved on
}

TEST_F(PlaybackCoordinatorTickTest, AStemTrackEndsOnce)
{
    PlaybackCoordinator& player = start();
    player.play(stemTrack("Solo", 2));
    clock.runPending();
    ASSERT_TRUE(player.usingStems());
    advanceTo(4.0); // the tick ends it, then the players report their end
    EXPECT_EQ(runsFinished, 1);
    EXPECT_FALSE(player.isPlaying());
}

TEST_F(PlaybackCoordinatorTickTest, RearmingReachesOnlyAStemTrackOutsideTransitions)
{
    PlaybackCoordinator& player = start();
    player.play(fileTrack("Datei", 3));
    clock.runPending();
    player.setQueue({stemTrack("Stems", 3)});
    player.rearmTransition();
    EXPECT_FALSE(player.controller().hasNext());

    player.play(stemTrack("Erste", 3));
    clock.runPending();
    EXPECT_TRUE(player.controller().hasNext()); // the queue already holds a stem track
    player.setQueue({fileTrack("Datei2", 2)});
    setTransitioning(true);
    player.rearmTransition();
    EXPECT_TRUE(player.controller().hasNext());
    setTransitioning(false);
    player.rearmTransition();
    EXPECT_FALSE(player.controller().hasNext()); // a file next: volume or nothing
}

// The tick decides between the transitions ten times a second; the stems of the next track are
// looked up when the queue or the stems change, never by the tick. Stems that vanish without
// notice (row or file) therefore leave the decision alone until the next change is announced
// (and, for a file, until a worker has looked for it).
TEST_F(PlaybackCoordinatorTickTest, TheTickUsesTheQueueHeadsStemsAsLastAnnounced)
{
    struct Case {
        const char* name;
        std::function<void(const Track&)> takeStemsAway;
        std::function<void(PlaybackCoordinator&)> announce;
    };
    const auto deleteRow = [this](const Track& track) {
        repository->database().dbQueue().write([&](DatabaseConnection& db) {
            db.execute(
                QStringLiteral("DELETE FROM stems WHERE track_id = ?"), {uuidText(track.id)});
        });
    };
    const auto deleteFile = [this](const Track& track) {
        ASSERT_TRUE(QFile::remove(repository->stems(track.id)->otherURL.localPath()));
    };
    const auto processed = [](PlaybackCoordinator& player) { player.rearmTransition(); };
    const auto requeued = [](PlaybackCoordinator& player) { player.setQueue(player.queue()); };
    const std::vector<Case> cases{{"row, then a processed track", deleteRow, processed},
        {"file, then a processed track", deleteFile, processed},
        {"row, then the queue written", deleteRow, requeued},
        {"file, then the queue written", deleteFile, requeued}};

    int round = 0;
    for (const Case& c : cases) {
        PlaybackCoordinator& player = start();
        const QString suffix = QString::number(++round);
        player.play(stemTrack("Jetzt" + suffix, 30));
        clock.runPending();
        const Track next = stemTrack("Danach" + suffix, 30);
        player.setQueue({next});
        ASSERT_EQ(nextTransitionKind(), TransitionKind::ambient) << c.name;

        c.takeStemsAway(next);
        clock.advance(1.0); // ten ticks
        EXPECT_EQ(nextTransitionKind(), TransitionKind::ambient) << c.name;

        c.announce(player);
        clock.runPending(); // the worker's answer
        EXPECT_EQ(nextTransitionKind(), TransitionKind::volume) << c.name;
    }
}

// Played one after the other without a transition, the next track of the queue begins where the
// one before ends: no silence between them, and neither is cut short nor heard over the other.
TEST_F(PlaybackCoordinatorTickTest, TheNextTrackOfTheQueueFollowsTheEndWithoutAHole)
{
    struct Case {
        const char* name;
        bool firstStems;
        bool nextStems;
        bool separated = false; // stems as the separation writes them (bare MP3 frames)
    };
    const Case cases[] = {
        {"file to file", false, false},
        {"file to stems", false, true},
        {"stems to stems", true, true},
        {"stems to file", true, false},
        {"separated stems to separated stems", true, true, true},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlaybackCoordinator& player = start();
        setProfile([](CrossfadeProfile& p) {
            p.enabled = false;
            p.volumeEnabled = false;
        });
        const QString n = QString::number(index++);
        const auto track = [&](const QString& title, bool stems, double hertz) {
            if (stems && c.separated)
                return separatedStemTrack(title + n, 2.0, {hertz, hertz, hertz, hertz});
            return stems ? toneStemTrack(title + n, 2.0, {hertz, hertz, hertz, hertz}, kRate)
                         : toneFileTrack(title + n, 2.0, hertz);
        };
        const double t0 = clock.now();
        player.play(track("Eins", c.firstStems, 440));
        player.setQueue({track("Zwei", c.nextStems, 660)});
        startRecording();
        advanceTo(t0 + 3.5);
        EXPECT_EQ(player.currentTitle(), "Zwei" + n);
        const std::vector<float> heard = recordedBetween(t0 + 0.5, t0 + 3.0);
        EXPECT_LT(test::longestQuiet(heard, 1e-4f, 1), kRate / 200) << "a hole between the two";
        // The first is heard whole, and alone until its end: 2 s of its tone, in 20 ms windows.
        // Only the window in which one ends and the other begins holds both.
        int firstWindows = 0, bothWindows = 0;
        for (double at = t0; at < t0 + 3.5; at += 0.02) {
            if (recordedTone(at, at + 0.02, 440) > 0.1) {
                ++firstWindows;
                bothWindows += recordedTone(at, at + 0.02, 660) > 0.1 ? 1 : 0;
            }
        }
        EXPECT_NEAR(firstWindows, 100, 2) << "the first was not heard to its end";
        EXPECT_LE(bothWindows, 1) << "the two were heard over each other";
        coordinator.reset();
        advanceTo(clock.now() + 0.2);
    }
}

// A track that followed in the queue ends where its song does too: the third of a run of
// separated stem tracks follows the second without the stems' padding between them.
TEST_F(PlaybackCoordinatorTickTest, AFollowingStemTrackEndsWhereItsSongEnds)
{
    PlaybackCoordinator& player = start();
    setProfile([](CrossfadeProfile& p) {
        p.enabled = false;
        p.volumeEnabled = false;
    });
    const double t0 = clock.now();
    player.play(separatedStemTrack(QStringLiteral("Eins"), 2.0, {440, 440, 440, 440}));
    player.setQueue({separatedStemTrack(QStringLiteral("Zwei"), 2.0, {660, 660, 660, 660}),
        separatedStemTrack(QStringLiteral("Drei"), 2.0, {880, 880, 880, 880})});
    startRecording();
    advanceTo(t0 + 5.5);
    EXPECT_EQ(player.currentTitle(), QStringLiteral("Drei"));
    const std::vector<float> heard = recordedBetween(t0 + 2.5, t0 + 5.0);
    EXPECT_LT(test::longestQuiet(heard, 1e-4f, 1), kRate / 200) << "a hole before the third";
}
