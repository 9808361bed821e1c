#include "platform/audio/HallReverb.h"

#include "support/SignalMeasure.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

using velvora::HallReverb;
using namespace velvora::test;

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 256;

std::size_t at(double seconds)
{
    return static_cast<std::size_t>(seconds * kRate);
}

// An impulse at frame 0 in both channels, then silence.
struct Impulse {
    std::vector<float> left, right;
    explicit Impulse(double seconds)
        : left(at(seconds), 0.0f)
    {
        left[0] = 1.0f;
        right = left;
    }
};

TEST(HallReverbTest, DryMixPassesTheInputBitForBit)
{
    const std::vector<float> inLeft = whiteNoise(at(1.0), 1), inRight = whiteNoise(at(1.0), 2);
    // Never wet, and wet for a while and then dry again once the glide has landed.
    for (bool wasWet : {false, true}) {
        HallReverb reverb(kRate);
        if (wasWet) {
            reverb.setWet(0.6f);
            std::vector<float> l = inLeft, r = inRight;
            processInBlocks(reverb, l, r, kBlock);
            reverb.setWet(0.0f);
            l = inLeft, r = inRight;
            processInBlocks(reverb, l, r, kBlock); // the glide back to dry
        }
        std::vector<float> left = inLeft, right = inRight;
        processInBlocks(reverb, left, right, kBlock);
        EXPECT_EQ(left, inLeft) << (wasWet ? "after a wet passage" : "never wet");
        EXPECT_EQ(right, inRight) << (wasWet ? "after a wet passage" : "never wet");
    }
}

TEST(HallReverbTest, WetMixLeavesADecayingTailAfterAPreDelay)
{
    HallReverb reverb(kRate);
    reverb.setWet(0.6f);
    reverb.reset();
    Impulse impulse(4.0);
    processInBlocks(reverb, impulse.left, impulse.right, kBlock);

    EXPECT_FLOAT_EQ(impulse.left[0], 0.4f); // the dry share of the impulse
    // Nothing of the hall before about 20 ms.
    EXPECT_EQ(rmsBetween(impulse.left, 1, at(0.018)), 0.0);
    EXPECT_GT(rmsBetween(impulse.left, at(0.018), at(0.05)), 0.0);

    // A long tail that falls steadily: a large hall takes seconds to die away.
    double previous = rmsBetween(impulse.left, at(0.05), at(0.25));
    for (double from : {0.5, 1.0, 1.5, 2.0, 3.0}) {
        const double level = rmsBetween(impulse.left, at(from), at(from + 0.2));
        EXPECT_LT(level, previous) << "at " << from << " s";
        EXPECT_GT(level, 0.0) << "at " << from << " s";
        previous = level;
    }
    const double fall = 20.0
        * std::log10(rmsBetween(impulse.left, at(0.1), at(0.3))
            / rmsBetween(impulse.left, at(1.1), at(1.3)));
    EXPECT_GT(fall, 10.0); // dB per second: 60 dB in under 6 s
    EXPECT_LT(fall, 40.0); // and not a small room's 1.5 s

    // The two channels reverberate differently: the hall is spread across the stereo field.
    double product = 0, left = 0, right = 0;
    for (std::size_t i = at(0.1); i < at(1.0); ++i) {
        product += double(impulse.left[i]) * impulse.right[i];
        left += double(impulse.left[i]) * impulse.left[i];
        right += double(impulse.right[i]) * impulse.right[i];
    }
    EXPECT_LT(std::abs(product) / std::sqrt(left * right), 0.5);
}

TEST(HallReverbTest, FullyWetHallIsAboutAsLoudAsItsInput)
{
    const std::vector<float> in = whiteNoise(at(3.0), 7);
    std::vector<float> left = in, right = in;
    HallReverb reverb(kRate);
    reverb.setWet(1.0f);
    reverb.reset();
    processInBlocks(reverb, left, right, kBlock);
    EXPECT_NEAR(gainDb(in, left, at(1.5), at(3.0)), 0.0, 3.0);
    EXPECT_NEAR(gainDb(in, right, at(1.5), at(3.0)), 0.0, 3.0);
}

TEST(HallReverbTest, WetShareGlidesInsteadOfJumping)
{
    // A steady tone, the mix switched from dry to fully wet at 0.5 s: the change is spread over
    // tens of milliseconds and the hall's first echoes swell in, so the switch is no steeper than
    // the wet sound that follows.
    const std::vector<float> in = tone(220, 1.0, kRate, 0.5f);
    std::vector<float> left = in, right = in;
    HallReverb reverb(kRate);
    for (std::size_t from = 0; from < in.size(); from += kBlock) {
        if (from >= at(0.5))
            reverb.setWet(1.0f);
        const int count = static_cast<int>(std::min<std::size_t>(kBlock, in.size() - from));
        reverb.process(left.data() + from, right.data() + from, count);
    }
    const std::vector<float> switching(left.begin() + at(0.45), left.begin() + at(0.6));
    const std::vector<float> settled(left.begin() + at(0.8), left.end());
    EXPECT_LE(largestStep(switching), largestStep(settled) * 1.1f);
}

TEST(HallReverbTest, LongSilentTailHoldsNoSubnormals)
{
    // Without flushing denormals (as here, in a test thread) a decaying hall would reach
    // subnormal numbers after some seconds and each would cost a hundred cycles.
    HallReverb reverb(kRate);
    reverb.setWet(0.6f);
    reverb.reset();
    Impulse impulse(60.0);
    processInBlocks(reverb, impulse.left, impulse.right, kBlock);
    EXPECT_EQ(firstSubnormal(impulse.left), impulse.left.size());
    EXPECT_EQ(firstSubnormal(impulse.right), impulse.right.size());
    EXPECT_LT(std::abs(impulse.left.back()), 1e-12f); // the tail has died away
}

TEST(HallReverbTest, InvalidWetValuesAreIgnoredOrClamped)
{
    HallReverb reverb(kRate);
    reverb.setWet(0.6f);
    reverb.setWet(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(reverb.wet(), 0.6f);
    reverb.setWet(-1.0f);
    EXPECT_EQ(reverb.wet(), 0.0f);
    reverb.setWet(7.0f);
    EXPECT_EQ(reverb.wet(), 1.0f);
}

TEST(HallReverbTest, ResetEmptiesTheHall)
{
    HallReverb reverb(kRate);
    reverb.setWet(1.0f);
    Impulse impulse(0.5);
    processInBlocks(reverb, impulse.left, impulse.right, kBlock);
    reverb.reset();
    std::vector<float> left(at(0.5), 0.0f), right = left;
    processInBlocks(reverb, left, right, kBlock);
    EXPECT_LT(rmsBetween(left, 0, left.size()), 1e-12);
}

} // namespace
