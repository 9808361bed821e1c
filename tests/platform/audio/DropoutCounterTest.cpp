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

TEST(DropoutCounterGapTest, GapsReportedApartCountOnlyInSound)
{
    DropoutCounter counter;
    counter.onGap(false);
    EXPECT_EQ(counter.count(), 0);
    counter.onGap(true);
    EXPECT_EQ(counter.count(), 1);
}

} // namespace
