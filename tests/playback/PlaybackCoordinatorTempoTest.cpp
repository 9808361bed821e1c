/*
 * These tests check how the coordinator matches a track's tempo to a target BPM when the switch is
 * on. Playing a track sets the playback speed within 0.85 to 1.15, and nudges move the target.
 * Each effect is checked in memory, on the engines, and in the saved settings row. Each table case
 * starts a fresh coordinator through the fixture and drops it again afterwards.
 */
#include "core/TempoMatch.h"
#include "support/PlaybackCoordinatorFixture.h"

using namespace velvora;

namespace {

class PlaybackCoordinatorTempoTest : public PlaybackCoordinatorTest {
protected:
    // Reads the persisted playback settings back through the database, so a case proves the value
    // was saved and not only held by the player.
    TrackRepository::PlaybackSettings savedRow()
    {
        return read(
            [](DatabaseConnection& db) { return TrackRepository::loadPlaybackSettings(db); });
    }
};

} // namespace

TEST_F(PlaybackCoordinatorTempoTest, TheTrackIsBroughtToTheTargetWithinItsLimits)
{
    struct Case {
        bool enabled;
        double target;
        std::optional<double> bpm;
        double targetAfter;
        float speed;
    };
    // Clamping example: a target of 100 for a 120 BPM track needs 100/120 ≈ 0.833, below the 0.85
    // floor, so the speed stays at 0.85 and the target keeps 100.
    const Case cases[] = {
        {true, 0, 128, 128, 1.0f}, // the first known tempo becomes the target
        {true, 100, 120, 100, 0.85f}, // clamped
        {true, 125, 60, 125, static_cast<float>(125.0 / 120.0)}, // folded up an octave
        {false, 100, 120, 100, 1.0f}, {true, 0, std::nullopt, 0, 1.0f},
        {true, 0, 0.3, 0, 1.0f}, // rounds to no target: counts as no tempo, no endless retry
    };
    for (const Case& c : cases) {
        PlaybackCoordinator& player = start();
        player.setTargetBPMEnabled(c.enabled);
        player.setTargetBPM(c.target);
        player.play(fileTrack("Track", 1, c.bpm));
        const std::string label
            = std::to_string(c.target) + " @ " + std::to_string(c.bpm.value_or(-1));
        EXPECT_EQ(player.targetBPM(), c.targetAfter) << label;
        EXPECT_FLOAT_EQ(player.playbackSpeed(), c.speed) << label;
        EXPECT_FLOAT_EQ(player.singleEngine().rate(), c.speed) << label;
        EXPECT_EQ(savedRow().targetBPM, c.targetAfter) << label;
        EXPECT_FLOAT_EQ(static_cast<float>(savedRow().defaultSpeed), c.speed) << label;
        // Drops the coordinator so the next case's start() builds a new one.
        coordinator.reset();
    }
}

TEST_F(PlaybackCoordinatorTempoTest, ANudgeMovesTheTargetByOneWithinTheFoldedLimits)
{
    struct Case {
        double bpm;
        double target;
        float step;
        double targetAfter;
    };
    // Any positive step moves the target up by exactly one and any other step moves it down.
    // Limits: at 130 BPM the top is 130 × 1.15, rounded to 149, and the bottom is 130 × 0.85 =
    // 110.5, rounded to 111.
    const Case cases[] = {
        {120, 120, 0.05f, 121}, {120, 120, 7.0f, 121}, {120, 120, 0.0f, 121},
        {120, 120, -0.05f, 119}, {120, 120.5, 0.05f, 121.5}, // not rounded
        {130, 149, 0.05f, 149}, // hi = 149.4999969 rounded
        {130, 111, -0.05f, 111}, // lo
        {60, 125, 0.05f, 126}, // folded to 120: hi is 138
    };
    for (const Case& c : cases) {
        PlaybackCoordinator& player = start();
        player.setTargetBPMEnabled(true);
        player.setTargetBPM(c.target);
        player.play(fileTrack("Track", 1, c.bpm));
        player.nudgeTargetBPM(c.step);
        EXPECT_EQ(player.targetBPM(), c.targetAfter) << c.bpm << " " << c.target << " " << c.step;
        EXPECT_EQ(savedRow().targetBPM, c.targetAfter);
        // The speed must equal what matchTempo gives for the new target under the same 0.85 to
        // 1.15 limits.
        EXPECT_FLOAT_EQ(
            player.playbackSpeed(), matchTempo(c.bpm, c.targetAfter, 0.85f, 1.15f).rate);
        coordinator.reset();
    }
}

// A nudge needs both the switch on and a known track tempo; a track without BPM also keeps speed
// 1.
TEST_F(PlaybackCoordinatorTempoTest, ANudgeWithoutSwitchOrTempoChangesNothing)
{
    PlaybackCoordinator& player = start();
    player.setTargetBPM(100);
    player.play(fileTrack("Off", 1, 120));
    player.nudgeTargetBPM(1);
    EXPECT_EQ(player.targetBPM(), 100);

    player.setTargetBPMEnabled(true);
    player.play(fileTrack("Unknown", 1));
    player.nudgeTargetBPM(1);
    EXPECT_EQ(player.targetBPM(), 100);
    EXPECT_EQ(player.playbackSpeed(), 1.0f);
}

TEST_F(PlaybackCoordinatorTempoTest, EveryEngineButTheBedFollowsTheSpeed)
{
    PlaybackCoordinator& player = start();
    // The bed player's rate is taken before any tempo change, so the final check shows it never
    // followed the speed.
    const float bedRate = player.bedPlayer().rate();
    player.setTargetBPMEnabled(true);
    player.setTargetBPM(100);
    player.play(fileTrack("Track", 1, 120));
    ASSERT_EQ(player.playbackSpeed(), 0.85f);
    EXPECT_EQ(player.singleEngine().rate(), 0.85f);
    EXPECT_EQ(player.secondaryEngine().rate(), 0.85f);
    EXPECT_EQ(player.host().playerA.rate(), 0.85f);
    EXPECT_EQ(player.host().playerB.rate(), 0.85f);
    EXPECT_EQ(player.bedPlayer().rate(), bedRate);

    // Switching off brings every engine back to the track's own speed.
    player.setTargetBPMEnabled(false);
    EXPECT_EQ(player.playbackSpeed(), 1.0f);
    EXPECT_EQ(player.singleEngine().rate(), 1.0f);
    EXPECT_EQ(savedRow().defaultSpeed, 1.0);
    EXPECT_FALSE(savedRow().targetBPMEnabled);
}
