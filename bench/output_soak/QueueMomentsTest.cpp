// Where the queue condition of the output soak places a gap: in which part of the queue (a track
// alone, the bridge's loop under it or alone, the crossfade out of the loop) and beside which tempo
// change.
#include "output_soak/QueueMoments.h"

#include <gtest/gtest.h>
#include <optional>
#include <vector>

using namespace velvora::soak;
using Kind = QueueMoment::Kind;

namespace {

// A queue's first track and its bridge into the second, with tempo changes every six seconds.
const std::vector<QueueMoment> kMoments{
    {Kind::trackStart, 0.0},
    {Kind::tempo, 6.0},
    {Kind::tempo, 12.0},
    {Kind::bridgeIn, 13.0},
    {Kind::tempo, 18.0},
    {Kind::trackEndsInLoop, 20.0},
    {Kind::nextTrackIn, 23.5},
    {Kind::tempo, 24.0},
    {Kind::bridgeOut, 27.5},
};

TEST(QueueMoments, aTimeFallsInThePartBegunBeforeItAndBesideTheNearestTempoChange)
{
    struct Case {
        double at;
        Kind part; // the kind of the moment that began it
        std::optional<double> tempoAt;
    };
    const std::vector<Case> cases{
        {0.2, Kind::trackStart, std::nullopt},
        {5.6, Kind::trackStart, 6.0}, // just before: the change is made after its sound is cut
        {5.4, Kind::trackStart, std::nullopt}, // too long before
        {7.4, Kind::trackStart, 6.0}, // heard after the output's queue
        {7.6, Kind::trackStart, std::nullopt}, // too long after
        {12.9, Kind::trackStart, 12.0}, // the bridge is not yet begun
        {13.4, Kind::bridgeIn, 12.0},
        {18.3, Kind::bridgeIn, 18.0},
        {21.0, Kind::trackEndsInLoop, std::nullopt},
        {23.9, Kind::nextTrackIn, 24.0}, // nearer the later change
        {28.9, Kind::bridgeOut, std::nullopt},
    };
    for (const Case& c : cases) {
        const QueuePlace place = placeOf(c.at, kMoments);
        EXPECT_EQ(place.part.kind, c.part) << "at " << c.at;
        EXPECT_EQ(place.tempo.has_value(), c.tempoAt.has_value()) << "at " << c.at;
        if (place.tempo && c.tempoAt) {
            EXPECT_EQ(place.tempo->at, *c.tempoAt) << "at " << c.at;
        }
    }
}

TEST(QueueMoments, theCountNamesEachPartWithTimesInItAndThoseBesideTempoChanges)
{
    EXPECT_EQ(countByPlace({}, kMoments), "none");
    EXPECT_EQ(countByPlace({6.1, 14.0, 18.2, 21.0, 9.0, 30.0}, kMoments),
        "3 in a track alone, 2 in the loop under the track, 1 in the loop alone, 2 of them beside "
        "a tempo change");
    EXPECT_EQ(countByPlace({3.0}, {}), "1 in a track alone");
}

} // namespace
