/*
 * Places moments of a soak recording in the parts of a queue's play and tallies them into one
 * line. placeOf walks the recorded moments in order. partOf folds the end of the bridge into "a
 * track alone", so partName and countByPlace deal with four parts, indexed by the enum's first
 * four kinds.
 */
#include "output_soak/QueueMoments.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace velvora::soak {

namespace {

using Kind = QueueMoment::Kind;

// The parts of the queue in the order they are counted; a track alone is begun by its start or by
// the loop's end before it.
constexpr std::array kParts{
    Kind::trackStart, Kind::bridgeIn, Kind::trackEndsInLoop, Kind::nextTrackIn};

// bridgeOut ends the crossfade, after which a track plays alone again, so it counts with
// trackStart.
Kind partOf(Kind kind)
{
    return kind == Kind::bridgeOut ? Kind::trackStart : kind;
}

} // namespace

const char* partName(QueueMoment::Kind kind)
{
    switch (partOf(kind)) {
    case Kind::trackStart:
        return "a track alone";
    case Kind::bridgeIn:
        return "the loop under the track";
    case Kind::trackEndsInLoop:
        return "the loop alone";
    case Kind::nextTrackIn:
        return "the crossfade into the next track";
    case Kind::bridgeOut:
    case Kind::tempo:
        break;
    }
    // Reached for tempo, which begins no part.
    return "?";
}

QueuePlace placeOf(double at, const std::vector<QueueMoment>& moments)
{
    // Before any moment, or with none at all, a time counts as in a track alone from 0.
    QueuePlace place{{Kind::trackStart, 0.0}, std::nullopt};
    for (const QueueMoment& moment : moments) {
        const double after = at - moment.at;
        if (moment.kind != Kind::tempo) {
            // The latest qualifying moment in the list wins, so the moments must come in order of
            // time.
            if (after >= 0)
                place.part = moment;
            continue;
        }
        if (after < -kMomentBefore || after > kMomentAfter)
            continue;
        // The nearest change wins, and on a tie the earlier one stays. At 23.9, of the changes at
        // 18 and 24 only 24 is in range (0.1 s before).
        if (!place.tempo || std::abs(after) < std::abs(at - place.tempo->at))
            place.tempo = moment;
    }
    return place;
}

std::string countByPlace(const std::vector<double>& times, const std::vector<QueueMoment>& moments)
{
    std::array<int, kParts.size()> inPart{};
    int besideTempo = 0;
    for (const double at : times) {
        const QueuePlace place = placeOf(at, moments);
        // place.part is never a tempo and partOf never yields bridgeOut, so the index is 0 to 3.
        ++inPart[static_cast<std::size_t>(partOf(place.part.kind))];
        besideTempo += place.tempo ? 1 : 0;
    }
    std::string line;
    const auto add = [&line](int count, const char* where) {
        if (count == 0)
            return;
        char part[96];
        std::snprintf(part, sizeof part, "%s%d %s", line.empty() ? "" : ", ", count, where);
        line += part;
    };
    for (const Kind kind : kParts) {
        const std::string where = std::string("in ") + partName(kind);
        add(inPart[static_cast<std::size_t>(kind)], where.c_str());
    }
    // Each time lands in some part, so an empty line means no times, and the result is "none".
    if (!line.empty())
        add(besideTempo, "of them beside a tempo change");
    return line.empty() ? "none" : line;
}

} // namespace velvora::soak
