/*
 * Tests how the playback coordinator chooses the kind of transition to the next track, runs file
 * and stem crossfades, fade-ins and fade-outs, and plays the ambient bed. Each test gets a
 * coordinator from the fixture's start(), may change the crossfade profile, then plays and queues
 * tracks. It drives the simulated clock with runPending, advance and advanceTo, and checks the
 * coordinator's state, the engines' crossfade gains and the captured log. After startRecording,
 * recordedTone and recordedRms measure how loud a frequency or the whole mix was over a span of
 * clock time. Tests that loop over cases call coordinator.reset() at the end of each pass, so that
 * the next start() gets a fresh coordinator.
 */
#include "core/DebugLog.h"
#include "platform/audio/SteadyClock.h"
#include "support/PlaybackCoordinatorFixture.h"
#include "support/SignalMeasure.h"

#include <QCoreApplication>

using namespace velvora;
using namespace Qt::StringLiterals;

namespace {

// The shared fixture, plus one helper for counting log messages.
class PlaybackCoordinatorTransitionCrossfadeTest : public PlaybackCoordinatorTest {
protected:
    // Counts the captured log lines that begin with prefix. A count of exactly one shows that a
    // message was logged once and not on every retry.
    [[nodiscard]] int logLinesStartingWith(const QString& prefix) const
    {
        int count = 0;
        for (const QString& line : capturedLog())
            count += line.startsWith(prefix) ? 1 : 0;
        return count;
    }
};

} // namespace

TEST_F(PlaybackCoordinatorTransitionCrossfadeTest, TheKindFitsBothTracksAndTheProfile)
{
    using Change = std::function<void(CrossfadeProfile&)>;
    // One row per choice: whether the current and the next track are stem tracks, how the profile
    // is changed, whether the queue stays empty, and the expected kind. nullopt means no
    // transition is planned at all.
    struct Case {
        const char* name;
        bool currentStems;
        bool nextStems;
        Change change;
        bool emptyQueue;
        std::optional<TransitionKind> expected;
    };
    // Leaves the fixture's default profile as it is. By the rows that use it, stems to stems gives
    // ambient and any pairing with a file gives volume.
    const Change keep = [](CrossfadeProfile&) {};
    const Case cases[] = {
        {"file to stems", false, true, keep, false, TransitionKind::volume},
        {"stems to stems", true, true, keep, false, TransitionKind::ambient},
        {"stems to file", true, false, keep, false, TransitionKind::volume},
        {"volume first", true, true,
            [](CrossfadeProfile& p) {
                // With volume ahead of ambient, two stem tracks get the volume fade.
                p.transitionOrder
                    = {TransitionKind::volume, TransitionKind::ambient, TransitionKind::overlap};
            },
            false, TransitionKind::volume},
        {"nothing enabled", true, true,
            [](CrossfadeProfile& p) {
                // With both switched off, only a plain sequential change is left.
                p.enabled = false;
                p.volumeEnabled = false;
            },
            false, TransitionKind::sequential},
        {"overlap never between local tracks", false, false,
            [](CrossfadeProfile& p) {
                // Overlap comes first, but two file tracks fall past it and past ambient. Volume
                // is off, so sequential remains.
                p.transitionOrder
                    = {TransitionKind::overlap, TransitionKind::ambient, TransitionKind::volume};
                p.volumeEnabled = false;
            },
            false, TransitionKind::sequential},
        {"no queue mode", true, true, [](CrossfadeProfile& p) { p.queueMode = false; }, false,
            std::nullopt},
        {"dance school", true, true, [](CrossfadeProfile& p) { p.danceSchoolMode = true; }, false,
            std::nullopt},
        {"empty queue", true, true, keep, true, std::nullopt},
    };
    // The index makes each case's titles distinct, for example "A0" and "B0", then "A1" and "B1".
    int index = 0;
    for (const Case& c : cases) {
        PlaybackCoordinator& player = start();
        changeProfile(c.change);
        const QString n = QString::number(index++);
        player.play(c.currentStems ? stemTrack("A" + n, 3) : fileTrack("A" + n, 3));
        // Lets the work scheduled by play run before the queue is set.
        clock.runPending();
        if (!c.emptyQueue)
            player.setQueue({c.nextStems ? stemTrack("B" + n, 3) : fileTrack("B" + n, 3)});
        EXPECT_EQ(nextTransitionKind(), c.expected) << c.name;
        player.rearmTransition();
        // After rearming, the controller holds a next track only when the kind is ambient. Every
        // other kind, including no transition, leaves hasNext false.
        EXPECT_EQ(player.controller().hasNext(), c.expected == TransitionKind::ambient) << c.name;
        coordinator.reset();
    }
}

TEST_F(PlaybackCoordinatorTransitionCrossfadeTest, AFileCrossfadesIntoStemsOnTheStandbyPlayer)
{
    PlaybackCoordinator& player = start();
    player.play(toneFileTrack("Datei", 12, 440));
    // A stem track of four tones. Its 1000 Hz tone is the one measured as the rising side of the
    // fade.
    player.setQueue({toneStemTrack("Stems", 20, {150, 250, 350, 1000}, 48000)});
    // Taken before the fade, so the end of the test can check that the standby player became the
    // active one.
    StemPlayer& standby = player.host().standby();
    startRecording();

    // fadeDuration 15 is limited to 8 s: the fade starts 4 s into the 12 s file.
    struct Step {
        double at;
        bool crossfading;
        bool usingStems;
        const char* title;
        float outgoingGainAbove, outgoingGainBelow; // single engine
    };
    // At 3.9 s no fade runs and the file's gain is 1. At 4.3 s the fade has just begun, with gain
    // between 0.8 and 1. At 8.1 s, halfway through the 4–12 s fade, the gain lies between 0.2 and
    // 0.8. At 12.2 s the stems have taken over.
    const Step steps[] = {
        {3.9, false, false, "Datei", 0.99f, 1.01f},
        {4.3, true, false, "Datei", 0.8f, 1.0f},
        {8.1, true, false, "Datei", 0.2f, 0.8f},
        {12.2, false, true, "Stems", 0.99f, 1.01f},
    };
    for (const Step& s : steps) {
        advanceTo(s.at);
        EXPECT_EQ(volumeCrossfading(), s.crossfading) << s.at;
        EXPECT_EQ(player.usingStems(), s.usingStems) << s.at;
        EXPECT_EQ(player.currentTitle(), QString::fromLatin1(s.title)) << s.at;
        // The file engine's gain is only checked while the file is still the track that plays.
        if (!s.usingStems) {
            EXPECT_GE(player.singleEngine().crossfadeGain(), s.outgoingGainAbove) << s.at;
            EXPECT_LE(player.singleEngine().crossfadeGain(), s.outgoingGainBelow) << s.at;
        }
    }
    EXPECT_EQ(&player.host().active(), &standby);
    EXPECT_TRUE(player.queue().isEmpty());
    EXPECT_FALSE(player.nextTitle());
    EXPECT_NEAR(player.duration(), 20, 0.01);
    EXPECT_NEAR(player.currentPosition(), 8, 0.3); // it plays on from where the fade left it
    EXPECT_EQ(player.host().active().crossfadeGain(), 1.0f);

    // The envelope: the file falls and the stems rise through the fade, then only stems sound.
    double lastFile = 1, lastStems = 0;
    // Samples 0.2 s windows each second from 4.5 s to 11.5 s. The 0.01 slack allows for
    // measurement noise between neighbouring windows.
    for (double t = 4.5; t < 12; t += 1.0) {
        const double file = recordedTone(t, t + 0.2, 440);
        const double stems = recordedTone(t, t + 0.2, 1000);
        EXPECT_LT(file, lastFile + 0.01) << t;
        EXPECT_GT(stems, lastStems - 0.01) << t;
        lastFile = file;
        lastStems = stems;
    }
    // Runs past 13.5 s so that the recording covers the window measured after the fade.
    advanceTo(13.6);
    EXPECT_GT(recordedTone(3.0, 3.5, 440), 0.4);
    EXPECT_LT(recordedTone(3.0, 3.5, 1000), 0.01);
    EXPECT_LT(recordedTone(13.0, 13.5, 440), 0.01);
    EXPECT_GT(recordedTone(13.0, 13.5, 1000), 0.4);

    // Delivers queued events so that the log entry reaches DebugLog before its text is read.
    QCoreApplication::processEvents();
    EXPECT_TRUE(DebugLog::shared().text().contains(u"🎚️ Crossfade → Stems"_s));
}

// A sound server holds what the graph renders for a while: the views show what is heard, and the
// crossfade starts by what is rendered, so that it sounds where it belongs in the track.
TEST_F(PlaybackCoordinatorTransitionCrossfadeTest,
    ACrossfadeGoesByTheRenderedPositionThePlayheadByTheHeard)
{
    PlaybackCoordinator& player = start();
    player.play(toneFileTrack("Datei", 12, 440));
    player.setQueue({toneFileTrack("Danach", 12, 660)});
    // Three tenths of a second of frames, which the simulated server holds between rendering and
    // hearing.
    constexpr int64_t kHeldByServer = kRate * 3 / 10;
    // The 8 s fade of a 12 s track starts when 4 s are rendered, 3.7 s heard.
    for (double t = 3.5; t < 4.15; t += 0.01) {
        advanceTo(t);
        graph.noteHeard(graph.deviceFrame() - kHeldByServer, steadySeconds());
    }
    // The fade started once the rendered position reached 4 s. The heard position at 4.15 s is
    // about 4.15 − 0.3 = 3.85, which the playhead shows.
    EXPECT_TRUE(volumeCrossfading());
    EXPECT_NEAR(player.currentPosition(), 3.85, 0.06);
}

TEST_F(PlaybackCoordinatorTransitionCrossfadeTest, AfterAFileCrossfadeTheIncomingEngineIsTheSingle)
{
    PlaybackCoordinator& player = start();
    // A 2 s fade on 6 s tracks starts 4 s in and ends at 6 s.
    changeProfile([](CrossfadeProfile& p) { p.fadeDuration = 2; });
    player.play(toneFileTrack("Alt", 6, 440));
    player.setQueue({toneFileTrack("Neu", 6, 660)});
    // Pointers taken before the fade, to check afterwards that the two engines swapped roles.
    AudioEngine* incoming = &player.secondaryEngine();
    AudioEngine* outgoing = &player.singleEngine();
    startRecording();

    advanceTo(6.3);
    EXPECT_EQ(player.currentTitle(), QString("Neu"));
    EXPECT_EQ(&player.singleEngine(), incoming);
    EXPECT_EQ(&player.secondaryEngine(), outgoing);
    // The outgoing engine is left at full gain after the handover.
    EXPECT_EQ(outgoing->crossfadeGain(), 1.0f);
    EXPECT_FALSE(player.usingStems());
    advanceTo(7.5);
    EXPECT_LT(recordedTone(7.0, 7.5, 440), 0.005); // the old engine is stopped, not muted
    EXPECT_GT(recordedTone(7.0, 7.5, 660), 0.4);
    // Neu began at 4 s, so at 7.5 s it is about 3.5 s in.
    EXPECT_NEAR(player.currentPosition(), 3.5, 0.2);
}

TEST_F(PlaybackCoordinatorTransitionCrossfadeTest, ANewTrackCancelsTheCrossfadeAndItsCompletion)
{
    PlaybackCoordinator& player = start();
    // A 6 s fade on the 10 s track starts 4 s in; its completion falls at 10 s.
    changeProfile([](CrossfadeProfile& p) { p.fadeDuration = 6; });
    player.play(fileTrack("Alt", 10));
    player.setQueue({fileTrack("Danach", 8)});
    advanceTo(4.2);
    ASSERT_TRUE(volumeCrossfading());
    advanceTo(6.2);
    // Starting another track in the middle of the fade.
    player.play(fileTrack("Dazwischen", 20));
    EXPECT_FALSE(volumeCrossfading());
    EXPECT_EQ(player.singleEngine().crossfadeGain(), 1.0f);
    EXPECT_EQ(player.secondaryEngine().crossfadeGain(), 1.0f);

    advanceTo(12.0); // past the completion's time
    EXPECT_EQ(player.currentTitle(), QString("Dazwischen"));
    // The completion never ran, so Danach is still queued.
    EXPECT_EQ(player.queue().size(), 1);
    EXPECT_EQ(player.singleEngine().crossfadeGain(), 1.0f);
    // Dazwischen started at 6.2 s, so at 12.0 s it is about 5.8 s in.
    EXPECT_NEAR(player.currentPosition(), 5.8, 0.2);
}

TEST_F(PlaybackCoordinatorTransitionCrossfadeTest, TheTrackThatFadedInBecomesCurrent)
{
    // The queue changes while the fade runs; the track that is heard is the one shown.
    struct Case {
        const char* name;
        bool keepThird; // else the queue is emptied
    };
    // Mid-fade, the queue is either replaced by the third track alone or emptied. Either way Zwei
    // is no longer queued while it fades in.
    for (const Case c : {Case{"another first", true}, Case{"emptied", false}}) {
        PlaybackCoordinator& player = start();
        changeProfile([](CrossfadeProfile& p) { p.fadeDuration = 2; });
        player.play(fileTrack("Eins", 5));
        const Track third = fileTrack("Drei", 5);
        player.setQueue({fileTrack("Zwei", 5), third});
        // Times are relative to clock.now(), because a case starts wherever the previous one left
        // the clock. The 2 s fade on a 5 s track starts 3 s in.
        advanceTo(clock.now() + 3.2);
        ASSERT_TRUE(volumeCrossfading()) << c.name;
        player.setQueue(c.keepThird ? QList<Track>{third} : QList<Track>{});
        advanceTo(clock.now() + 2.0);
        EXPECT_EQ(player.currentTitle(), QString("Zwei")) << c.name;
        EXPECT_EQ(player.queue().size(), c.keepThird ? 1 : 0) << c.name;
        EXPECT_TRUE(player.isPlaying()) << c.name;
        coordinator.reset();
    }
}

TEST_F(PlaybackCoordinatorTransitionCrossfadeTest, AnUnloadableNextTrackIsTriedOnceThenFollows)
{
    PlaybackCoordinator& player = start();
    changeProfile([](CrossfadeProfile& p) { p.fadeDuration = 2; });
    player.play(fileTrack("Eins", 5));
    Track broken = fileTrack("Kaputt", 1);
    // Deleting the file makes every attempt to open the queued track fail.
    QFile::remove(broken.sourcePath.localPath());
    player.setQueue({broken});

    // Before the end: the track plays on, and is shown, after its crossfade found nothing to open.
    advanceTo(4.4);
    EXPECT_FALSE(volumeCrossfading());
    // The crossfade tried to load the track once and logged that failure once.
    EXPECT_EQ(logLinesStartingWith(u"Velvora: Crossfade – Titel laden fehlgeschlagen: "_s), 1);
    EXPECT_EQ(player.currentTitle(), QString("Eins"));
    advanceTo(5.5); // a plain advance, which reports the file
    EXPECT_TRUE(player.queue().isEmpty());
    ASSERT_TRUE(player.playbackError());
    // The error names the track in guillemets.
    EXPECT_TRUE(player.playbackError()->startsWith(u"»Kaputt« "_s));
}

TEST_F(PlaybackCoordinatorTransitionCrossfadeTest, FadeOutAndFadeInOfTheHandOffs)
{
    PlaybackCoordinator& player = start();
    player.fadeOut(2); // nothing plays: nothing happens
    EXPECT_EQ(player.singleEngine().crossfadeGain(), 1.0f);

    // The second argument fades in over 2 s: gain 0 right after the start, in between at 1 s, and
    // full at 2.1 s.
    player.play(fileTrack("Ein", 10), 2.0);
    clock.runPending();
    EXPECT_EQ(player.singleEngine().crossfadeGain(), 0.0f);
    advanceTo(1.0);
    EXPECT_GT(player.singleEngine().crossfadeGain(), 0.1f);
    EXPECT_LT(player.singleEngine().crossfadeGain(), 0.9f);
    advanceTo(2.1);
    EXPECT_EQ(player.singleEngine().crossfadeGain(), 1.0f);

    player.fadeOut(0.03); // at least 0.1 s
    // The gain is still above 0 after 0.05 s and at 0 after 0.11 s, so the fade lasted about 0.1
    // s, not 0.03 s.
    clock.advance(0.05);
    EXPECT_GT(player.singleEngine().crossfadeGain(), 0.0f);
    clock.advance(0.06);
    EXPECT_EQ(player.singleEngine().crossfadeGain(), 0.0f);
    EXPECT_TRUE(player.isPlaying()); // silently on to its end

    // With a fade-in of 0, the stem player starts at full gain.
    player.play(stemTrack("Stem", 3), 0);
    clock.runPending();
    EXPECT_EQ(player.host().active().crossfadeGain(), 1.0f);
}

TEST_F(PlaybackCoordinatorTransitionCrossfadeTest, ATrackStartedDuringAHandOffFadeOutIsHeard)
{
    // The user starts a local track while the last one still fades out under Apple Music.
    struct Case {
        const char* name;
        bool stems;
    };
    for (const Case c : {Case{"file", false}, Case{"stems", true}}) {
        PlaybackCoordinator& player = start();
        const auto track = [&](const QString& title) {
            return c.stems ? stemTrack(title, 20) : fileTrack(title, 20);
        };
        player.play(track(u"Alt"_s));
        clock.advance(1.0);
        // A 5 s fade-out that is still running when Neu starts 1 s later.
        player.fadeOut(5);
        clock.advance(1.0);
        player.play(track(u"Neu"_s));
        clock.advance(5.0);
        // Five seconds later the old fade-out would long have reached 0. Full gain shows the new
        // track cancelled it.
        EXPECT_EQ(player.activeEngine().crossfadeGain(), 1.0f) << c.name;
        coordinator.reset();
    }
}

// --- The ambient bed ---

TEST_F(PlaybackCoordinatorTransitionCrossfadeTest, TheBedFadesInHoldsAndFadesOutAtItsOwnTempo)
{
    PlaybackCoordinator& player = start();
    player.startAmbientBed(5); // no stem track played yet
    // Without a stem track ever played, the bed has nothing to play: there is no token and no
    // loop.
    EXPECT_FALSE(hasBedToken());
    EXPECT_FALSE(player.bedPlayer().isLooping());

    player.play(toneStemTrack("Stem", 40, {150, 250, 350, 1000}, 48000));
    // The speed applies to the active player only; the bed stays at rate 1.0.
    player.setPlaybackSpeed(0.9f);
    clock.advance(0.5);
    player.stop();
    clock.advance(0.5);
    // The steps below are counted from this time.
    const double t0 = clock.now();
    startRecording();
    player.startAmbientBed(5);
    StemPlayer& bed = player.bedPlayer();
    EXPECT_EQ(bed.rate(), 1.0f);
    EXPECT_EQ(player.host().active().rate(), 0.9f);

    struct Step {
        double at;
        float gainAbove, gainBelow;
        bool looping;
    };
    // The bed fades in to 0.7 by about 1.6 s and holds until at least 6.45 s. It is fading out at
    // 8.0 s, silent by 9.52 s, and its loop stops between 9.58 s and 9.62 s.
    const Step steps[] = {
        {0.0, 0.0f, 0.0f, true},
        {0.75, 0.2f, 0.5f, true},
        {1.6, 0.7f, 0.7f, true},
        {6.45, 0.7f, 0.7f, true},
        {8.0, 0.1f, 0.6f, true},
        {9.52, 0.0f, 0.0f, true},
        {9.58, 0.0f, 0.0f, true},
        {9.62, 0.0f, 0.0f, false},
    };
    for (const Step& s : steps) {
        clock.advanceTo(t0 + s.at);
        // The 1e-4 slack absorbs float rounding in the gain.
        EXPECT_GE(bed.crossfadeGain(), s.gainAbove - 1e-4f) << s.at;
        EXPECT_LE(bed.crossfadeGain(), s.gainBelow + 1e-4f) << s.at;
        EXPECT_EQ(bed.isLooping(), s.looping) << s.at;
    }
    // Only the other stem sounds, at 0.7 of the ambient level (0.5 · 0.3 · 0.7, less the filter).
    const double held = recordedTone(t0 + 3, t0 + 6, 1000);
    EXPECT_GT(held, 0.01);
    // The upper bound is 0.5 · 0.3 · 0.7 = 0.105, plus 0.01 of slack.
    EXPECT_LT(held, 0.5 * 0.3 * 0.7 + 0.01);
    // The 150 Hz stem is silent in the bed.
    EXPECT_LT(recordedTone(t0 + 3, t0 + 6, 150), 0.002);
    EXPECT_GT(recordedRms(t0 + 0.2, t0 + 0.7), 0.0);
    // Between 9.0 and 9.4 s the level has fallen below 30 % of the held level.
    EXPECT_LT(recordedRms(t0 + 9.0, t0 + 9.4), recordedRms(t0 + 3, t0 + 6) * 0.3);
    EXPECT_LT(recordedRms(t0 + 12.0, t0 + 13.0), 1e-3); // the reverb tail has died away too
}

TEST_F(PlaybackCoordinatorTransitionCrossfadeTest, StoppingTheBedOverridesItsOwnRelease)
{
    PlaybackCoordinator& player = start();
    player.play(stemTrack("Stem", 30));
    clock.runPending();
    player.stop();
    StemPlayer& bed = player.bedPlayer();

    const double t0 = clock.now();
    player.startAmbientBed(5);
    clock.advanceTo(t0 + 3);
    // Stopping at 3 s fades the bed out within about a second: above 0.1 at 3.5 s and 0 at 4.05 s.
    // The loop itself stops by 4.15 s.
    player.stopAmbientBed();
    EXPECT_FALSE(hasBedToken());
    clock.advanceTo(t0 + 3.5);
    EXPECT_GT(bed.crossfadeGain(), 0.1f);
    clock.advanceTo(t0 + 4.05);
    EXPECT_EQ(bed.crossfadeGain(), 0.0f);
    EXPECT_TRUE(bed.isLooping());
    clock.advanceTo(t0 + 4.15);
    EXPECT_FALSE(bed.isLooping());
    clock.advanceTo(t0 + 10); // the start's fade-out and stop find no token
    EXPECT_EQ(bed.crossfadeGain(), 0.0f);
    EXPECT_FALSE(bed.isLooping());

    // A bed started within the stop's second is stopped by it.
    player.stopAmbientBed(); // no bed: nothing
    player.startAmbientBed(5);
    clock.advance(0.5);
    player.stopAmbientBed();
    // This bed starts at once after the stop. It is still looping 0.5 s later and stopped 1.15 s
    // after the stop, so the earlier stop also ended it.
    player.startAmbientBed(5);
    clock.advance(0.5);
    EXPECT_TRUE(bed.isLooping());
    clock.advance(0.65);
    EXPECT_FALSE(bed.isLooping());
}

TEST_F(PlaybackCoordinatorTransitionCrossfadeTest, TheBedIsLowPassed)
{
    // Noise as the other stem; the bed must cut what lies above 2 kHz by 20 dB at least.
    PlaybackCoordinator& player = start();
    const QString noisePath = home.filePath("noise.wav");
    {
        // Eight seconds of white noise with a fixed seed, so every run measures the same signal.
        std::vector<float> noise = test::whiteNoise(static_cast<std::size_t>(kRate) * 8, 7u);
        ASSERT_TRUE(test::writeWav(noisePath, noise, kRate, 1));
    }
    Stems stems;
    // All four stems point at the noise, so whichever stem the bed plays carries it.
    stems.drumsURL = stems.bassURL = stems.vocalsURL = stems.otherURL
        = Location::fromLocalFile(noisePath);
    // The same pair is given to startLoop below for the unfiltered take.
    setLastAmbient(stems, {1.0, 4.0});

    // Sums the squared tone levels at 500 Hz steps from 3 kHz to 12 kHz, which gives a power
    // measure of the high band.
    const auto highBand = [&](double from, double to) {
        double sum = 0;
        for (double hz = 3000; hz <= 12000; hz += 500)
            sum += std::pow(recordedTone(from, to, hz), 2);
        return sum;
    };

    startRecording();
    const double t0 = clock.now();
    player.startAmbientBed(5);
    // Four seconds, so that the measured window from 2 to 4 s falls after the fade-in.
    clock.advanceTo(t0 + 4);
    const double filtered = highBand(t0 + 2, t0 + 4);
    EXPECT_GT(recordedRms(t0 + 2, t0 + 4), 0.01); // the low band still sounds

    // The same stem at the same level, without the filter.
    StemPlayer& bed = player.bedPlayer();
    // Rebuilds the bed's level by hand: no beat level, the other stem at the profile's ambient
    // volume, and gain 0.7 as in the bed's hold. This take goes without the low-pass.
    bed.load(stems);
    bed.setBeatLevel(0);
    bed.setStemVolume(StemPlayer::Stem::other, player.profile().ambientVolumePct);
    bed.setCrossfadeGain(0.7f);
    bed.startLoop(1.0, 4.0);
    const double t1 = clock.now();
    clock.advanceTo(t1 + 3);
    const double plain = highBand(t1 + 1, t1 + 3);
    ASSERT_GT(plain, 0);
    // Ten times log10 of the power ratio gives decibels, so below −20 means at least 20 dB were
    // cut above 3 kHz.
    EXPECT_LT(10 * std::log10(filtered / plain), -20.0);
}
