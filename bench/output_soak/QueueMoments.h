#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velvora::soak {

// What the playback coordinator did at a moment of a queue's play, on the clock of what is heard:
// seconds after the queue's first track was first heard.
struct QueueMoment {
    enum class Kind {
        trackStart, // the queue's first track is heard
        bridgeIn, // the bridge's loop is opened and comes in under the playing track
        trackEndsInLoop, // the track has ended; its loop sounds alone
        nextTrackIn, // the next track fades in out of the loop
        bridgeOut, // the loop has faded out; the next track plays alone
        tempo, // a new target tempo
    };
    Kind kind;
    double at;
};

[[nodiscard]] const char* nameOf(QueueMoment::Kind kind);

// A change is heard a little after it is made (the output's queue), and the recording's first
// sound and the program's first heard position meet only roughly: a gap belongs to a moment when
// it starts from kMomentBefore before it to kMomentAfter after it; the nearest such moment wins.
constexpr double kMomentBefore = 0.5; // seconds
constexpr double kMomentAfter = 1.5; // seconds

// The moment a gap that starts `gapAt` seconds after the first sound falls at; none in plain play.
[[nodiscard]] std::optional<QueueMoment> momentOf(
    double gapAt, const std::vector<QueueMoment>& moments);

// How many of the gaps fall at each kind of moment and in plain play, one line: the kinds with
// none are left out ("none" when there are no gaps).
[[nodiscard]] std::string gapsByMoment(
    const std::vector<double>& gapsAt, const std::vector<QueueMoment>& moments);

} // namespace velvora::soak
