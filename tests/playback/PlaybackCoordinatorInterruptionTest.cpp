// Every interruption of a transition ends in a resting state: a pause, a stop, a seek, a new track
// or a hold button in each phase, then what is heard and what happens at the track's end.

#include "support/PlaybackCoordinatorFixture.h"

using namespace velvora;
using namespace Qt::StringLiterals;

namespace {

// Track A's stems: beats at 150, 250, 350 Hz, the other stem (the loop) at 1000 Hz; B's higher.
constexpr std::array<double, 4> kToneA{150, 250, 350, 1000};
constexpr std::array<double, 4> kToneB{170, 270, 370, 1300};
constexpr double kFileA = 440;
constexpr double kFileB = 660;

// How the phase is reached, in track A's seconds.
enum class Setup {
    // Stem track A (20 s), stem track B queued; the bridge from 10 s, A ends at 20 s, the loop
    // holds alone to 25 s, B fades in to 29 s.
    bridge,
    // Stem track A (40 s), nothing queued; "Ambient halten" at 10 s, the hold crossfade to 14 s.
    hold,
    // Dance school, file track A (20 s): the end fade from 14 s, the pause at 20 s.
    danceSchoolFile,
    // File track A (20 s), file track B queued: the volume crossfade from 16 s to 20 s.
    volumeFiles,
    // Stem tracks A and B (20 s each), the ambient transition off: the volume crossfade.
    volumeStems,
};

enum class Interrupt { pause, stopTransitions, seekBack, playOther, holdNow, playButton };

struct Heard {
    double hertz = 0;
    double above = -1; // the tone's level is above this (no check below 0)
    double silentHertz = 0; // and this tone is absent (no check at 0)
};

struct Case {
    const char* name;
    Setup setup;
    double at; // track A's seconds
    Interrupt interrupt;
    double playAt; // togglePlayPause at this second; 0 for none
    // Right after the interruption.
    bool playing, holding, bridge, transitioning;
    // One second from half a second after the last action.
    Heard heard;
    // Then, at `endAt`: the title, whether it plays, and the runs finished.
    double endAt;
    const char* endTitle;
    bool endPlaying;
    int runsEnded;
};

class PlaybackCoordinatorInterruptionTest : public PlaybackCoordinatorTest { };

} // namespace

TEST_F(PlaybackCoordinatorInterruptionTest, EveryInterruptionEndsInARestingState)
{
    const Case cases[] = {
        // The loop alone after A's end: A is parked at its end, play moves on to B.
        {"bridge alone, pause", Setup::bridge, 21.5, Interrupt::pause, 22.5, false, false, false,
            false, {kToneB[0], 0.1, kToneA[3]}, 44, "B", false, 1},
        {"bridge alone, stopTransitions", Setup::bridge, 21.5, Interrupt::stopTransitions, 22.5,
            false, false, false, false, {kToneB[0], 0.1, kToneA[3]}, 44, "B", false, 1},
        // Into a hold at the end: the loop sounds on and nothing moves on.
        {"bridge alone, Ambient halten", Setup::bridge, 21.5, Interrupt::holdNow, 0, true, true,
            false, false, {kToneA[3], 0.005, kToneA[0]}, 40, "A", true, 0},
        // The crossfade out of the loop is completed at once: B stands paused where it was.
        {"loop crossfade, pause", Setup::bridge, 26.5, Interrupt::pause, 27.5, false, false, false,
            false, {kToneB[0], 0.1, kToneA[3]}, 48, "B", false, 1},
        // A new track replaces it; the queue stays.
        {"loop crossfade, new track", Setup::bridge, 26.5, Interrupt::playOther, 0, true, false,
            false, false, {kFileB, 0.3, kToneB[0]}, 48, "B", true, 0},
        // The loop under the track stops; A plays to its end, B follows plainly.
        {"bridge under track, pause", Setup::bridge, 12, Interrupt::pause, 13, false, false, false,
            false, {kToneA[0], 0.1, 0}, 23, "B", true, 0},
        // The hold crossfade is undone: A at full level, ended at 41 s, the run finished.
        {"hold crossfade, pause", Setup::hold, 12, Interrupt::pause, 13, false, false, false, false,
            {kToneA[0], 0.1, 0}, 43, "A", false, 1},
        // A hold stays a hold through a pause.
        {"holding, pause", Setup::hold, 16, Interrupt::pause, 17, false, true, false, false,
            {kToneA[3], 0.005, kToneA[0]}, 45, "A", true, 0},
        // A seek back undoes the end fade; the new pass fades and waits again at its end.
        {"dance-school fade, seek", Setup::danceSchoolFile, 16, Interrupt::seekBack, 0, true, false,
            false, false, {kFileA, 0.3, 0}, 35, "A", false, 0},
        // Play in the pause at the end acts as "Weiter": the track again from its start.
        {"single pause, play", Setup::danceSchoolFile, 21, Interrupt::playButton, 0, true, false,
            false, false, {kFileA, 0.3, 0}, 42, "A", false, 0},
        // A seek back undoes the volume crossfade; A crossfades into B again near its end.
        {"volume crossfade, seek", Setup::volumeFiles, 17, Interrupt::seekBack, 0, true, false,
            false, false, {kFileA, 0.3, kFileB}, 36, "B", true, 0},
        // "Ambient halten" undoes the volume crossfade and holds A (its crossfade into the loop).
        {"volume crossfade, Ambient halten", Setup::volumeStems, 17, Interrupt::holdNow, 0, true,
            true, false, true, {kToneA[3], 0.005, kToneB[0]}, 30, "A", true, 0},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlaybackCoordinator& player = start();
        // The previous case saved its profile.
        changeProfile([](CrossfadeProfile& p) { p = CrossfadeProfile{}; });
        const QString tag = QString::fromLatin1(c.name).replace(u' ', u'_').replace(u',', u'_');
        Track a;
        switch (c.setup) {
        case Setup::bridge:
            changeProfile([](CrossfadeProfile& p) {
                p.ambientOffset = 10;
                p.fadeDuration = 4;
                p.ambientHold = 5;
            });
            a = toneStemTrack("A" + tag, 20, kToneA);
            player.play(a);
            player.setQueue({toneStemTrack("B" + tag, 20, kToneB)});
            player.rearmTransition();
            break;
        case Setup::hold:
            changeProfile([](CrossfadeProfile& p) { p.fadeDuration = 4; });
            a = toneStemTrack("A" + tag, 40, kToneA);
            player.play(a);
            break;
        case Setup::danceSchoolFile:
            changeProfile([](CrossfadeProfile& p) { p.danceSchoolMode = true; });
            a = toneFileTrack("A" + tag, 20, kFileA, 8000);
            player.play(a);
            break;
        case Setup::volumeFiles:
            changeProfile([](CrossfadeProfile& p) { p.fadeDuration = 4; });
            a = toneFileTrack("A" + tag, 20, kFileA, 8000);
            player.play(a);
            player.setQueue({toneFileTrack("B" + tag, 20, kFileB, 8000)});
            break;
        case Setup::volumeStems:
            changeProfile([](CrossfadeProfile& p) {
                p.fadeDuration = 4;
                p.enabled = false;
            });
            a = toneStemTrack("A" + tag, 20, kToneA);
            player.play(a);
            player.setQueue({toneStemTrack("B" + tag, 20, kToneB)});
            player.rearmTransition();
            break;
        }
        const double t0 = clock.now();
        startRecording();
        // The hold starts at 10 s and is then interrupted.
        if (c.setup == Setup::hold) {
            advanceTo(t0 + 10);
            player.holdAmbientNow();
            clock.runPending(); // the loop's copy of the stems is open
            ASSERT_TRUE(player.holdingAmbient());
        }
        advanceTo(t0 + c.at);

        switch (c.interrupt) {
        case Interrupt::pause:
            player.togglePlayPause();
            break;
        case Interrupt::stopTransitions:
            player.stopTransitions();
            break;
        case Interrupt::seekBack:
            player.seek(0.1);
            break;
        case Interrupt::playOther:
            player.play(toneFileTrack("C" + tag, 20, kFileB, 8000));
            break;
        case Interrupt::holdNow:
            player.holdAmbientNow();
            clock.runPending();
            break;
        case Interrupt::playButton:
            ASSERT_TRUE(player.awaitingSingleResume());
            player.togglePlayPause();
            break;
        }
        EXPECT_EQ(player.isPlaying(), c.playing);
        EXPECT_EQ(player.holdingAmbient(), c.holding);
        EXPECT_EQ(player.inAmbientBridge(), c.bridge);
        EXPECT_EQ(transitioning(), c.transitioning);
        EXPECT_FALSE(volumeCrossfading());
        EXPECT_FALSE(player.awaitingSingleResume());

        double last = c.at;
        if (c.playAt > 0) {
            advanceTo(t0 + c.playAt);
            player.togglePlayPause();
            EXPECT_TRUE(player.isPlaying());
            last = c.playAt;
        }
        advanceTo(t0 + last + 1.6);
        const double from = t0 + last + 0.5;
        const double to = from + 1.0;
        EXPECT_GT(recordedTone(from, to, c.heard.hertz), c.heard.above) << "heard";
        if (c.heard.silentHertz > 0) {
            EXPECT_LT(recordedTone(from, to, c.heard.silentHertz), 0.005) << "silent";
        }

        advanceTo(t0 + c.endAt);
        EXPECT_TRUE(player.currentTitle() && player.currentTitle()->startsWith(c.endTitle))
            << player.currentTitle().value_or(u"–"_s).toStdString();
        EXPECT_EQ(player.isPlaying(), c.endPlaying);
        EXPECT_EQ(runsFinished, c.runsEnded);
        coordinator.reset();
        runsFinished = 0;
    }
}
