#include "heard_latency/HeardChanges.h"

#include "support/Median.h"

#include <algorithm>
#include <cmath>

namespace velvora::bench {

namespace {

constexpr int kRate = MonitorRecording::kRate;
constexpr int kToneHop = 24; // frames between the window centres a watch looks at
constexpr float kClickThreshold = 0.1f;

double hann(int i)
{
    return 0.5 * (1 - std::cos(2 * M_PI * (i + 0.5) / kToneWindow));
}

} // namespace

double toneLevel(const MonitorRecording& recording, int64_t centre, double hertz, bool leftOnly)
{
    const int64_t first = centre - kToneWindow / 2;
    double re = 0, im = 0, weights = 0;
    for (int i = 0; i < kToneWindow; ++i) {
        const int64_t frame = first + i;
        if (frame < 0 || frame >= recording.frames())
            continue;
        const double sample = leftOnly
            ? recording.left(frame)
            : 0.5 * (static_cast<double>(recording.left(frame)) + recording.right(frame));
        const double w = hann(i);
        const double phase = 2 * M_PI * hertz * static_cast<double>(frame) / kRate;
        re += w * sample * std::cos(phase);
        im += w * sample * std::sin(phase);
        weights += w;
    }
    return weights > 0 ? 2 * std::hypot(re, im) / weights : 0.0;
}

ToneWatch::ToneWatch(int64_t from, double hertz, double level, bool rising, bool leftOnly)
    : next_(std::max<int64_t>(from, kToneWindow / 2))
    , hertz_(hertz)
    , level_(level)
    , rising_(rising)
    , leftOnly_(leftOnly)
{
}

std::optional<double> ToneWatch::find(const MonitorRecording& recording)
{
    for (; !found_ && next_ + kToneWindow / 2 <= recording.frames(); next_ += kToneHop) {
        const double level = toneLevel(recording, next_, hertz_, leftOnly_);
        const bool crossed = rising_ ? level > level_ : level < level_;
        if (crossed) {
            if (last_ && *last_ != level)
                found_
                    = static_cast<double>(next_) - kToneHop * (level - level_) / (level - *last_);
            else
                found_ = static_cast<double>(next_);
        }
        last_ = level;
    }
    return found_;
}

double longestSilence(const MonitorRecording& recording, int64_t from, int64_t to)
{
    int64_t longest = 0;
    int64_t run = 0;
    for (int64_t frame = std::max<int64_t>(from, 0); frame < std::min(to, recording.frames());
         ++frame) {
        run = recording.silentAt(frame) ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return static_cast<double>(longest) / kRate;
}

std::vector<double> clickCentres(const MonitorRecording& recording, int64_t from, int64_t to)
{
    std::vector<double> centres;
    const int before = kRate / 1000; // the click's half width, and a little
    const int64_t last = std::min(to, recording.frames());
    for (int64_t frame = std::max<int64_t>(from, 0); frame < last; ++frame) {
        if (std::abs(recording.right(frame)) <= kClickThreshold)
            continue;
        // The click's centre: the middle of its energy.
        double weight = 0, sum = 0;
        const int64_t end = std::min(recording.frames(), frame + 3 * before);
        for (int64_t i = std::max<int64_t>(0, frame - before); i < end; ++i) {
            const double e = static_cast<double>(recording.right(i)) * recording.right(i);
            weight += e;
            sum += e * static_cast<double>(i);
        }
        frame = end + before;
        centres.push_back(sum / weight);
    }
    return centres;
}

TempoTurn tempoTurn(const std::vector<double>& clicks, double period, double rateBefore,
    double rateAfter, double requestAt, double settled, double tolerance)
{
    TempoTurn turn;
    if (clicks.empty() || rateBefore == rateAfter)
        return turn;
    // Each click's place in the train, counted through the change: a gap of two spacings is a
    // click not heard, a gap of none one heard twice (left out).
    const double before = period / rateBefore;
    const double after = period / rateAfter;
    const double spacing = (before + after) / 2;
    std::vector<std::pair<double, double>> placed{{0.0, clicks.front()}};
    for (std::size_t j = 1; j < clicks.size(); ++j) {
        const long steps = std::lround((clicks[j] - placed.back().second) / spacing);
        if (steps > 0)
            placed.emplace_back(placed.back().first + static_cast<double>(steps), clicks[j]);
    }
    std::vector<double> offsetsBefore, offsetsAfter;
    for (const auto& [k, heard] : placed) {
        if (heard < requestAt)
            offsetsBefore.push_back(heard - k * before);
        else if (heard >= settled)
            offsetsAfter.push_back(heard - k * after);
    }
    if (offsetsBefore.size() < 3 || offsetsAfter.size() < 4)
        return turn;
    const double a0 = median(offsetsBefore);
    const double a1 = median(offsetsAfter);
    const double meet = (a1 - a0) / (before - after); // in clicks
    for (const auto& [k, heard] : placed) {
        const double expected = k <= meet ? a0 + k * before : a1 + k * after;
        turn.worstResidual = std::max(turn.worstResidual, std::abs(heard - expected));
    }
    if (turn.worstResidual <= tolerance)
        turn.heard = a0 + meet * before;
    return turn;
}

} // namespace velvora::bench
