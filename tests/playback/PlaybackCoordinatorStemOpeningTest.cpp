#include "support/PlaybackCoordinatorFixture.h"

#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <thread>

using namespace velvora;

namespace {

// drums, bass, vocals, other
constexpr std::array<double, 4> kToneA{150, 250, 350, 1000};
constexpr std::array<double, 4> kToneB{170, 270, 370, 1300};
constexpr double kFileC = 660;

class PlaybackCoordinatorStemOpeningTest : public PlaybackCoordinatorTest {
protected:
    // A 40-s stem track held at 10 s, the loop sounding alone.
    void holdTrackA(PlaybackCoordinator& player, const QString& tag)
    {
        player.play(toneStemTrack("A" + tag, 40, kToneA));
        advanceTo(clock.now() + 10);
        player.holdAmbientNow();
        clock.runPending();
        advanceTo(clock.now() + 5);
        ASSERT_TRUE(player.holdingAmbient());
        ASSERT_FALSE(transitioning());
    }
};

} // namespace

// Opening a stem track's four files can take a second; the window must not wait for it. The
// coordinator hands the opening to a worker and returns at once, the loop sounds on meanwhile,
// and the crossfade into the next track follows once the files are open.
TEST_F(PlaybackCoordinatorStemOpeningTest, TheNextTracksStemsOpenOnAWorkerWhileTheLoopSoundsOn)
{
    PlaybackCoordinator& player = start();
    changeProfile([](CrossfadeProfile& p) { p.fadeDuration = 4; });
    holdTrackA(player, {});
    player.setQueue({toneStemTrack("B", 40, kToneB)});

    QThreadPool workers;
    player.setFileOpenRunner([&workers](std::function<void()> job) { workers.start(job); });
    QSemaphore mayOpen;
    std::atomic<bool> opened = false;
    std::thread::id openedOn;
    player.setStemOpener([&](const Stems& stems, int rate) {
        openedOn = std::this_thread::get_id();
        // Opened on the calling thread, this would hold the test up here and fail it below.
        mayOpen.tryAcquire(1, 2000);
        StemPlayer::OpenedStems result = StemPlayer::open(stems, rate);
        opened = true;
        return result;
    });

    player.continueFromHold();
    EXPECT_FALSE(opened.load()) << "the main thread waited for the stem files";
    EXPECT_TRUE(openingStems());
    EXPECT_TRUE(transitioning());
    EXPECT_FALSE(player.holdingAmbient());

    // The worker is still busy: the loop of A goes on, B is not heard yet.
    startRecording();
    const double t0 = clock.now();
    advanceTo(t0 + 1);
    EXPECT_TRUE(openingStems());
    EXPECT_EQ(player.currentTitle(), QString("A"));
    EXPECT_GT(recordedTone(t0 + 0.2, t0 + 1, kToneA[3]), 0.01);
    EXPECT_LT(recordedTone(t0 + 0.2, t0 + 1, kToneB[0]), 0.005);

    mayOpen.release();
    for (int i = 0; i < 500 && openingStems(); ++i) {
        QThread::msleep(10);
        clock.runPending();
    }
    EXPECT_NE(openedOn, std::this_thread::get_id());
    ASSERT_FALSE(openingStems());
    EXPECT_TRUE(transitioning()); // the crossfade into B runs

    const double c0 = clock.now();
    advanceTo(c0 + 4.2);
    EXPECT_FALSE(transitioning());
    EXPECT_EQ(player.currentTitle(), QString("B"));
    EXPECT_TRUE(player.usingStems());
    EXPECT_TRUE(player.queue().isEmpty());
    EXPECT_GT(recordedTone(c0 + 3.5, c0 + 4.2, kToneB[0]), 0.05);
    workers.waitForDone();
}

// Whatever interrupts the wait for stem files ends in a defined resting state, and the files
// that arrive afterwards change nothing.
TEST_F(PlaybackCoordinatorStemOpeningTest, EveryInterruptionOfTheWaitEndsInARestingState)
{
    enum class Wait { holdBed, outOfHold, outOfBridge, bridgeBed, volumeIncoming };
    enum class Interrupt {
        pause,
        stop,
        stopTransitions,
        seek,
        playOther,
        holdNow,
        nextTrack,
        backIntoTrack,
        trackEnds // nothing interrupts, but the track reaches its end first
    };
    struct Case {
        const char* name;
        Wait wait;
        Interrupt interrupt;
        bool playing; // right after the interruption
        bool holding;
        bool stillOpening; // the interruption left the wait alone
        const char* titleAtEnd; // once the files have arrived and a crossfade had its time
        bool holdingAtEnd;
    };
    const Case cases[] = {
        {"hold bed, pause", Wait::holdBed, Interrupt::pause, false, false, false, "A", false},
        {"hold bed, stop", Wait::holdBed, Interrupt::stop, false, false, false, "A", false},
        {"hold bed, stopTransitions", Wait::holdBed, Interrupt::stopTransitions, true, false, false,
            "A", false},
        {"hold bed, seek", Wait::holdBed, Interrupt::seek, true, false, false, "A", false},
        {"hold bed, other track", Wait::holdBed, Interrupt::playOther, true, false, false, "C",
            false},
        {"hold bed, hold again", Wait::holdBed, Interrupt::holdNow, true, false, true, "A", true},
        {"hold bed, next track", Wait::holdBed, Interrupt::nextTrack, true, false, true, "A", true},
        {"out of hold, pause", Wait::outOfHold, Interrupt::pause, false, true, false, "A", true},
        {"out of hold, stop", Wait::outOfHold, Interrupt::stop, false, true, false, "A", true},
        {"out of hold, stopTransitions", Wait::outOfHold, Interrupt::stopTransitions, true, true,
            false, "A", true},
        {"out of hold, seek", Wait::outOfHold, Interrupt::seek, true, false, true, "B", false},
        {"out of hold, other track", Wait::outOfHold, Interrupt::playOther, true, false, false, "C",
            false},
        {"out of hold, hold again", Wait::outOfHold, Interrupt::holdNow, true, false, true, "B",
            false},
        {"out of hold, back into the track", Wait::outOfHold, Interrupt::backIntoTrack, true, false,
            true, "B", false},
        {"out of bridge, pause", Wait::outOfBridge, Interrupt::pause, false, false, false, "A",
            false},
        {"out of bridge, other track", Wait::outOfBridge, Interrupt::playOther, true, false, false,
            "C", false},
        {"bridge bed, pause", Wait::bridgeBed, Interrupt::pause, false, false, false, "A", false},
        {"bridge bed, seek", Wait::bridgeBed, Interrupt::seek, true, false, false, "A", false},
        {"bridge bed, other track", Wait::bridgeBed, Interrupt::playOther, true, false, false, "C",
            false},
        {"bridge bed, hold", Wait::bridgeBed, Interrupt::holdNow, true, false, true, "A", true},
        {"bridge bed, track ends", Wait::bridgeBed, Interrupt::trackEnds, true, false, false, "B",
            false},
        {"volume, pause", Wait::volumeIncoming, Interrupt::pause, false, false, false, "A", false},
        {"volume, seek", Wait::volumeIncoming, Interrupt::seek, true, false, false, "A", false},
        {"volume, other track", Wait::volumeIncoming, Interrupt::playOther, true, false, false, "C",
            false},
        {"volume, hold", Wait::volumeIncoming, Interrupt::holdNow, true, false, true, "A", true},
        {"volume, track ends", Wait::volumeIncoming, Interrupt::trackEnds, true, false, false, "B",
            false},
    };

    int round = 0;
    for (const Case& c : cases) {
        PlaybackCoordinator& player = start();
        changeProfile([](CrossfadeProfile& p) {
            p.fadeDuration = 4;
            p.ambientOffset = 4;
            p.ambientHold = 2;
        });
        const QString tag = QString::number(++round);
        const Track b = toneStemTrack("B" + tag, 40, kToneB);
        switch (c.wait) {
        case Wait::holdBed:
            player.play(toneStemTrack("A" + tag, 40, kToneA));
            advanceTo(clock.now() + 10);
            holdBackOpening();
            player.holdAmbientNow();
            break;
        case Wait::outOfHold:
            holdTrackA(player, tag);
            player.setQueue({b});
            holdBackOpening();
            player.continueFromHold();
            break;
        case Wait::outOfBridge: {
            player.play(toneStemTrack("A" + tag, 12, kToneA));
            player.setQueue({b});
            player.rearmTransition();
            // The bed's files open at once; the next track's are held back.
            const double limit = clock.now() + 30;
            while (!bridgeMainEnded() && clock.now() < limit)
                clock.advance(PlaybackCoordinator::tickInterval);
            holdBackOpening();
            while (!openingStems() && clock.now() < limit)
                clock.advance(PlaybackCoordinator::tickInterval);
            EXPECT_TRUE(player.inAmbientBridge()) << c.name;
            break;
        }
        case Wait::bridgeBed:
        case Wait::volumeIncoming: {
            if (c.wait == Wait::volumeIncoming)
                changeProfile([](CrossfadeProfile& p) { p.enabled = false; });
            player.play(toneStemTrack("A" + tag, 20, kToneA));
            player.setQueue({b});
            player.rearmTransition();
            holdBackOpening();
            const double limit = clock.now() + 30;
            while (!openingStems() && clock.now() < limit)
                clock.advance(PlaybackCoordinator::tickInterval);
            EXPECT_EQ(player.inAmbientBridge(), c.wait == Wait::bridgeBed) << c.name;
            EXPECT_EQ(volumeCrossfading(), false) << c.name;
            break;
        }
        }
        ASSERT_TRUE(openingStems()) << c.name;
        ASSERT_EQ(openJobs.size(), 1u) << c.name;

        switch (c.interrupt) {
        case Interrupt::pause:
            player.togglePlayPause();
            break;
        case Interrupt::stop:
            player.stop();
            break;
        case Interrupt::stopTransitions:
            player.stopTransitions();
            break;
        case Interrupt::seek:
            player.seek(0.1);
            break;
        case Interrupt::playOther:
            player.play(toneFileTrack("C" + tag, 20, kFileC, 8000));
            break;
        case Interrupt::holdNow:
            player.holdAmbientNow();
            break;
        case Interrupt::nextTrack:
            player.continueFromHold();
            break;
        case Interrupt::backIntoTrack:
            player.continueInTrack();
            break;
        case Interrupt::trackEnds:
            advanceTo(clock.now() + 5);
            break;
        }
        EXPECT_EQ(player.isPlaying(), c.playing) << c.name;
        EXPECT_EQ(player.holdingAmbient(), c.holding) << c.name;
        EXPECT_EQ(openingStems(), c.stillOpening) << c.name;
        EXPECT_FALSE(player.inAmbientBridge()) << c.name;
        EXPECT_EQ(transitioning(), c.stillOpening) << c.name;

        // The files arrive late; only a wait that is still on goes on with them.
        startRecording();
        const double t0 = clock.now();
        runOpenJobs();
        advanceTo(t0 + 6);
        EXPECT_FALSE(openingStems()) << c.name;
        EXPECT_FALSE(transitioning()) << c.name;
        EXPECT_FALSE(player.inAmbientBridge()) << c.name;
        EXPECT_EQ(player.currentTitle(), QString::fromLatin1(c.titleAtEnd) + tag) << c.name;
        EXPECT_EQ(player.holdingAmbient(), c.holdingAtEnd) << c.name;
        EXPECT_EQ(player.isPlaying(), c.playing) << c.name;
        if (!c.playing)
            EXPECT_LT(recordedRms(t0 + 1, t0 + 6), 1e-4) << c.name; // nothing sounds on
        else
            EXPECT_GT(recordedRms(t0 + 5, t0 + 6), 0.01) << c.name;
        // The old players would silence the new ones' end reports on their way out.
        coordinator.reset();
    }
}

// The bed's stems open on a worker too: a stop that comes first means the bed never sounds.
TEST_F(PlaybackCoordinatorStemOpeningTest, ABedStoppedWhileItsFilesOpenNeverSounds)
{
    PlaybackCoordinator& player = start();
    player.play(toneStemTrack("A", 20, kToneA));
    advanceTo(2);
    player.stop();
    holdBackOpening();

    player.startAmbientBed(5);
    player.stopAmbientBed();
    startRecording();
    runOpenJobs();
    advanceTo(clock.now() + 8);
    EXPECT_FALSE(hasBedToken());
    EXPECT_LT(recordedRms(clock.now() - 7.5, clock.now()), 1e-4);

    // Not stopped, the bed comes in once its files are open.
    player.startAmbientBed(5);
    const double t0 = clock.now();
    runOpenJobs();
    advanceTo(t0 + 2);
    EXPECT_TRUE(hasBedToken());
    EXPECT_GT(recordedTone(t0 + 1.5, t0 + 2, kToneA[3]), 0.01);
}
