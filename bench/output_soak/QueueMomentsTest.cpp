// Where the queue condition of the output soak places a gap: beside the coordinator's moment it
// follows, or in plain play.
#include "output_soak/QueueMoments.h"

#include <gtest/gtest.h>
#include <optional>
#include <vector>

using namespace velvora::soak;
using Kind = QueueMoment::Kind;

namespace {

// A queue's first track and the first bridge, with tempo changes every six seconds.
const std::vector<QueueMoment> kMoments{
    {Kind::trackStart, 0.0},
    {Kind::tempo, 6.0},
    {Kind::tempo, 12.0},
    {Kind::bridgeIn, 13.0},
    {Kind::tempo, 18.0},
    {Kind::trackEndsInLoop, 20.0},
    {Kind::nextTrackIn, 23.5},
    {Kind::bridgeOut, 27.5},
};

TEST(QueueMoments, aGapFallsAtTheNearestMomentItFollowsOrJustPrecedes)
{
    struct Case {
        double gapAt;
        std::optional<Kind> expected;
    };
    const std::vector<Case> cases{
        {0.2, Kind::trackStart},
        {5.6, Kind::tempo}, // just before: the change is made a little after its sound is cut
        {5.4, std::nullopt}, // too long before
        {7.4, Kind::tempo}, // heard after the output's queue
        {7.6, std::nullopt}, // too long after
        {12.9, Kind::bridgeIn}, // nearer the bridge than the tempo change before it
        {12.4, Kind::tempo},
        {21.0, Kind::trackEndsInLoop},
        {23.3, Kind::nextTrackIn},
        {28.9, Kind::bridgeOut},
        {40.0, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<QueueMoment> found = momentOf(c.gapAt, kMoments);
        EXPECT_EQ(found.has_value(), c.expected.has_value()) << "gap at " << c.gapAt;
        if (found && c.expected) {
            EXPECT_EQ(found->kind, *c.expected) << "gap at " << c.gapAt;
        }
    }
}

TEST(QueueMoments, theCountByMomentNamesEachKindFoundAndPlainPlay)
{
    EXPECT_EQ(gapsByMoment({}, kMoments), "none");
    EXPECT_EQ(gapsByMoment({6.1, 18.2, 21.0, 9.0, 30.0}, kMoments),
        "1 at the track's end into its loop, 2 at a tempo change, 2 in plain play");
    EXPECT_EQ(gapsByMoment({3.0}, {}), "1 in plain play");
}

} // namespace
