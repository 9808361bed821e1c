// Every interruption of a transition ends in a resting state: a pause, a stop, a seek, a new track
// or a hold button in each phase, then what is heard and what happens at the track's end. And
// whatever the teacher presses in whatever phase, the player shows playing exactly while
// something is heard.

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
enum class Scene {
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
    // Stem track A (40 s), nothing queued.
    stems,
    // Dance school, stem track A (20 s): the bridge from 10 s, the hold at the end from 20 s.
    danceSchoolStems,
};

enum class Interrupt { pause, stopTransitions, seekBack, playOther, holdNow, playButton };

struct Heard {
    double hertz = 0;
    double above = -1; // the tone's level is above this (no check below 0)
    double silentHertz = 0; // and this tone is absent (no check at 0)
};

struct Case {
    const char* name;
    Scene scene;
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

class PlaybackCoordinatorInterruptionTest : public PlaybackCoordinatorTest {
protected:
    // Plays track A (and queues B) as the scene says, with the profile it needs.
    void playScene(PlaybackCoordinator& player, Scene scene, const QString& tag)
    {
        // The previous case saved its profile.
        changeProfile([](CrossfadeProfile& p) { p = CrossfadeProfile{}; });
        switch (scene) {
        case Scene::bridge:
            changeProfile([](CrossfadeProfile& p) {
                p.ambientOffset = 10;
                p.fadeDuration = 4;
                p.ambientHold = 5;
            });
            player.play(toneStemTrack("A" + tag, 20, kToneA));
            player.setQueue({toneStemTrack("B" + tag, 20, kToneB)});
            player.rearmTransition();
            break;
        case Scene::hold:
        case Scene::stems:
            changeProfile([](CrossfadeProfile& p) { p.fadeDuration = 4; });
            player.play(toneStemTrack("A" + tag, 40, kToneA));
            break;
        case Scene::danceSchoolFile:
            changeProfile([](CrossfadeProfile& p) { p.danceSchoolMode = true; });
            player.play(toneFileTrack("A" + tag, 20, kFileA, 8000));
            break;
        case Scene::danceSchoolStems:
            changeProfile([](CrossfadeProfile& p) {
                p.danceSchoolMode = true;
                p.ambientOffset = 10;
                p.fadeDuration = 4;
            });
            player.play(toneStemTrack("A" + tag, 20, kToneA));
            break;
        case Scene::volumeFiles:
            changeProfile([](CrossfadeProfile& p) { p.fadeDuration = 4; });
            player.play(toneFileTrack("A" + tag, 20, kFileA, 8000));
            player.setQueue({toneFileTrack("B" + tag, 20, kFileB, 8000)});
            break;
        case Scene::volumeStems:
            changeProfile([](CrossfadeProfile& p) {
                p.fadeDuration = 4;
                p.enabled = false;
            });
            player.play(toneStemTrack("A" + tag, 20, kToneA));
            player.setQueue({toneStemTrack("B" + tag, 20, kToneB)});
            player.rearmTransition();
            break;
        }
    }
};

} // namespace

TEST_F(PlaybackCoordinatorInterruptionTest, EveryInterruptionEndsInARestingState)
{
    const Case cases[] = {
        // The loop alone after A's end: A is parked at its end, play moves on to B.
        {"bridge alone, pause", Scene::bridge, 21.5, Interrupt::pause, 22.5, false, false, false,
            false, {kToneB[0], 0.1, kToneA[3]}, 44, "B", false, 1},
        {"bridge alone, stopTransitions", Scene::bridge, 21.5, Interrupt::stopTransitions, 22.5,
            false, false, false, false, {kToneB[0], 0.1, kToneA[3]}, 44, "B", false, 1},
        // Into a hold at the end: the loop sounds on and nothing moves on.
        {"bridge alone, Ambient halten", Scene::bridge, 21.5, Interrupt::holdNow, 0, true, true,
            false, false, {kToneA[3], 0.005, kToneA[0]}, 40, "A", true, 0},
        // The crossfade out of the loop is completed at once: B stands paused where it was.
        {"loop crossfade, pause", Scene::bridge, 26.5, Interrupt::pause, 27.5, false, false, false,
            false, {kToneB[0], 0.1, kToneA[3]}, 48, "B", false, 1},
        // A new track replaces it; the queue stays.
        {"loop crossfade, new track", Scene::bridge, 26.5, Interrupt::playOther, 0, true, false,
            false, false, {kFileB, 0.3, kToneB[0]}, 48, "B", true, 0},
        // The loop under the track stops; A plays to its end, B follows plainly.
        {"bridge under track, pause", Scene::bridge, 12, Interrupt::pause, 13, false, false, false,
            false, {kToneA[0], 0.1, 0}, 23, "B", true, 0},
        // The hold crossfade is undone: A at full level, ended at 41 s, the run finished.
        {"hold crossfade, pause", Scene::hold, 12, Interrupt::pause, 13, false, false, false, false,
            {kToneA[0], 0.1, 0}, 43, "A", false, 1},
        // A hold stays a hold through a pause.
        {"holding, pause", Scene::hold, 16, Interrupt::pause, 17, false, true, false, false,
            {kToneA[3], 0.005, kToneA[0]}, 45, "A", true, 0},
        // A seek back undoes the end fade; the new pass fades and waits again at its end.
        {"dance-school fade, seek", Scene::danceSchoolFile, 16, Interrupt::seekBack, 0, true, false,
            false, false, {kFileA, 0.3, 0}, 35, "A", false, 0},
        // Play in the pause at the end acts as "Weiter": the track again from its start.
        {"single pause, play", Scene::danceSchoolFile, 21, Interrupt::playButton, 0, true, false,
            false, false, {kFileA, 0.3, 0}, 42, "A", false, 0},
        // A seek back undoes the volume crossfade; A crossfades into B again near its end.
        {"volume crossfade, seek", Scene::volumeFiles, 17, Interrupt::seekBack, 0, true, false,
            false, false, {kFileA, 0.3, kFileB}, 36, "B", true, 0},
        // "Ambient halten" undoes the volume crossfade and holds A (its crossfade into the loop).
        {"volume crossfade, Ambient halten", Scene::volumeStems, 17, Interrupt::holdNow, 0, true,
            true, false, true, {kToneA[3], 0.005, kToneB[0]}, 30, "A", true, 0},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlaybackCoordinator& player = start();
        const QString tag = QString::fromLatin1(c.name).replace(u' ', u'_').replace(u',', u'_');
        playScene(player, c.scene, tag);
        const double t0 = clock.now();
        startRecording();
        // The hold starts at 10 s and is then interrupted.
        if (c.scene == Scene::hold) {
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

namespace {

// The player's buttons, and a click into the waveform (seek).
enum class Button { playPause, holdNow, weiter, nextTrack, backIntoTrack, seek, stop };

struct ButtonCase {
    const char* name;
    Button button;
};

constexpr ButtonCase kButtons[] = {
    {"play/pause", Button::playPause},
    {"Ambient halten", Button::holdNow},
    {"Weiter", Button::weiter},
    {"Nächster Titel", Button::nextTrack},
    {"Weiter im Titel", Button::backIntoTrack},
    {"seek", Button::seek},
    {"stop", Button::stop},
};

// A phase of the coordinator, playing or paused, and how it is reached.
struct PhaseCase {
    const char* name;
    Scene scene;
    double at; // the button is pressed at this second of track A
    TransitionPhase phase; // the phase it is pressed in
    bool paused = false; // play/pause half a second before
    // From this second on (0: before A starts) files wait for the worker, which opens them after
    // the button; below 0 they open at once.
    double holdBackFrom = -1;
    bool nextFromHold = false; // "Nächster Titel" at 16 s, out of the hold scene's hold
};

void PrintTo(const PhaseCase& c, std::ostream* out)
{
    *out << c.name;
}

class PlaybackCoordinatorShownStateTest : public PlaybackCoordinatorInterruptionTest,
                                          public ::testing::WithParamInterface<PhaseCase> { };

// Rms of the left channel: silence stays below kSilent, and what sounds stays above kHeard (the
// quietest sound here, a track fading in out of a paused hold, has about 0.02).
constexpr double kSilent = 1e-3;
constexpr double kHeard = 5e-3;

} // namespace

TEST_P(PlaybackCoordinatorShownStateTest, ThePlayerShowsPlayingExactlyWhileSomethingIsHeard)
{
    const PhaseCase& c = GetParam();
    for (const ButtonCase& b : kButtons) {
        SCOPED_TRACE(b.name);
        PlaybackCoordinator& player = start();
        if (c.holdBackFrom == 0)
            holdBackOpening();
        playScene(player, c.scene, QString::fromUtf8(b.name).remove(u' ').remove(u'/'));
        const double t0 = clock.now();
        startRecording();
        bool heldBack = c.holdBackFrom == 0;
        const auto reach = [&](double second) {
            if (!heldBack && c.holdBackFrom > 0 && c.holdBackFrom < second) {
                advanceTo(t0 + c.holdBackFrom);
                holdBackOpening();
                heldBack = true;
            }
            advanceTo(t0 + second);
        };
        if (c.scene == Scene::hold) {
            reach(10);
            player.holdAmbientNow();
            clock.runPending();
        }
        if (c.nextFromHold) {
            reach(16);
            player.continueFromHold();
            clock.runPending();
        }
        if (c.paused) {
            reach(c.at - 0.5);
            player.togglePlayPause();
        }
        reach(c.at);
        ASSERT_EQ(phaseIndex(), c.phase.index());

        const double pressed = clock.now();
        switch (b.button) {
        case Button::playPause:
            player.togglePlayPause();
            break;
        case Button::holdNow:
            player.holdAmbientNow();
            break;
        case Button::weiter:
            player.continueAfterSinglePause();
            break;
        case Button::nextTrack:
            player.continueFromHold();
            break;
        case Button::backIntoTrack:
            player.continueInTrack();
            break;
        case Button::seek:
            player.seek(0.3);
            break;
        case Button::stop:
            player.stop();
            break;
        }
        if (heldBack)
            runOpenJobs();
        else
            clock.runPending();

        // What starts has started (a track's lead, a seek's) and what stops has faded out.
        advanceTo(pressed + 0.3);
        const bool shown = player.isPlaying();
        advanceTo(pressed + 0.8);
        EXPECT_EQ(player.isPlaying(), shown) << "the button's state changed on its own";
        const double heard = recordedRms(pressed + 0.3, pressed + 0.8);
        if (shown)
            EXPECT_GT(heard, kHeard) << "shown as playing, but silent";
        else
            EXPECT_LT(heard, kSilent) << "shown as paused, but heard";
        coordinator.reset();
        runsFinished = 0;
    }
}

INSTANTIATE_TEST_SUITE_P(Phases, PlaybackCoordinatorShownStateTest,
    ::testing::Values(PhaseCase{"plain", Scene::stems, 5, phase::None{}},
        PhaseCase{"plainPaused", Scene::stems, 5, phase::None{}, true},
        PhaseCase{"openingTrack", Scene::stems, 0.6, phase::OpeningTrack{}, false, 0},
        PhaseCase{"openingTrackPaused", Scene::stems, 0.6, phase::OpeningTrack{}, true, 0},
        PhaseCase{"openingHoldBed", Scene::hold, 10.3, phase::OpeningHoldBed{}, false, 9.9},
        PhaseCase{"holdCrossfade", Scene::hold, 12, phase::HoldCrossfade{}},
        PhaseCase{"holding", Scene::hold, 16, phase::Holding{}},
        PhaseCase{"holdingPaused", Scene::hold, 16, phase::Holding{}, true},
        PhaseCase{
            "openingOutOfTheHold", Scene::hold, 16.5, phase::OpeningIncoming{}, false, 15.9, true},
        PhaseCase{
            "crossfadeOutOfTheHold", Scene::hold, 17, phase::LoopCrossfade{}, false, -1, true},
        PhaseCase{"openingVolumeCrossfade", Scene::volumeFiles, 16.3,
            phase::OpeningVolumeIncoming{}, false, 15.5},
        PhaseCase{"volumeCrossfade", Scene::volumeFiles, 17, phase::VolumeCrossfade{}},
        PhaseCase{"volumeCrossfadeOfStems", Scene::volumeStems, 17, phase::VolumeCrossfade{}},
        PhaseCase{"openingBridgeBed", Scene::bridge, 10.3, phase::OpeningBridgeBed{}, false, 9.9},
        PhaseCase{"bridgeUnderTrack", Scene::bridge, 12, phase::BridgeUnderTrack{}},
        PhaseCase{"bridgeAlone", Scene::bridge, 21.5, phase::BridgeAlone{}},
        PhaseCase{
            "openingOutOfTheBridge", Scene::bridge, 25.3, phase::OpeningIncoming{}, false, 24.9},
        PhaseCase{"crossfadeOutOfTheBridge", Scene::bridge, 26.5, phase::LoopCrossfade{}},
        PhaseCase{"parkedAtEnd", Scene::bridge, 22, phase::ParkedAtEnd{}, true},
        PhaseCase{"danceSchoolFade", Scene::danceSchoolFile, 16, phase::DanceSchoolFade{}},
        PhaseCase{"singlePause", Scene::danceSchoolFile, 21, phase::SinglePause{}},
        PhaseCase{"heldAtTheEnd", Scene::danceSchoolStems, 21.5, phase::Holding{}},
        PhaseCase{"heldAtTheEndPaused", Scene::danceSchoolStems, 22, phase::Holding{}, true}),
    [](const ::testing::TestParamInfo<PhaseCase>& info) { return std::string(info.param.name); });
