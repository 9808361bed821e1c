#include "output_soak/QueueMoments.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace velvora::soak {

namespace {

constexpr std::array kKinds{QueueMoment::Kind::trackStart, QueueMoment::Kind::bridgeIn,
    QueueMoment::Kind::trackEndsInLoop, QueueMoment::Kind::nextTrackIn,
    QueueMoment::Kind::bridgeOut, QueueMoment::Kind::tempo};

} // namespace

const char* nameOf(QueueMoment::Kind kind)
{
    switch (kind) {
    case QueueMoment::Kind::trackStart:
        return "the first track's start";
    case QueueMoment::Kind::bridgeIn:
        return "the bridge's loop coming in";
    case QueueMoment::Kind::trackEndsInLoop:
        return "the track's end into its loop";
    case QueueMoment::Kind::nextTrackIn:
        return "the next track coming in";
    case QueueMoment::Kind::bridgeOut:
        return "the loop's end";
    case QueueMoment::Kind::tempo:
        return "a tempo change";
    }
    return "?";
}

std::optional<QueueMoment> momentOf(double gapAt, const std::vector<QueueMoment>& moments)
{
    std::optional<QueueMoment> nearest;
    for (const QueueMoment& moment : moments) {
        const double after = gapAt - moment.at;
        if (after < -kMomentBefore || after > kMomentAfter)
            continue;
        if (!nearest || std::abs(after) < std::abs(gapAt - nearest->at))
            nearest = moment;
    }
    return nearest;
}

std::string gapsByMoment(const std::vector<double>& gapsAt, const std::vector<QueueMoment>& moments)
{
    std::array<int, kKinds.size()> counted{};
    int plain = 0;
    for (const double at : gapsAt) {
        if (const std::optional<QueueMoment> moment = momentOf(at, moments))
            ++counted[static_cast<std::size_t>(moment->kind)];
        else
            ++plain;
    }
    std::string line;
    const auto add = [&line](int count, const char* where, const char* what) {
        if (count == 0)
            return;
        char part[96];
        std::snprintf(
            part, sizeof part, "%s%d %s %s", line.empty() ? "" : ", ", count, where, what);
        line += part;
    };
    for (const QueueMoment::Kind kind : kKinds)
        add(counted[static_cast<std::size_t>(kind)], "at", nameOf(kind));
    add(plain, "in", "plain play");
    return line.empty() ? "none" : line;
}

} // namespace velvora::soak
