#include "platform/audio/BiquadLowpass.h"

#include "support/SignalMeasure.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

using velvora::BiquadLowpass;
using namespace velvora::test;

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 256;

// Gain of the filter for a tone, measured after the filter has settled (first 0.2 s skipped).
double toneGainDb(BiquadLowpass& filter, double hertz, int rate = kRate)
{
    const std::vector<float> in = tone(hertz, 0.5, rate);
    std::vector<float> left = in, right = in;
    processInBlocks(filter, left, right, kBlock);
    EXPECT_EQ(left, right);
    const auto from = static_cast<std::size_t>(0.2 * rate);
    return gainDb(in, left, from, in.size());
}

TEST(BiquadLowpassTest, ClosedTo800HzKeepsTheBassAndCutsTheTreble)
{
    struct Case {
        double hertz, minDb, maxDb;
    } const cases[] = {
        {100, -0.2, 0.2},
        {200, -1.0, 1.0},
        {800, -3.5, -2.5}, // the cut-off: −3 dB
        {5000, -200, -25},
        {12000, -200, -45},
    };
    for (const Case& c : cases) {
        BiquadLowpass filter(kRate);
        filter.setCutoff(800);
        const double db = toneGainDb(filter, c.hertz);
        EXPECT_GE(db, c.minDb) << c.hertz << " Hz";
        EXPECT_LE(db, c.maxDb) << c.hertz << " Hz";
    }
}

TEST(BiquadLowpassTest, OpenFilterPassesAudioUnchanged)
{
    // A rate that leaves no room for 20 kHz opens the filter at its own limit.
    for (int rate : {44100, 48000, 96000}) {
        for (float cutoff : {20000.0f, 24000.0f}) {
            for (double hertz : {100.0, 1000.0, 5000.0, 10000.0}) {
                BiquadLowpass filter(rate);
                filter.setCutoff(cutoff);
                const std::vector<float> in = tone(hertz, 0.1, rate);
                std::vector<float> left = in, right = in;
                processInBlocks(filter, left, right, kBlock);
                EXPECT_EQ(left, in) << rate << " Hz rate, cut-off " << cutoff << ", tone " << hertz;
            }
        }
    }
}

TEST(BiquadLowpassTest, NearlyOpenFilterIsFlatBelow10kHz)
{
    BiquadLowpass filter(kRate);
    filter.setCutoff(19000);
    for (double hertz : {100.0, 1000.0, 5000.0, 10000.0})
        EXPECT_NEAR(toneGainDb(filter, hertz), 0.0, 0.1) << hertz << " Hz";
}

TEST(BiquadLowpassTest, MovingTheCutoffMakesNoClick)
{
    // The main thread moves the target at 60 Hz (every 800 frames): a smooth close and reopen,
    // then two jumps without a ramp. A click would show as a step larger than the input's own.
    struct Move {
        double at, seconds; // when the move starts, its length (0: a jump)
        float from, to;
    } const moves[] = {
        {0.1, 1.0, 20000, 300},
        {1.3, 1.0, 300, 20000},
        {2.5, 0.0, 20000, 800},
        {3.0, 0.0, 800, 20000},
    };
    for (int block : {64, 512}) {
        const std::vector<float> in = tone(440, 3.5, kRate, 0.8f);
        std::vector<float> left = in, right = in;
        BiquadLowpass filter(kRate);
        constexpr int kStep = kRate / 60;
        for (std::size_t at = 0; at < in.size(); at += kStep) {
            const double now = static_cast<double>(at) / kRate;
            for (const Move& move : moves) {
                if (now < move.at)
                    continue;
                const double t
                    = move.seconds > 0 ? std::min((now - move.at) / move.seconds, 1.0) : 1.0;
                filter.setCutoff(move.from * std::pow(move.to / move.from, static_cast<float>(t)));
            }
            std::vector<float> l(left.begin() + static_cast<long>(at),
                left.begin() + static_cast<long>(std::min(at + kStep, in.size())));
            std::vector<float> r = l;
            processInBlocks(filter, l, r, block);
            std::copy(l.begin(), l.end(), left.begin() + static_cast<long>(at));
        }
        EXPECT_LE(largestStep(left), largestStep(in) * 1.05f) << "blocks of " << block;
        // (Jumping the coefficients at once would give steps 40 times the input's.)
        // And the filter really moved: at 300 Hz a 440 Hz tone is clearly quieter.
        const auto closed = static_cast<std::size_t>(1.15 * kRate);
        EXPECT_LT(gainDb(in, left, closed, closed + 2400), -3.0);
    }
}

TEST(BiquadLowpassTest, ResetJumpsStraightToTheTarget)
{
    BiquadLowpass filter(kRate);
    filter.setCutoff(800);
    filter.reset();
    const std::vector<float> in = tone(5000, 0.05, kRate);
    std::vector<float> left = in, right = in;
    processInBlocks(filter, left, right, kBlock);
    // Already closed within the first 10 ms (a glide would still let the tone through).
    EXPECT_LT(gainDb(in, left, 240, 480), -25.0);
}

TEST(BiquadLowpassTest, InvalidCutoffsAreIgnoredOrClamped)
{
    BiquadLowpass filter(kRate);
    filter.setCutoff(800);
    filter.setCutoff(std::numeric_limits<float>::quiet_NaN());
    filter.setCutoff(std::numeric_limits<float>::infinity());
    EXPECT_EQ(filter.cutoff(), 800.0f);
    filter.setCutoff(-5);
    EXPECT_EQ(filter.cutoff(), BiquadLowpass::kMinimumHz);
    filter.setCutoff(1e9f);
    EXPECT_EQ(filter.cutoff(), filter.openCutoff());
}

TEST(BiquadLowpassTest, SilentTailEndsInExactZerosWithoutSubnormals)
{
    for (float cutoff : {40.0f, 800.0f, 15000.0f}) {
        BiquadLowpass filter(kRate);
        filter.setCutoff(cutoff);
        filter.reset();
        std::vector<float> left(static_cast<std::size_t>(10 * kRate), 0.0f);
        left[0] = 1.0f;
        std::vector<float> right = left;
        processInBlocks(filter, left, right, kBlock);
        EXPECT_EQ(firstSubnormal(left), left.size()) << cutoff << " Hz";
        EXPECT_EQ(left.back(), 0.0f) << cutoff << " Hz";
    }
}

} // namespace
