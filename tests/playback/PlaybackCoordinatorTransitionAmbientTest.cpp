#include "support/PlaybackCoordinatorFixture.h"

using namespace velvora;
using namespace Qt::StringLiterals;

namespace {

// Track A's stems: beats at 150, 250, 350 Hz, the other stem at 1000 Hz; track B's a little higher.
constexpr std::array<double, 4> kToneA{150, 250, 350, 1000};
constexpr std::array<double, 4> kToneB{170, 270, 370, 1300};
// A step is looked at this long before and after the time it is due (ticks and play leads).
constexpr double kBefore = 0.2;
constexpr double kAfter = 0.45;

class PlaybackCoordinatorTransitionAmbientTest : public PlaybackCoordinatorTest {
protected:
    void setProfile(double offset, double fade, double hold, bool danceSchool = false)
    {
        changeProfile([&](CrossfadeProfile& p) {
            p.ambientOffset = offset;
            p.fadeDuration = fade;
            p.ambientHold = hold;
            p.danceSchoolMode = danceSchool;
        });
    }
};

} // namespace

TEST_F(PlaybackCoordinatorTransitionAmbientTest, TheBridgeTimeline)
{
    struct Case {
        double duration, offset, fade, hold;
        double bridgeAt, bedFullAt, crossAt, swapAt; // track A's seconds, then after its end
    };
    const Case cases[] = {
        {200, 30, 15, 10, 170, 176, 210, 218}, // the default profile
        {20, 5, 0.5, 60, 15, 16, 40, 42}, // fades raised to 1 and 2 s, the hold cut to 20 s
        {20, 10, 4, 1, 10, 14, 22, 26},
    };
    int index = 0;
    for (const Case& c : cases) {
        const QString n = QString::number(index++);
        PlaybackCoordinator& player = start();
        setProfile(c.offset, c.fade, c.hold);
        const Track a = toneStemTrack("A" + n, c.duration, kToneA);
        const Track b = toneStemTrack("B" + n, 30, kToneB);
        const double t0 = clock.now();
        player.play(a);
        player.setQueue({b});
        player.rearmTransition();
        startRecording();
        const auto at = [&](double t) {
            clock.advanceTo(t0 + t);
            return QString("case %1 at %2").arg(n).arg(t);
        };

        std::string where = at(c.bridgeAt - kBefore).toStdString();
        EXPECT_FALSE(player.inAmbientBridge()) << where;
        where = at(c.bridgeAt + kAfter).toStdString();
        EXPECT_TRUE(player.inAmbientBridge()) << where;
        EXPECT_TRUE(player.host().standby().isLooping()) << where;
        EXPECT_GT(player.host().standby().crossfadeGain(), 0.0f) << where;
        EXPECT_LT(player.host().standby().crossfadeGain(), 1.0f) << where;
        EXPECT_EQ(player.host().active().crossfadeGain(), 1.0f) << where;
        where = at(c.bedFullAt + kAfter).toStdString();
        EXPECT_EQ(player.host().standby().crossfadeGain(), 1.0f) << where;

        where = at(c.duration - kBefore).toStdString();
        EXPECT_FALSE(bridgeMainEnded()) << where;
        where = at(c.duration + kAfter).toStdString();
        EXPECT_TRUE(bridgeMainEnded()) << where;
        EXPECT_TRUE(player.host().active().isLooping()) << where; // the bed plays alone
        EXPECT_DOUBLE_EQ(player.playhead().position(), player.duration()) << where;
        EXPECT_EQ(player.currentTitle(), a.title) << where;

        where = at(c.crossAt - kBefore).toStdString();
        EXPECT_FALSE(transitioning()) << where;
        EXPECT_TRUE(player.inAmbientBridge()) << where;
        where = at(c.crossAt + kAfter).toStdString();
        EXPECT_TRUE(transitioning()) << where;
        EXPECT_FALSE(player.inAmbientBridge()) << where;
        where = at(c.swapAt - kBefore).toStdString();
        EXPECT_TRUE(transitioning()) << where;
        EXPECT_EQ(player.currentTitle(), a.title) << where;
        where = at(c.swapAt + kAfter).toStdString();
        EXPECT_FALSE(transitioning()) << where;
        EXPECT_EQ(player.currentTitle(), b.title) << where;
        EXPECT_EQ(player.currentTrackID(), b.id) << where;
        EXPECT_TRUE(player.queue().isEmpty()) << where;
        EXPECT_TRUE(player.usingStems()) << where;
        EXPECT_FALSE(player.host().active().isLooping()) << where;
        EXPECT_EQ(player.host().active().crossfadeGain(), 1.0f) << where;
        EXPECT_NEAR(player.duration(), 30, 0.01) << where;
        EXPECT_NEAR(player.currentPosition(), c.swapAt - c.crossAt, 0.6) << where;

        // The sound: the whole track, then the bed alone (no beats), then track B.
        const auto tone = [&](double from, double to, double hz) {
            return recordedTone(t0 + from, t0 + to, hz);
        };
        at(c.swapAt + 1.5);
        EXPECT_GT(tone(c.bridgeAt - 3, c.bridgeAt - 1, kToneA[0]), 0.1) << n.toStdString();
        EXPECT_LT(tone(c.duration + 1, c.crossAt - 0.5, kToneA[0]), 0.005) << n.toStdString();
        EXPECT_GT(recordedRms(t0 + c.duration + 1, t0 + c.crossAt - 0.5), 0.005) << n.toStdString();
        EXPECT_GT(tone(c.swapAt + 0.5, c.swapAt + 1.5, kToneB[0]), 0.1) << n.toStdString();
        EXPECT_LT(tone(c.swapAt + 0.5, c.swapAt + 1.5, kToneA[0]), 0.005) << n.toStdString();
        coordinator.reset();
    }
}

TEST_F(PlaybackCoordinatorTransitionAmbientTest, TheLoopRegion)
{
    struct Case {
        std::optional<double> loopStart, loopLength, bpm;
        double duration;
        PlaybackCoordinator::Region expected;
    };
    const Case cases[] = {
        {64, 8, 120, 200, {64, 8}}, {std::nullopt, std::nullopt, 120, 200, {92, 16}},
        {std::nullopt, std::nullopt, 60, 200, {84, 32}},
        {std::nullopt, std::nullopt, std::nullopt, 200, {92, 16}},
        {std::nullopt, std::nullopt, 120, 6, {1, 4}}, {-3, 8, std::nullopt, 200, {0, 8}},
        {10, 0, 120, 200, {92, 16}}, // an empty loop counts as none
    };
    PlaybackCoordinator& player = start();
    const Track long_ = toneStemTrack("Lang", 200, kToneA);
    const Track short_ = toneStemTrack("Kurz", 6, kToneA);
    for (const Case& c : cases) {
        Track track = c.duration > 100 ? long_ : short_;
        track.loopStart = c.loopStart;
        track.loopLength = c.loopLength;
        track.bpm = c.bpm;
        player.play(track);
        clock.runPending();
        EXPECT_EQ(ambientRegion(), c.expected) << c.duration << " " << c.bpm.value_or(0);

        // The bed loops exactly that region of the files.
        player.setQueue({short_});
        ASSERT_TRUE(startBridge());
        const StemPlayer& bed = player.host().standby();
        const double rate = bed.fileSampleRate();
        EXPECT_NEAR(static_cast<double>(bed.loopStartFrame()) / rate, c.expected.start, 1e-3);
        EXPECT_NEAR(static_cast<double>(bed.loopFrameCount()) / rate, c.expected.length, 1e-3);
        player.setQueue({});
    }
}

TEST_F(PlaybackCoordinatorTransitionAmbientTest, ASeekDuringTheBridgeCancelsIt)
{
    PlaybackCoordinator& player = start();
    setProfile(10, 4, 5);
    player.play(toneStemTrack("A", 20, kToneA));
    player.setQueue({toneStemTrack("B", 20, kToneB)});
    player.rearmTransition();
    advanceTo(11);
    ASSERT_TRUE(player.inAmbientBridge());
    player.setAmbient(true); // the bridge owns the mix: the flag changes nothing in the sound
    advanceTo(12);
    EXPECT_EQ(player.host().active().beatLevel(), 1.0f);
    EXPECT_EQ(player.host().active().stemVolume(StemPlayer::Stem::other), 1.0f);

    player.seek(0.25);
    EXPECT_FALSE(player.inAmbientBridge());
    EXPECT_FALSE(player.host().standby().isLooping());
    EXPECT_EQ(player.host().standby().crossfadeGain(), 1.0f);
    EXPECT_EQ(player.host().active().crossfadeGain(), 1.0f);
    startRecording();
    advanceTo(14);
    EXPECT_NEAR(player.currentPosition(), 7, 0.3);
    EXPECT_GT(recordedTone(13, 14, kToneA[0]), 0.2); // the whole track at full gain
    EXPECT_EQ(player.currentTitle(), QString("A"));
}

TEST_F(PlaybackCoordinatorTransitionAmbientTest, WithoutANextStemTrackTheBridgeEndsPlainly)
{
    // The queue changes under a running bridge: a file track follows plainly after the hold; an
    // empty queue leaves the cue without a bridge and the track ends its run.
    PlaybackCoordinator& player = start();
    setProfile(10, 4, 3);
    player.play(toneStemTrack("A", 20, kToneA));
    player.setQueue({toneStemTrack("B", 20, kToneB)});
    player.rearmTransition();
    advanceTo(21);
    ASSERT_TRUE(bridgeMainEnded());
    player.setQueue({toneFileTrack("Datei", 10, 440)});
    advanceTo(24.5);
    EXPECT_FALSE(player.inAmbientBridge());
    EXPECT_FALSE(transitioning());
    EXPECT_FALSE(player.usingStems());
    EXPECT_EQ(player.currentTitle(), QString("Datei"));
    EXPECT_EQ(player.singleEngine().crossfadeGain(), 1.0f);
    EXPECT_FALSE(player.host().playerA.isLooping());
    EXPECT_FALSE(player.host().playerB.isLooping());

    player.play(toneStemTrack("C", 20, kToneA));
    player.setQueue({toneStemTrack("D", 20, kToneB)});
    player.rearmTransition();
    player.setQueue({});
    const double t0 = clock.now();
    advanceTo(t0 + 15);
    EXPECT_FALSE(player.inAmbientBridge());
    advanceTo(t0 + 21);
    EXPECT_EQ(runsFinished, 1);
    EXPECT_FALSE(player.isPlaying());
}

// --- Ambient hold and dance school ---

TEST_F(PlaybackCoordinatorTransitionAmbientTest, HoldingMidTrackAndReturningIntoIt)
{
    PlaybackCoordinator& player = start();
    setProfile(30, 15, 10);
    player.play(toneStemTrack("A", 200, kToneA));
    player.seek(95.0 / 200.0);
    const double t0 = clock.now();
    advanceTo(t0 + 0.3);
    const double heldAt = player.currentPosition();
    ASSERT_NEAR(heldAt, 95, 0.3);
    StemPlayer& track = player.host().active();
    StemPlayer& bed = player.host().standby();

    player.holdAmbientNow();
    clock.runPending(); // the loop's copy of the stems is open
    startRecording();
    EXPECT_TRUE(player.holdingAmbient());
    EXPECT_TRUE(bed.isLooping());
    EXPECT_EQ(bed.crossfadeGain(), 1.0f); // the loop sounds at once
    EXPECT_FALSE(player.controller().hasNext());

    struct Step {
        double at;
        bool swapped;
        bool transitioning;
        float trackGainAbove, trackGainBelow;
    };
    const Step steps[] = {
        {4.0, false, true, 0.2f, 0.8f}, {7.9, false, true, 0.0f, 0.1f},
        {8.1, true, false, 1.0f, 1.0f}, // the track stopped, its gain back at 1
    };
    const double h0 = clock.now();
    for (const Step& s : steps) {
        advanceTo(h0 + s.at);
        EXPECT_EQ(&player.host().active() == &bed, s.swapped) << s.at;
        EXPECT_EQ(transitioning(), s.transitioning) << s.at;
        EXPECT_GE(track.crossfadeGain(), s.trackGainAbove) << s.at;
        EXPECT_LE(track.crossfadeGain(), s.trackGainBelow) << s.at;
    }
    EXPECT_TRUE(player.isAmbient());
    EXPECT_EQ(bed.beatLevel(), 0.0f); // the flag follows the mix, it does not redo it
    advanceTo(h0 + 12);
    const PlaybackCoordinator::Region region = ambientRegion();
    EXPECT_GE(player.playhead().position(), region.start);
    EXPECT_LT(player.playhead().position(), region.start + region.length);
    EXPECT_LT(recordedTone(h0 + 9, h0 + 12, kToneA[0]), 0.005);
    EXPECT_GT(recordedRms(h0 + 9, h0 + 12), 0.005);

    player.holdAmbientNow(); // already holding: nothing
    player.continueInTrack();
    EXPECT_FALSE(player.holdingAmbient());
    EXPECT_TRUE(transitioning());
    player.continueInTrack(); // during the crossfade: nothing
    advanceTo(h0 + 20.2);
    EXPECT_FALSE(transitioning());
    EXPECT_EQ(&player.host().active(), &track);
    EXPECT_FALSE(player.isAmbient());
    EXPECT_NEAR(player.currentPosition(), heldAt + 8, 0.4);
    EXPECT_EQ(track.beatLevel(), 1.0f);
}

TEST_F(PlaybackCoordinatorTransitionAmbientTest, HoldingWithoutItsStemsLoopsTheTrackItself)
{
    PlaybackCoordinator& player = start();
    const Track track = toneStemTrack("A", 60, kToneA);
    player.play(track);
    advanceTo(5);
    const Stems stems = *player.stems(track);
    QFile::remove(stems.bassURL.localPath());
    StemPlayer& active = player.host().active();
    capturedLog().clear();

    player.holdAmbientNow();
    clock.runPending(); // a worker finds the file gone when it opens the loop's copy
    EXPECT_EQ(
        capturedLog().filter(u"Velvora: Crossfade-Hold – Stems laden fehlgeschlagen: "_s).size(),
        1);
    EXPECT_TRUE(player.holdingAmbient());
    EXPECT_TRUE(player.isAmbient());
    EXPECT_FALSE(transitioning());
    EXPECT_TRUE(active.isLooping());
    EXPECT_EQ(&player.host().active(), &active);
    advanceTo(8);
    EXPECT_GT(active.beatLevel(), 0.05f);
    EXPECT_LT(active.beatLevel(), 0.95f);
    advanceTo(11.2);
    EXPECT_EQ(active.beatLevel(), 0.0f);
    EXPECT_NEAR(
        active.stemVolume(StemPlayer::Stem::other), player.profile().ambientVolumePct, 1e-6);
}

TEST_F(PlaybackCoordinatorTransitionAmbientTest, DanceSchoolHoldsAStemTrackAtItsEnd)
{
    // "Nächster Titel" from the hold: into the queue's stem track, plainly into a file track, or,
    // with nothing queued, into the same track from its beginning.
    enum class Next { none, stems, file };
    struct Case {
        Next next;
        const char* title;
        bool crossfades;
    };
    const Case cases[] = {
        {Next::none, "A", true},
        {Next::stems, "B", true},
        {Next::file, "Datei", false},
    };
    for (const Case& c : cases) {
        PlaybackCoordinator& player = start();
        setProfile(30, 15, 10, true);
        player.play(toneStemTrack("A", 180, kToneA));
        if (c.next == Next::stems)
            player.setQueue({toneStemTrack("B", 30, kToneB)});
        if (c.next == Next::file)
            player.setQueue({toneFileTrack("Datei", 30, 440)});
        player.seek(140.0 / 180.0);
        const double t0 = clock.now() - 140; // track time = clock − t0

        advanceTo(t0 + 150 - kBefore);
        EXPECT_FALSE(player.inAmbientBridge()) << c.title;
        advanceTo(t0 + 150 + kAfter);
        EXPECT_TRUE(player.inAmbientBridge()) << c.title;
        advanceTo(t0 + 180 + kAfter);
        EXPECT_TRUE(player.holdingAmbient()) << c.title;
        EXPECT_TRUE(holdAtEnd()) << c.title;
        EXPECT_TRUE(player.isAmbient()) << c.title;
        EXPECT_FALSE(player.inAmbientBridge()) << c.title;
        advanceTo(t0 + 200); // it never moves on by itself
        EXPECT_TRUE(player.holdingAmbient()) << c.title;
        EXPECT_EQ(player.currentTitle(), QString("A")) << c.title;
        EXPECT_DOUBLE_EQ(player.playhead().position(), 180) << c.title;

        player.continueAfterSinglePause(); // "Weiter" acts as "Nächster Titel" here
        EXPECT_FALSE(player.holdingAmbient()) << c.title;
        EXPECT_EQ(transitioning(), c.crossfades) << c.title;
        advanceTo(t0 + 208.5);
        EXPECT_FALSE(transitioning()) << c.title;
        EXPECT_EQ(player.currentTitle(), QString::fromLatin1(c.title)) << c.title;
        EXPECT_TRUE(player.queue().isEmpty()) << c.title;
        EXPECT_TRUE(player.isPlaying()) << c.title;
        EXPECT_EQ(player.usingStems(), c.crossfades) << c.title;
        if (c.crossfades) {
            EXPECT_FALSE(player.isAmbient()) << c.title;
        }
        EXPECT_NEAR(player.currentPosition(), 8.5, 0.6) << c.title;
        coordinator.reset();
    }
}

TEST_F(PlaybackCoordinatorTransitionAmbientTest, DanceSchoolFadesAFileTrackAndWaitsForWeiter)
{
    PlaybackCoordinator& player = start();
    setProfile(30, 15, 10, true);
    player.play(toneFileTrack("Datei", 180, 440, 8000));
    player.seek(170.0 / 180.0);
    const double t0 = clock.now() - 170;
    AudioEngine& engine = player.singleEngine();

    struct Step {
        double at;
        float gainAbove, gainBelow;
        bool waiting;
    };
    const Step steps[] = {
        {173.8, 1.0f, 1.0f, false},
        {177.0, 0.3f, 0.7f, false}, // 15 limited to 6 s
        {179.9, 0.0f, 0.05f, false},
        {180.1, 0.0f, 0.0f, true},
        {185.0, 0.0f, 0.0f, true},
    };
    for (const Step& s : steps) {
        advanceTo(t0 + s.at);
        EXPECT_GE(engine.crossfadeGain(), s.gainAbove) << s.at;
        EXPECT_LE(engine.crossfadeGain(), s.gainBelow) << s.at;
        EXPECT_EQ(player.awaitingSingleResume(), s.waiting) << s.at;
        EXPECT_EQ(player.isPlaying(), !s.waiting) << s.at;
    }
    EXPECT_EQ(player.currentTitle(), QString("Datei"));
    EXPECT_EQ(runsFinished, 0);

    player.continueAfterSinglePause();
    EXPECT_FALSE(player.awaitingSingleResume());
    EXPECT_TRUE(player.isPlaying());
    EXPECT_EQ(engine.crossfadeGain(), 1.0f);
    EXPECT_EQ(player.playhead().position(), 0);
    advanceTo(t0 + 187);
    EXPECT_NEAR(player.currentPosition(), 2, 0.3);

    // The file's own end report is a pause point too, should the tick have missed the end.
    reportFileEnd();
    EXPECT_TRUE(player.awaitingSingleResume());
    EXPECT_FALSE(player.isPlaying());

    // A seek just before the end fades over the shortest time, which outlasts the pause; a quick
    // "Weiter" must not be faded out by its rest.
    player.continueAfterSinglePause();
    player.seek(179.85 / 180.0);
    clock.advance(0.25);
    ASSERT_TRUE(player.awaitingSingleResume());
    player.continueAfterSinglePause();
    clock.advance(1.0);
    EXPECT_EQ(engine.crossfadeGain(), 1.0f);
}

TEST_F(PlaybackCoordinatorTransitionAmbientTest, TheAmbientLevelIsLimitedAndReachesTheSoundingLoop)
{
    struct Case {
        float level, stored;
    };
    PlaybackCoordinator& player = start();
    player.play(toneStemTrack("A", 60, kToneA));
    clock.runPending();
    for (const Case c : {Case{1.4f, 1.0f}, Case{-0.2f, 0.0f}, Case{0.45f, 0.45f}}) {
        player.setAmbientVolume(c.level);
        EXPECT_EQ(player.profile().ambientVolumePct, c.stored) << c.level;
        EXPECT_EQ(player.host().active().stemVolume(StemPlayer::Stem::other), 1.0f) << c.level;
    }

    // Under a bridge, and while a hold fades in, the level goes to the loop, not to the track.
    const auto other = [](StemPlayer& p) { return p.stemVolume(StemPlayer::Stem::other); };
    player.setQueue({toneStemTrack("B", 60, kToneB)});
    ASSERT_TRUE(startBridge());
    player.setAmbientVolume(0.6f);
    EXPECT_EQ(other(player.host().standby()), 0.6f);
    EXPECT_EQ(other(player.host().active()), 1.0f);
    player.seek(0.1);
    player.setQueue({});
    player.holdAmbientNow();
    clock.runPending(); // the loop's copy of the stems is open
    player.setAmbientVolume(0.5f);
    EXPECT_EQ(other(player.host().standby()), 0.5f);
    EXPECT_EQ(other(player.host().active()), 1.0f);
    advanceTo(clock.now() + 8.2);
    ASSERT_TRUE(player.isAmbient());
    player.setAmbientVolume(0.2f);
    EXPECT_EQ(other(player.host().active()), 0.2f);
}

TEST_F(PlaybackCoordinatorTransitionAmbientTest, DanceSchoolPausesAStemTrackWhoseBridgeCannotStart)
{
    // A stem file vanished while the track played, or it can no longer be decoded for the bed.
    struct Case {
        const char* name;
        bool corrupt;
        qsizetype logLines;
    };
    const Case cases[] = {
        {"missing", false, 0},
        {"corrupt", true, 1},
    };
    for (const Case& c : cases) {
        PlaybackCoordinator& player = start();
        setProfile(30, 15, 10, true);
        const Track track = toneStemTrack("A", 180, kToneA);
        player.play(track);
        player.seek(140.0 / 180.0);
        const double t0 = clock.now() - 140;
        StemPlayer& active = player.host().active();
        const QString bass = player.stems(track)->bassURL.localPath();
        QFile::remove(bass);
        if (c.corrupt) {
            QFile file(bass);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(4096, 'x'));
        }
        capturedLog().clear();

        struct Step {
            double at;
            float gainAbove, gainBelow;
            bool waiting;
        };
        const Step steps[] = {
            {150 + kAfter, 1.0f, 1.0f, false},
            {173.8, 1.0f, 1.0f, false},
            {177.0, 0.3f, 0.7f, false}, // faded out like a file track, 15 limited to 6 s
            {180 + kAfter, 0.0f, 0.0f, true},
            {185.0, 0.0f, 0.0f, true},
        };
        for (const Step& s : steps) {
            advanceTo(t0 + s.at);
            EXPECT_FALSE(player.inAmbientBridge()) << c.name << s.at;
            EXPECT_GE(active.crossfadeGain(), s.gainAbove) << c.name << s.at;
            EXPECT_LE(active.crossfadeGain(), s.gainBelow) << c.name << s.at;
            EXPECT_EQ(player.awaitingSingleResume(), s.waiting) << c.name << s.at;
            EXPECT_EQ(player.isPlaying(), !s.waiting) << c.name << s.at;
        }
        EXPECT_EQ(capturedLog().size(), c.logLines)
            << c.name << capturedLog().join(u'\n').toStdString();
        EXPECT_FALSE(player.holdingAmbient()) << c.name;
        EXPECT_EQ(player.currentTitle(), QString("A")) << c.name;
        EXPECT_EQ(runsFinished, 0) << c.name;

        player.continueAfterSinglePause(); // "Weiter": the same track again from its start
        EXPECT_FALSE(player.awaitingSingleResume()) << c.name;
        EXPECT_TRUE(player.isPlaying()) << c.name;
        EXPECT_EQ(active.crossfadeGain(), 1.0f) << c.name;
        EXPECT_EQ(player.playhead().position(), 0) << c.name;
        advanceTo(t0 + 187);
        EXPECT_TRUE(player.usingStems()) << c.name;
        EXPECT_EQ(&player.host().active(), &active) << c.name;
        EXPECT_NEAR(player.currentPosition(), 2, 0.3) << c.name;

        // The player's own end report is a pause point too, should the tick have missed the end.
        reportStemEnd();
        EXPECT_TRUE(player.awaitingSingleResume()) << c.name;
        EXPECT_FALSE(player.isPlaying()) << c.name;
        coordinator.reset();
    }
}

// --- What the player shows while a loop sounds ---

TEST_F(PlaybackCoordinatorTransitionAmbientTest, AHoldShowsWhereItsLoopIsFromItsFirstSound)
{
    // A 40-s track without loop values or BPM loops 12 to 28 s; a region that runs past the
    // file's end is moved back to end there, and that is what repeats.
    struct Case {
        const char* name;
        bool pressedInAPause;
        std::optional<double> loopStart, loopLength;
        double heardStart, heardLength;
    };
    const Case cases[] = {
        {"pressed in a pause", true, {}, {}, 12, 16},
        {"pressed while playing", false, {}, {}, 12, 16},
        {"a loop past the end", false, 36.0, 8.0, 32, 8},
    };
    for (const Case& c : cases) {
        PlaybackCoordinator& player = start();
        setProfile(30, 4.5, 10);
        Track track = toneStemTrack(QString::fromLatin1(c.name), 40, kToneA);
        track.loopStart = c.loopStart;
        track.loopLength = c.loopLength;
        player.play(track);
        player.seek(9.0 / 40.0);
        advanceTo(clock.now() + 0.5);
        if (c.pressedInAPause)
            player.togglePlayPause();
        advanceTo(clock.now() + 1);

        player.holdAmbientNow();
        clock.runPending(); // the loop's copy of the stems is open: the loop starts
        const double h0 = clock.now();
        // Through the 4.5-s crossfade into the loop, the hold after it and the loop's next round.
        for (const double s : {0.5, 2.0, 4.3, 6.0, 17.5}) {
            advanceTo(h0 + s);
            const double heard
                = c.heardStart + std::fmod(s - StemPlayer::kResumeLead, c.heardLength);
            EXPECT_NEAR(player.playhead().position(), heard, 0.2) << c.name << " at " << s;
        }
        EXPECT_TRUE(player.holdingAmbient()) << c.name;

        // Paused in the hold, the position stays where the loop stopped.
        player.togglePlayPause();
        advanceTo(clock.now() + 0.2);
        const double paused = player.playhead().position();
        EXPECT_GE(paused, c.heardStart) << c.name;
        EXPECT_LT(paused, c.heardStart + c.heardLength) << c.name;
        advanceTo(clock.now() + 1.5);
        EXPECT_NEAR(player.playhead().position(), paused, 1e-9) << c.name;
        coordinator.reset();
    }
}

TEST_F(PlaybackCoordinatorTransitionAmbientTest, OutOfALoopTheTrackComingInIsShownOnceItHasComeIn)
{
    // A 30-s track with the fade at 4 s: its loop is 7.5 to 22.5 s, and the crossfade out of the
    // loop lasts 4 s. The hold at the end comes from the dance-school bridge; a bridge that moves
    // on by itself keeps its ended track at its end. Title, length and time always name one track:
    // the one that was shown, with its loop or its end, until the track coming in takes over.
    enum class From { holdAtEnd, holdMidTrack, bridge };
    enum class Press { nextTrack, backIntoTrack, nothing };
    struct Case {
        const char* name;
        From from;
        Press press;
        bool queued;
    };
    const Case cases[] = {
        {"Nächster Titel at the end", From::holdAtEnd, Press::nextTrack, true},
        {"Nächster Titel mid-track", From::holdMidTrack, Press::nextTrack, true},
        {"Weiter im Titel mid-track", From::holdMidTrack, Press::backIntoTrack, false},
        {"Nächster Titel mid-track, nothing queued", From::holdMidTrack, Press::nextTrack, false},
        {"the bridge into the next track", From::bridge, Press::nothing, true},
    };
    constexpr double kLoopStart = 7.5;
    constexpr double kLoopLength = 15;
    for (const Case& c : cases) {
        PlaybackCoordinator& player = start();
        setProfile(10, 4, 3, c.from == From::holdAtEnd);
        const Track a = toneStemTrack("A", 30, kToneA);
        const Track b = toneStemTrack("B", 40, kToneB);
        player.play(a);
        if (c.queued) {
            player.setQueue({b});
            player.rearmTransition();
        }
        std::optional<double> loopFrom; // when the held loop began, mid-track
        double startsAt = 0; // where the track coming in starts
        if (c.from == From::holdMidTrack) {
            player.seek(5.0 / 30.0);
            advanceTo(clock.now() + 1);
            if (c.press == Press::backIntoTrack)
                startsAt = player.currentPosition();
            player.holdAmbientNow();
            clock.runPending();
            loopFrom = clock.now();
            advanceTo(clock.now() + 6);
        } else {
            player.seek(15.0 / 30.0);
            advanceTo(clock.now() - 15 + 33); // the track ended 3 s ago
        }
        EXPECT_EQ(player.holdingAmbient(), c.from != From::bridge) << c.name;

        if (c.press == Press::nextTrack)
            player.continueFromHold();
        if (c.press == Press::backIntoTrack)
            player.continueInTrack();
        clock.runPending(); // the stems of the track coming in are open: it fades in
        const double h0 = clock.now();
        for (double s = 0.3; s < 4; s += 0.5) {
            advanceTo(h0 + s);
            const std::string where = std::string(c.name) + " at " + std::to_string(s);
            ASSERT_TRUE(transitioning()) << where;
            EXPECT_EQ(player.currentTitle(), a.title) << where;
            EXPECT_EQ(player.currentTrackID(), a.id) << where;
            EXPECT_DOUBLE_EQ(player.duration(), 30) << where;
            const double shown = loopFrom ? kLoopStart
                    + std::fmod(clock.now() - *loopFrom - StemPlayer::kResumeLead, kLoopLength)
                                          : 30.0;
            EXPECT_NEAR(player.playhead().position(), shown, 0.15) << where;
        }

        advanceTo(h0 + 4.5); // it has taken over and plays on from there
        const Track& comingIn = c.queued ? b : a;
        EXPECT_FALSE(transitioning()) << c.name;
        EXPECT_EQ(player.currentTitle(), comingIn.title) << c.name;
        EXPECT_EQ(player.currentTrackID(), comingIn.id) << c.name;
        EXPECT_NEAR(player.duration(), comingIn.duration, 0.01) << c.name;
        EXPECT_NEAR(player.playhead().position(), startsAt + 4.5 - StemPlayer::kPlayLead, 0.25)
            << c.name;
        coordinator.reset();
    }
}
