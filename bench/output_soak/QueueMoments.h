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
        bridgeIn, // the bridge's loop is opened and fades in under the playing track
        trackEndsInLoop, // the track has ended; its loop sounds alone
        nextTrackIn, // the next track fades in out of the loop as the loop fades out
        bridgeOut, // the loop has faded out; the next track plays alone
        tempo, // a new target tempo
    };
    Kind kind;
    double at;
};

// Where in the queue's play a moment of the recording falls: the part of the queue it is in (the
// kind of the latest moment before it other than a tempo change, which begins that part) and the
// tempo change it is heard beside, if any.
struct QueuePlace {
    QueueMoment part;
    std::optional<QueueMoment> tempo;
};

// A change is heard a little after it is made (the output's queue), and the recording's first
// sound and the program's first heard position meet only roughly: a moment is beside a tempo
// change from kMomentBefore before it to kMomentAfter after it.
constexpr double kMomentBefore = 0.5; // seconds
constexpr double kMomentAfter = 1.5; // seconds

// The place of `at` seconds after the first sound, among the moments in the order they came.
[[nodiscard]] QueuePlace placeOf(double at, const std::vector<QueueMoment>& moments);

// What the part that a moment of `kind` begins is called ("the loop alone").
[[nodiscard]] const char* partName(QueueMoment::Kind kind);

// How many of `times` (gaps, say) fall in each part of the queue and beside tempo changes, one
// line; the parts with none are left out ("none" when there are no times).
[[nodiscard]] std::string countByPlace(
    const std::vector<double>& times, const std::vector<QueueMoment>& moments);

} // namespace velvora::soak
