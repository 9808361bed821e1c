/*
 * Tests that AmbientEffectsChain moves a lowpass frequency and a wet/dry mix between a neutral
 * state (20000 Hz, 0 %) and a profile's targets, through ParameterAutomation ramps scheduled on a
 * VirtualClock. It also tests that the chain passes each value on to the AmbientEffects unit, as
 * the cutoff and as a wet fraction of mix / 100. Ramp steps run only when a test moves the clock.
 * The tests cover immediate and ramped moves, a reset midway, cancellation, destruction and
 * clamping, and one renders a tone to hear the result.
 */
#include "playback/AmbientEffectsChain.h"

#include "platform/audio/AmbientEffects.h"
#include "support/SignalMeasure.h"
#include "support/VirtualClock.h"

#include <gtest/gtest.h>
#include <vector>

using velvora::AmbientEffects;
using velvora::AmbientEffectsChain;
using velvora::CrossfadeProfile;
using velvora::ParameterAutomation;
using velvora::test::VirtualClock;
using Curve = ParameterAutomation::AnimationCurve;

namespace {

constexpr int kRate = 48000;
constexpr double kSlack = 1e-9; // lands just past a ramp step

// Members are built in declaration order, and each one takes references to those above it:
// automation needs clock, and chain needs automation and effects.
struct AmbientEffectsChainTest : ::testing::Test {
    VirtualClock clock;
    ParameterAutomation automation{clock};
    AmbientEffects effects{kRate};
    AmbientEffectsChain chain{automation, effects};

    // Checks both values at a few points of a move that started at `start`, against their curves,
    // and that the effect unit got what the chain holds.
    void expectMove(double start, double duration, float fromHz, float toHz, float fromMix,
        float toMix, Curve mixCurve, const char* what)
    {
        // Quarter, half and three-quarter points of the move; the end is checked separately below.
        for (double t : {0.25, 0.5, 0.75}) {
            clock.advanceTo(start + t * duration + kSlack);
            // The frequency always follows easeInOut; only the mix curve differs between apply
            // (easeIn) and reset (easeOut).
            const double f = ParameterAutomation::curveValue(Curve::easeInOut, t);
            const double m = ParameterAutomation::curveValue(mixCurve, t);
            EXPECT_NEAR(chain.frequency(), fromHz + f * (toHz - fromHz), 1.0)
                << what << " at " << t;
            EXPECT_NEAR(chain.wetDryMix(), fromMix + m * (toMix - fromMix), 0.01)
                << what << " at " << t;
            // Exact equality: the unit must hold the very float the chain reports, not a
            // recomputed one.
            EXPECT_EQ(effects.cutoff(), chain.frequency()) << what;
            // The chain keeps the mix in percent and the unit takes a fraction, so 60 % becomes
            // 0.6.
            EXPECT_FLOAT_EQ(effects.wet(), chain.wetDryMix() / 100.0f) << what;
        }
        // Past the last step both values must sit exactly on their targets, with no rounding left
        // from the curve.
        clock.advanceTo(start + duration + kSlack);
        EXPECT_EQ(chain.frequency(), toHz) << what << " at the end";
        EXPECT_EQ(chain.wetDryMix(), toMix) << what << " at the end";
    }
};

TEST_F(AmbientEffectsChainTest, StartsNeutral)
{
    EXPECT_EQ(chain.frequency(), 20000.0f);
    EXPECT_EQ(chain.wetDryMix(), 0.0f);
    EXPECT_EQ(effects.cutoff(), 20000.0f);
    EXPECT_EQ(effects.wet(), 0.0f);
}

TEST_F(AmbientEffectsChainTest, ApplyAndResetWithoutDurationAreImmediate)
{
    // A zero duration jumps at once; the default profile gives 800 Hz and a 60 % mix.
    chain.apply(CrossfadeProfile{}, 0);
    EXPECT_EQ(chain.frequency(), 800.0f);
    EXPECT_FLOAT_EQ(chain.wetDryMix(), 60.0f);
    EXPECT_EQ(effects.cutoff(), 800.0f);
    EXPECT_FLOAT_EQ(effects.wet(), 0.6f);

    // A negative duration also acts at once and schedules nothing on the clock.
    chain.reset(-1);
    EXPECT_EQ(chain.frequency(), 20000.0f);
    EXPECT_EQ(chain.wetDryMix(), 0.0f);
    EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST_F(AmbientEffectsChainTest, ApplyAndResetFollowTheirCurves)
{
    CrossfadeProfile profile;
    profile.lowpassTargetHz = 1200;
    profile.reverbTargetWet = 0.5f;
    // A reverbTargetWet of 0.5 gives a 50 % mix at the end of the 6 s move.
    chain.apply(profile, 6.0);
    expectMove(0.0, 6.0, 20000, 1200, 0, 50, Curve::easeIn, "apply");
    chain.reset(4.0);
    // The reset starts from clock.now(), just after the apply's end, so it begins exactly at 1200
    // Hz and 50 %.
    expectMove(clock.now(), 4.0, 1200, 20000, 50, 0, Curve::easeOut, "reset");
    EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST_F(AmbientEffectsChainTest, ResetDuringApplyContinuesFromWhereTheValuesStand)
{
    chain.apply(CrossfadeProfile{}, 6.0);
    // One third of the way through the 6 s apply, both values are between neutral and target.
    clock.advanceTo(2.0 + kSlack);
    const float frequency = chain.frequency(), mix = chain.wetDryMix();
    EXPECT_LT(frequency, 20000.0f);
    EXPECT_GT(mix, 0.0f);

    // The reset takes the values read mid-move as its starting point, not the apply's targets.
    chain.reset(2.0);
    expectMove(clock.now(), 2.0, frequency, 20000, mix, 0, Curve::easeOut, "reset");
    // The apply's ramps are gone: nothing pulls the values back towards the ambient sound.
    clock.advance(10.0);
    EXPECT_EQ(chain.frequency(), 20000.0f);
    EXPECT_EQ(chain.wetDryMix(), 0.0f);
}

TEST_F(AmbientEffectsChainTest, CancelRampsStopsOnlyTheChainsOwnRamps)
{
    float gain = 1.0f;
    // This ramp is on the same automation but keyed on &gain, so it belongs to someone other than
    // the chain.
    automation.ramp(
        {&gain, "gain"}, 0.0f, 4.0, Curve::linear, [&] { return gain; },
        [&](float value) { gain = value; });
    chain.apply(CrossfadeProfile{}, 4.0);
    clock.advanceTo(1.0 + kSlack);
    const float frequency = chain.frequency(), mix = chain.wetDryMix();

    chain.cancelRamps();
    clock.advance(5.0);
    EXPECT_EQ(chain.frequency(), frequency);
    EXPECT_EQ(chain.wetDryMix(), mix);
    EXPECT_EQ(gain, 0.0f); // the other ramp ran to its end
}

TEST_F(AmbientEffectsChainTest, DestroyedChainLeavesNoRampBehind)
{
    {
        // A second chain on the same automation and effects, destroyed at the end of this scope
        // while its ramps are still running.
        AmbientEffectsChain other(automation, effects);
        other.apply(CrossfadeProfile{}, 4.0);
        EXPECT_GT(clock.pendingCount(), 0u);
    }
    EXPECT_EQ(clock.pendingCount(), 0u);
    // Moving the clock after destruction must not reach the destroyed chain.
    clock.advance(5.0);
}

TEST_F(AmbientEffectsChainTest, OutOfRangeValuesAreKeptInRange)
{
    CrossfadeProfile profile;
    profile.lowpassTargetHz = 5;
    profile.reverbTargetWet = 1.5f;
    chain.apply(profile, 0);
    // 5 Hz is raised to the chain's floor, and a 1.5 wet share is capped at 100 %.
    EXPECT_EQ(chain.frequency(), AmbientEffectsChain::kMinimumFrequency);
    EXPECT_EQ(chain.wetDryMix(), 100.0f);
}

TEST_F(AmbientEffectsChainTest, AmbientSoundReachesTheAudio)
{
    // A 5 kHz tone through the unit: untouched while neutral, far down in the ambient sound.
    const std::vector<float> in = velvora::test::tone(5000, 0.5, kRate);
    // Renders the same input on both channels in 256-frame blocks and returns only the left
    // channel.
    const auto render = [&] {
        std::vector<float> left = in, right = in;
        velvora::test::processInBlocks(effects, left, right, 256);
        return left;
    };
    EXPECT_EQ(render(), in);
    chain.apply(CrossfadeProfile{}, 0);
    const std::vector<float> ambient = render();
    // The gain is measured from a quarter second onward, skipping the start of the output.
    EXPECT_LT(velvora::test::gainDb(in, ambient, kRate / 4, in.size()), -6.0);
    chain.reset(0);
    render(); // glides back; the hall's tail dies with the wet share
    EXPECT_EQ(render(), in);
}

} // namespace
