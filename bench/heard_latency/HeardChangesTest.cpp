// The heard-latency benchmark's silence rule: a silence of the program (both channels, heard on
// the left) that the reference beside it on the right shares is the server's, not the program's.
#include "heard_latency/HeardChanges.h"

#include <gtest/gtest.h>
#include <ostream>
#include <vector>

using namespace velvora::bench;

namespace {

constexpr int kRate = MonitorRecording::kRate;
constexpr int kFramesPerMs = kRate / 1000;
constexpr int kLengthMs = 200;

struct Hole {
    int fromMs = 0;
    int lengthMs = 0;
};

// kLengthMs of sound on both channels (the program on the left, the reference or the program on
// the right), with the holes given for each channel.
MonitorRecording recordingWith(const std::vector<Hole>& left, const std::vector<Hole>& right)
{
    std::vector<float> samples(2 * kLengthMs * kFramesPerMs, 0.2f);
    const auto cut = [&](const std::vector<Hole>& holes, int channel) {
        for (const Hole& hole : holes)
            for (int frame = hole.fromMs * kFramesPerMs;
                 frame < (hole.fromMs + hole.lengthMs) * kFramesPerMs; ++frame)
                samples[2 * frame + channel] = 0.0f;
    };
    cut(left, 0);
    cut(right, 1);
    MonitorRecording recording;
    recording.append(samples, 0.0);
    return recording;
}

struct Case {
    const char* name;
    std::vector<Hole> left, right;
    bool beside;
    double own, shared;
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class SilenceTallyCase : public testing::TestWithParam<Case> { };

TEST_P(SilenceTallyCase, countsOnlyTheProgramsOwnHolesAsItsFigure)
{
    const Case& c = GetParam();
    const MonitorRecording recording = recordingWith(c.left, c.right);
    SilenceTally tally;
    const LeftSilences silences = tally.note(recording, 0, recording.frames(), c.beside);
    EXPECT_DOUBLE_EQ(silences.own, c.own);
    EXPECT_DOUBLE_EQ(silences.shared, c.shared);
    ASSERT_EQ(tally.own().size(), 1u);
    EXPECT_DOUBLE_EQ(tally.own().front(), c.own);
    EXPECT_EQ(tally.beside(), c.beside ? 1 : 0);
    EXPECT_EQ(tally.shared(), c.shared > 0 ? 1 : 0);
    EXPECT_DOUBLE_EQ(tally.longestShared(), c.shared);
    if (c.own > 0) {
        EXPECT_GE(silences.ownFrom, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(SilenceTally, SilenceTallyCase,
    testing::Values(Case{"ownHoleBesideSoundingReference", {{50, 10}}, {}, true, 0.010, 0.0},
        Case{"cycleLostForBoth", {{50, 10}}, {{50, 10}}, true, 0.0, 0.010},
        Case{"referenceSharesLessThanHalf", {{50, 10}}, {{52, 4}}, true, 0.010, 0.0},
        Case{"referenceSharesHalf", {{50, 10}}, {{52, 5}}, true, 0.0, 0.010},
        Case{"ownHoleApartFromLostCycle", {{50, 10}, {120, 3}}, {{50, 10}}, true, 0.003, 0.010},
        Case{"withoutReferenceBothSilentIsOwn", {{50, 10}}, {{50, 10}}, false, 0.010, 0.0},
        Case{"withoutReferenceLeftAloneIsNoHole", {{50, 10}}, {}, false, 0.0, 0.0}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(SilenceTally, keepsEachRequestsOwnSilenceAndTheLongestLostCycle)
{
    SilenceTally tally;
    const MonitorRecording lost = recordingWith({{50, 8}, {100, 2}}, {{50, 8}});
    const MonitorRecording brief = recordingWith({{50, 4}}, {{50, 4}});
    const MonitorRecording tick = recordingWith({{50, 1}}, {{50, 1}});
    tally.note(lost, 0, lost.frames(), true);
    tally.note(brief, 0, brief.frames(), true);
    // A lost cycle of a millisecond or less is not counted as one.
    tally.note(tick, 0, tick.frames(), true);
    EXPECT_EQ(tally.own(), (std::vector<double>{0.002, 0.0, 0.0}));
    EXPECT_EQ(tally.beside(), 3);
    EXPECT_EQ(tally.shared(), 2);
    EXPECT_DOUBLE_EQ(tally.longestShared(), 0.008);
}

} // namespace
