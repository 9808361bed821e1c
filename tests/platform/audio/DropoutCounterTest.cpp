#include "platform/audio/DropoutCounter.h"

#include <gtest/gtest.h>
#include <vector>

using namespace velvora;

namespace {

constexpr int kRate = 48000;
constexpr int kFrames = 512; // 10.7 ms per callback

struct Callback {
    double at; // seconds
    bool underflow = false;
    bool sounding = true; // the audio before the callback was more than silence
};

struct Case {
    const char* name;
    double buffer; // seconds the device holds
    std::vector<Callback> callbacks;
    int64_t dropouts;
};

void PrintTo(const Case& timeline, std::ostream* out)
{
    *out << timeline.name;
}

class DropoutCounterTest : public testing::TestWithParam<Case> { };

TEST_P(DropoutCounterTest, CountsGapsTheDeviceCouldNotBridge)
{
    DropoutCounter counter;
    counter.restart(GetParam().buffer);
    for (const Callback& callback : GetParam().callbacks)
        counter.onCallback(callback.at, kFrames, kRate, callback.underflow, callback.sounding);
    EXPECT_EQ(counter.count(), GetParam().dropouts);
}

INSTANTIATE_TEST_SUITE_P(Timelines, DropoutCounterTest,
    testing::Values(Case{"steady", 0.05, {{0.0}, {0.0107}, {0.0214}, {0.0321}}, 0},
        // Two callbacks per device period of 21 ms: back to back, then a pause.
        Case{"bursts", 0.05, {{0.0}, {0.0001}, {0.0214}, {0.0215}, {0.0428}}, 0},
        Case{"reportedUnderflows", 0.05, {{0.0, true}, {0.0107}, {0.0214, true}}, 2},
        // A 45 ms stall drains a 30 ms buffer; the same stall fits into a 50 ms one.
        Case{"stallLongerThanTheBuffer", 0.03, {{0.0}, {0.0107}, {0.0557}, {0.0664}}, 1},
        Case{"stallWithinTheBuffer", 0.05, {{0.0}, {0.0107}, {0.0557}, {0.0664}}, 0},
        // A late callback that also reports the underflow is one dropout, not two.
        Case{"lateAndReported", 0.03, {{0.0}, {0.1, true}}, 1},
        // A buffer smaller than one callback still allows one callback's length.
        Case{"tinyBuffer", 0.001, {{0.0}, {0.0105}, {0.021}}, 0},
        // Paused or idle: late or starved callbacks carry silence, which has no gap to hear.
        Case{"silentStallsAndUnderflows", 0.03,
            {{0.0, false, false}, {0.5, true, false}, {0.6, false, false}, {0.6107, true, false}},
            0},
        // A stall that ends the silence is not heard either; one inside the sound is.
        Case{"soundAfterSilence", 0.03, {{0.0, false, false}, {0.5, false, false}, {0.5107}, {0.6}},
            1}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(DropoutCounterRestartTest, TheFirstCallbackOfAStreamIsNeverLate)
{
    DropoutCounter counter;
    counter.restart(0.05);
    counter.onCallback(0.0, kFrames, kRate, false, true);
    counter.restart(0.05); // the stream stopped and started again much later
    counter.onCallback(10.0, kFrames, kRate, false, true);
    counter.onCallback(10.0107, kFrames, kRate, false, true);
    EXPECT_EQ(counter.count(), 0);
}

// A server with a clock of its own (PipeWire) says where each cycle begins and how long it is, in
// its frames at 48 kHz.
struct Cycle {
    double at; // seconds
    uint64_t position;
    uint64_t duration = 256;
    bool sounding = true;
    bool noBuffer = false;
    uint32_t clock = 1;
};

struct CycleCase {
    const char* name;
    std::vector<Cycle> cycles;
    int64_t dropouts;
};

void PrintTo(const CycleCase& timeline, std::ostream* out)
{
    *out << timeline.name;
}

class DropoutCounterCycleTest : public testing::TestWithParam<CycleCase> { };

TEST_P(DropoutCounterCycleTest, CountsCyclesTheServerRanWithoutTheStream)
{
    DropoutCounter counter;
    // What an output that asks for long cycles would set; the server's own cycle rules.
    counter.restart(2.0 * 2048 / kRate);
    for (const Cycle& cycle : GetParam().cycles)
        counter.onCycle(cycle.at, cycle.clock, cycle.position, cycle.duration, kRate,
            cycle.noBuffer, cycle.sounding);
    EXPECT_EQ(counter.count(), GetParam().dropouts);
}

// 256 frames are 5.3 ms.
INSTANTIATE_TEST_SUITE_P(Timelines, DropoutCounterCycleTest,
    testing::Values(CycleCase{"steady", {{0.0, 0}, {0.0053, 256}, {0.0107, 512}, {0.016, 768}}, 0},
        // The server ran the cycle at 512 without the stream, its sink playing nothing there, and
        // then the next one at once: the stream's callbacks came in time all the same.
        CycleCase{"skippedCycle", {{0.0, 0}, {0.0053, 256}, {0.0107, 768}, {0.016, 1024}}, 1},
        // Three cycles in a row missed are one gap.
        CycleCase{"skippedRun", {{0.0, 0}, {0.0053, 256}, {0.0107, 1280}, {0.016, 1536}}, 1},
        CycleCase{"skippedInSilence",
            {{0.0, 0, 256, false}, {0.0053, 256, 256, false}, {0.016, 768, 256, false}}, 0},
        // Another client asks for a shorter cycle: the first short one begins where the last
        // long one ends, a long cycle after the last short callback.
        CycleCase{"cycleShortens",
            {{0.0, 0, 2048}, {0.0427, 2048, 2048}, {0.0853, 4096, 256}, {0.0907, 4352, 256}}, 0},
        CycleCase{"cycleGrows", {{0.0, 0}, {0.0053, 256, 2048}, {0.048, 2304, 2048}}, 0},
        // A null sink moves its position on by the new length when the cycle changes.
        CycleCase{"cycleGrowsCountedFromItsEnd",
            {{0.0, 0}, {0.0053, 256}, {0.0107, 2304, 2048}, {0.0533, 4352, 2048}}, 0},
        // The stream moved to a sink with a clock of its own.
        CycleCase{
            "otherClock", {{0.0, 0}, {0.0053, 256}, {0.0107, 900000, 256, true, false, 2}}, 0},
        // The server's timer slept 20 ms: far less than the long cycle the stream asked for, but
        // four of the cycles the server runs.
        CycleCase{"lateByMoreThanTwoCycles", {{0.0, 0}, {0.0053, 256}, {0.0253, 512}}, 1},
        CycleCase{"lateWithinTwoCycles", {{0.0, 0}, {0.0053, 256}, {0.0153, 512}}, 0},
        CycleCase{"noBuffer", {{0.0, 0}, {0.0053, 256, 256, true, true}}, 1},
        // Skipped and late in one callback are one gap.
        CycleCase{"skippedAndLate", {{0.0, 0}, {0.05, 2560}}, 1}),
    [](const testing::TestParamInfo<CycleCase>& info) { return std::string(info.param.name); });

TEST(DropoutCounterGapTest, GapsReportedApartCountOnlyInSound)
{
    DropoutCounter counter;
    counter.onGap(false);
    EXPECT_EQ(counter.count(), 0);
    counter.onGap(true);
    EXPECT_EQ(counter.count(), 1);
}

} // namespace
