#include "support/PlaybackCoordinatorFixture.h"

#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <thread>

using namespace velvora;
using namespace Qt::StringLiterals;

namespace {

// drums, bass, vocals, other
constexpr std::array<double, 4> kToneA{150, 250, 350, 1000};
constexpr std::array<double, 4> kToneB{170, 270, 370, 1300};
constexpr double kFileC = 660;

class PlaybackCoordinatorOpeningTest : public PlaybackCoordinatorTest {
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
TEST_F(PlaybackCoordinatorOpeningTest, TheNextTracksStemsOpenOnAWorkerWhileTheLoopSoundsOn)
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
TEST_F(PlaybackCoordinatorOpeningTest, EveryInterruptionOfTheWaitEndsInARestingState)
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
TEST_F(PlaybackCoordinatorOpeningTest, ABedStoppedWhileItsFilesOpenNeverSounds)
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

// A press must not wait for the database: on a busy machine its queue answers late. Where a
// track's stems are comes from what the library keeps in memory; here the database could not
// even tell, its table of stems being gone. The files are still looked for on disk.
TEST_F(PlaybackCoordinatorOpeningTest, APressFindsTheStemsInMemoryAndNotInTheDatabase)
{
    PlaybackCoordinator& player = start();
    const Track whole = toneStemTrack("Whole", 20, kToneA);
    const Track gap = stemTrack("Gap", 20, QStringLiteral("vocals"));
    const QHash<QUuid, Stems> inMemory = repository->database().dbQueue().read(
        [](DatabaseConnection& db) { return TrackRepository::allStems(db); });
    ASSERT_EQ(inMemory.size(), 2);
    QList<QUuid> asked;
    player.storedStems = [&](const QUuid& id) {
        asked << id;
        return inMemory.contains(id) ? std::optional<Stems>(inMemory.value(id)) : std::nullopt;
    };
    repository->database().dbQueue().write([](DatabaseConnection& db) {
        db.execute(QStringLiteral("ALTER TABLE stems RENAME TO stems_elsewhere"));
    });

    struct Case {
        const Track& track;
        bool stems;
        bool wanted; // asked for a separation
    };
    for (const Case& c : {Case{whole, true, false}, Case{gap, false, true}}) {
        wantedStems.clear();
        asked.clear();
        player.play(c.track);
        EXPECT_EQ(asked, QList<QUuid>{c.track.id}) << c.track.title.toStdString();
        clock.runPending();
        startRecording();
        const double t0 = clock.now();
        advanceTo(t0 + 1);
        EXPECT_EQ(player.usingStems(), c.stems) << c.track.title.toStdString();
        EXPECT_EQ(wantedStems.contains(c.track.title), c.wanted) << c.track.title.toStdString();
        EXPECT_TRUE(player.isPlaying());
        EXPECT_GT(recordedRms(t0 + 0.5, t0 + 1), 0.01) << c.track.title.toStdString();
    }
}

// Opening a track's files can take a second on a busy disk; the window must not wait for it,
// however the track is started. The call returns at once; meanwhile nothing sounds (or, for a
// crossfade, the playing track goes on), and the track follows once a worker has opened its
// files.
TEST_F(PlaybackCoordinatorOpeningTest, EveryStartOfATrackOpensItsFilesOnAWorker)
{
    enum class Start { stemTrack, fileTrack, bareFile, crossfadeIntoFile };
    struct Case {
        const char* name;
        Start start;
        double hertz; // what is heard once it is open
        bool stems;
    };
    const Case cases[] = {
        {"stem track", Start::stemTrack, kToneA[3], true},
        {"file track", Start::fileTrack, kFileC, false},
        {"bare file", Start::bareFile, kFileC, false},
        {"crossfade into a file track", Start::crossfadeIntoFile, kFileC, false},
    };
    QThreadPool workers;
    int round = 0;
    for (const Case& c : cases) {
        PlaybackCoordinator& player = start();
        changeProfile([](CrossfadeProfile& p) { p.fadeDuration = 2; });
        const QString tag = QString::number(++round);
        const Track file = toneFileTrack("C" + tag, 20, kFileC, 8000);
        if (c.start == Start::crossfadeIntoFile) {
            player.play(toneFileTrack("A" + tag, 6, 440, 8000));
            player.setQueue({file});
            advanceTo(clock.now() + 1);
        }

        player.setFileOpenRunner([&workers](std::function<void()> job) { workers.start(job); });
        QSemaphore mayOpen;
        std::atomic<bool> opened = false;
        std::thread::id openedOn;
        const auto hold = [&] {
            openedOn = std::this_thread::get_id();
            // Opened on the calling thread, this would hold the test up here and fail it below.
            mayOpen.tryAcquire(1, 2000);
        };
        player.setStemOpener([&](const Stems& stems, int rate) {
            hold();
            StemPlayer::OpenedStems result = StemPlayer::open(stems, rate);
            opened = true;
            return result;
        });
        player.setFileOpener([&](const QString& path, int rate) {
            hold();
            AudioEngine::OpenedFile result = AudioEngine::open(path, rate);
            opened = true;
            return result;
        });

        startRecording();
        const double t0 = clock.now();
        switch (c.start) {
        case Start::stemTrack:
            player.play(toneStemTrack("C" + tag, 20, kToneA));
            break;
        case Start::fileTrack:
            player.play(file);
            break;
        case Start::bareFile:
            player.play(file.sourcePath.localPath(), file.title);
            break;
        case Start::crossfadeIntoFile:
            // Two seconds before the end the tick asks for the next file.
            while (!openingStems() && clock.now() < t0 + 5)
                clock.advance(PlaybackCoordinator::tickInterval);
            break;
        }
        EXPECT_FALSE(opened.load()) << c.name << ": the main thread waited for the files";
        const bool crossfade = c.start == Start::crossfadeIntoFile;
        EXPECT_EQ(openingTrack() || openingStems(), true) << c.name;
        EXPECT_EQ(player.currentTitle(), (crossfade ? "A" : "C") + tag) << c.name;
        EXPECT_TRUE(player.hasTrack()) << c.name;
        EXPECT_TRUE(player.isPlaying()) << c.name;

        // The worker is still busy: the new track is not heard, the old one only in a crossfade.
        const double w0 = clock.now();
        advanceTo(w0 + 0.5);
        EXPECT_LT(recordedTone(w0 + 0.1, w0 + 0.5, c.hertz), 0.005) << c.name;
        if (crossfade)
            EXPECT_GT(recordedTone(w0 + 0.1, w0 + 0.5, 440), 0.05) << c.name;
        else
            EXPECT_LT(recordedRms(w0 + 0.1, w0 + 0.5), 1e-4) << c.name;

        mayOpen.release();
        for (int i = 0; i < 500 && (openingTrack() || openingStems()); ++i) {
            QThread::msleep(10);
            clock.runPending();
        }
        EXPECT_NE(openedOn, std::this_thread::get_id()) << c.name;
        ASSERT_FALSE(openingTrack() || openingStems()) << c.name;
        const double c0 = clock.now();
        advanceTo(c0 + 3);
        EXPECT_EQ(player.currentTitle(), "C" + tag) << c.name;
        EXPECT_EQ(player.usingStems(), c.stems) << c.name;
        EXPECT_TRUE(player.isPlaying()) << c.name;
        EXPECT_GT(recordedTone(c0 + 2.5, c0 + 3, c.hertz), 0.05) << c.name;
        workers.waitForDone();
        coordinator.reset();
    }
}

// While a track's files open, whatever comes next has the last word: a pause makes it wait
// paused (play takes that back), a seek sets where it starts, another track replaces it and its
// files are closed on the worker; the transitions' buttons find nothing to act on.
TEST_F(PlaybackCoordinatorOpeningTest, WhatComesWhileATrackOpensHasTheLastWord)
{
    enum class Then { nothing, pause, pauseAndPlay, stop, seek, otherTrack, hold, stopTransitions };
    struct Case {
        const char* name;
        Then then;
        bool playing;
        const char* title;
        double hertz;
        double startsAt; // seconds into the track
        int jobs; // handed to the worker: openings, and closings of files nobody took
    };
    const Case cases[] = {
        {"nothing", Then::nothing, true, "A", kToneA[3], 0, 1},
        {"pause", Then::pause, false, "A", kToneA[3], 0, 1},
        {"pause, then play", Then::pauseAndPlay, true, "A", kToneA[3], 0, 1},
        {"stop", Then::stop, false, "A", kToneA[3], 0, 1},
        {"seek", Then::seek, true, "A", kToneA[3], 10, 1},
        {"another track", Then::otherTrack, true, "C", kFileC, 0, 3},
        {"Ambient halten", Then::hold, true, "A", kToneA[3], 0, 1},
        {"stopTransitions", Then::stopTransitions, true, "A", kToneA[3], 0, 1},
    };
    int round = 0;
    for (const Case& c : cases) {
        PlaybackCoordinator& player = start();
        holdBackOpening();
        openJobsRun = 0;
        const QString tag = QString::number(++round);
        player.play(toneStemTrack("A" + tag, 20, kToneA));
        ASSERT_TRUE(openingTrack()) << c.name;
        switch (c.then) {
        case Then::nothing:
            break;
        case Then::pause:
            player.togglePlayPause();
            break;
        case Then::pauseAndPlay:
            player.togglePlayPause();
            player.togglePlayPause();
            break;
        case Then::stop:
            player.stop();
            break;
        case Then::seek:
            player.seek(0.5);
            break;
        case Then::otherTrack:
            player.play(toneFileTrack("C" + tag, 20, kFileC, 8000));
            break;
        case Then::hold:
            player.holdAmbientNow();
            break;
        case Then::stopTransitions:
            player.stopTransitions();
            break;
        }
        EXPECT_TRUE(openingTrack()) << c.name;
        EXPECT_EQ(player.isPlaying(), c.playing) << c.name;
        EXPECT_EQ(player.currentTitle(), QString::fromLatin1(c.title) + tag) << c.name;

        startRecording();
        const double t0 = clock.now();
        advanceTo(t0 + 1);
        // (The first 0.2 s hold the fade-out of the previous round's track.)
        EXPECT_LT(recordedRms(t0 + 0.2, t0 + 1), 1e-4) << c.name << ": nothing sounds meanwhile";
        runOpenJobs();
        EXPECT_EQ(openJobsRun, c.jobs) << c.name;
        EXPECT_FALSE(openingTrack()) << c.name;
        EXPECT_FALSE(player.holdingAmbient()) << c.name;
        EXPECT_EQ(player.isPlaying(), c.playing) << c.name;
        if (!c.playing) {
            const double p0 = clock.now();
            advanceTo(p0 + 1);
            EXPECT_LT(recordedRms(p0, p0 + 1), 1e-4) << c.name << ": it waits paused";
            EXPECT_NEAR(player.currentPosition(), c.startsAt, 0.05) << c.name;
            player.togglePlayPause();
        }
        const double c0 = clock.now();
        advanceTo(c0 + 1.5);
        EXPECT_EQ(player.currentTitle(), QString::fromLatin1(c.title) + tag) << c.name;
        EXPECT_GT(recordedTone(c0 + 0.5, c0 + 1.5, c.hertz), 0.05) << c.name;
        EXPECT_LT(recordedTone(c0 + 0.5, c0 + 1.5, kToneA[0]), c.hertz == kFileC ? 0.005 : 1.0)
            << c.name << ": the track it replaced stays silent";
        EXPECT_NEAR(player.currentPosition(), c.startsAt + 1.5, 0.3) << c.name;
        coordinator.reset();
    }
}

// A start that fails after another track played shows the state of no track whole: the time of
// the track before does not stay beside "no track".
TEST_F(PlaybackCoordinatorOpeningTest, AFailedStartLeavesNoTimeOfTheTrackBefore)
{
    PlaybackCoordinator& player = start();
    changeProfile([](CrossfadeProfile& p) { p.queueMode = false; });
    player.play(toneFileTrack("Vorher", 20, 440, 8000));
    advanceTo(clock.now() + 3);
    ASSERT_GT(player.playhead().position(), 2.0);
    const Track broken = toneFileTrack("Kaputt", 5, 440, 8000);
    {
        QFile file(broken.sourcePath.localPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray(4096, '\x33'));
    }
    player.play(broken);
    advanceTo(clock.now() + 1);
    ASSERT_TRUE(player.playbackError());
    EXPECT_FALSE(player.hasTrack());
    EXPECT_EQ(player.duration(), 0.0);
    EXPECT_EQ(player.playhead().position(), 0.0);
}

// A start whose file cannot be opened is reported; in a run (queue mode) the next queued track
// takes its place, as the play list counts on for a track that cannot be played. The report stays
// while the next track starts and plays: only the alert that shows it clears it, and an emptied
// report on the way would close that alert before it is read.
TEST_F(PlaybackCoordinatorOpeningTest, AFailedStartIsReportedAndARunGoesOnWithTheNextTrack)
{
    struct Case {
        const char* name;
        bool queueMode;
        bool undecodable; // else the file is missing
    };
    for (const Case c : {Case{"missing, run", true, false}, Case{"undecodable, run", true, true},
             Case{"missing, single", false, false}, Case{"undecodable, single", false, true}}) {
        PlaybackCoordinator& player = start();
        changeProfile([&c](CrossfadeProfile& p) { p.queueMode = c.queueMode; });
        const QString tag = QString::fromLatin1(c.name);
        Track broken = toneFileTrack("Kaputt " + tag, 5, 440, 8000);
        if (c.undecodable) {
            QFile file(broken.sourcePath.localPath());
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(QByteArray(4096, '\x33'));
        } else {
            ASSERT_TRUE(QFile::remove(broken.sourcePath.localPath()));
        }
        const Track next = toneFileTrack("Weiter " + tag, 5, kFileC, 8000);
        std::vector<std::optional<QString>> reports;
        QObject::connect(&player, &PlaybackCoordinator::playbackErrorChanged, &player,
            [&] { reports.push_back(player.playbackError()); });
        capturedLog().clear();
        player.play(broken);
        player.setQueue({next});
        startRecording();
        const double t0 = clock.now();
        advanceTo(t0 + 1);

        EXPECT_EQ(capturedLog().filter(u"Velvora: Laden fehlgeschlagen – "_s).size(), 1) << c.name;
        ASSERT_TRUE(player.playbackError()) << c.name;
        EXPECT_TRUE(player.playbackError()->startsWith(u"»Kaputt "_s + tag + u"« kann nicht"_s))
            << c.name;
        ASSERT_FALSE(reports.empty()) << c.name;
        EXPECT_EQ(reports.back(), player.playbackError()) << c.name;
        EXPECT_EQ(std::count(reports.begin(), reports.end(), std::nullopt), 0)
            << c.name << ": a start cleared the report before its alert was closed";
        EXPECT_EQ(player.hasTrack(), c.queueMode) << c.name;
        EXPECT_EQ(player.isPlaying(), c.queueMode) << c.name;
        EXPECT_EQ(player.queue().isEmpty(), c.queueMode) << c.name;
        if (c.queueMode) {
            EXPECT_EQ(player.currentTitle(), next.title) << c.name;
            EXPECT_GT(recordedTone(t0 + 0.5, t0 + 1, kFileC), 0.05) << c.name;
        } else {
            EXPECT_LT(recordedRms(t0 + 0.2, t0 + 1), 1e-4) << c.name;
        }
        // The alert closes.
        player.setPlaybackError(std::nullopt);
        EXPECT_FALSE(player.playbackError()) << c.name;
        coordinator.reset();
    }
}
