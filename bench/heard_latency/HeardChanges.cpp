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

// The longest run of frames silent on both channels in [from, to).
LeftSilences longestSilentRun(const MonitorRecording& recording, int64_t from, int64_t to)
{
    int64_t longest = 0;
    int64_t run = 0;
    int64_t longestEnd = from;
    for (int64_t frame = std::max<int64_t>(from, 0); frame < std::min(to, recording.frames());
         ++frame) {
        run = recording.silentAt(frame) ? run + 1 : 0;
        if (run > longest) {
            longest = run;
            longestEnd = frame + 1;
        }
    }
    return {static_cast<double>(longest) / kRate, longest > 0 ? longestEnd - longest : -1, 0.0};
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
    return longestSilentRun(recording, from, to).own;
}

LeftSilences leftSilences(const MonitorRecording& recording, int64_t from, int64_t to)
{
    LeftSilences silences;
    int64_t run = 0;
    int64_t shared = 0;
    const auto close = [&](int64_t end) {
        const double seconds = static_cast<double>(run) / kRate;
        if (2 * shared >= run)
            silences.shared = std::max(silences.shared, seconds);
        else if (seconds > silences.own) {
            silences.own = seconds;
            silences.ownFrom = end - run;
        }
        run = shared = 0;
    };
    const int64_t last = std::min(to, recording.frames());
    for (int64_t frame = std::max<int64_t>(from, 0); frame < last; ++frame) {
        if (std::abs(recording.left(frame)) > MonitorRecording::kSilence) {
            if (run > 0)
                close(frame);
            continue;
        }
        ++run;
        shared += std::abs(recording.right(frame)) <= MonitorRecording::kSilence ? 1 : 0;
    }
    if (run > 0)
        close(last);
    return silences;
}

LeftSilences SilenceTally::note(
    const MonitorRecording& recording, int64_t from, int64_t to, bool beside)
{
    const LeftSilences silences
        = beside ? leftSilences(recording, from, to) : longestSilentRun(recording, from, to);
    own_.push_back(silences.own);
    if (!beside)
        return silences;
    ++beside_;
    if (silences.shared > 0.001) {
        ++shared_;
        longestShared_ = std::max(longestShared_, silences.shared);
    }
    return silences;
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

namespace {

// Least squares of heard = (a + b * (frame - from)) * tone over [from, to) (the left channel):
// the gain line's slope and the frame where it reaches zero; none when it does not slope the
// expected way.
struct GainLine {
    double zero;
    double slope; // amplitude per frame
};
std::optional<GainLine> fitGainLine(const MonitorRecording& recording, int64_t from, int64_t to,
    double trackOffset, double hertz, bool rising)
{
    if (from < 0 || to > recording.frames() || to - from < 16)
        return std::nullopt;
    const auto origin = static_cast<double>(from);
    double xx = 0, xxh = 0, xxhh = 0, xy = 0, xyh = 0;
    for (int64_t frame = from; frame < to; ++frame) {
        const double h = static_cast<double>(frame) - origin;
        const double x
            = std::sin(2 * M_PI * hertz * (static_cast<double>(frame) + trackOffset) / kRate);
        const double y = recording.left(frame);
        xx += x * x;
        xxh += x * x * h;
        xxhh += x * x * h * h;
        xy += x * y;
        xyh += x * y * h;
    }
    const double determinant = xx * xxhh - xxh * xxh;
    if (std::abs(determinant) < 1e-12)
        return std::nullopt;
    const double a = (xy * xxhh - xyh * xxh) / determinant;
    const double b = (xx * xyh - xxh * xy) / determinant;
    if (rising ? b <= 0 : b >= 0)
        return std::nullopt;
    return GainLine{origin - a / b, b};
}

// The tone's amplitude over [from, to), at full gain.
double toneAmplitude(
    const MonitorRecording& recording, int64_t from, int64_t to, double trackOffset, double hertz)
{
    double xx = 0, xy = 0;
    for (int64_t frame = std::max<int64_t>(from, 0); frame < to; ++frame) {
        const double x
            = std::sin(2 * M_PI * hertz * (static_cast<double>(frame) + trackOffset) / kRate);
        xx += x * x;
        xy += x * recording.left(frame);
    }
    return xx > 0 ? xy / xx : 0.0;
}

// Whether what was heard over [from, to) is the tone placed in the track by `trackOffset`, at one
// level: a cycle lost in between (by the sink or the recorder) moves the track against the frames.
bool toneHolds(
    const MonitorRecording& recording, int64_t from, int64_t to, double trackOffset, double hertz)
{
    const double level = toneAmplitude(recording, from, to, trackOffset, hertz);
    double residual = 0, total = 0;
    for (int64_t frame = std::max<int64_t>(from, 0); frame < to; ++frame) {
        const double x
            = std::sin(2 * M_PI * hertz * (static_cast<double>(frame) + trackOffset) / kRate);
        const double y = recording.left(frame);
        residual += (y - level * x) * (y - level * x);
        total += y * y;
    }
    return level > 0 && total > 0 && residual <= 1e-2 * total;
}

bool sounds(const MonitorRecording& recording, int64_t frame)
{
    constexpr float kDigitalSilence = 1e-6f;
    return std::abs(recording.left(frame)) > kDigitalSilence
        || std::abs(recording.right(frame)) > kDigitalSilence;
}

} // namespace

std::optional<double> resumeSkipFrames(const MonitorRecording& recording, int64_t pausedFrom,
    int64_t resumedFrom, double hertz, double firstClick, double clickPeriod)
{
    constexpr int kFitFrames = 96; // inside any declick fade worth the name
    constexpr int64_t kFadeReach = kRate / 40; // no fade-out is longer
    const int64_t margin = kRate / 25; // clicks this near a fade are left out
    const int64_t reach = kRate / 2; // a click period and more
    int64_t lastSound = resumedFrom;
    while (lastSound > pausedFrom && !sounds(recording, lastSound))
        --lastSound;
    int64_t firstSound = resumedFrom;
    while (firstSound < recording.frames() && !sounds(recording, firstSound))
        ++firstSound;
    if (lastSound <= pausedFrom || firstSound + reach > recording.frames())
        return std::nullopt;
    const std::vector<double> before
        = clickCentres(recording, lastSound - reach, lastSound - margin);
    const std::vector<double> after
        = clickCentres(recording, firstSound + margin, firstSound + reach);
    if (before.empty() || after.empty())
        return std::nullopt;
    // Track frame = heard frame + offset, either side, up to a whole number of click periods.
    const double period = clickPeriod * kRate;
    const double offsetBefore = firstClick * kRate - before.back();
    const double offsetAfter = firstClick * kRate - after.front();
    // The track placed by a click must hold from there to the fade, either side.
    const auto start = [](double centre) { return static_cast<int64_t>(std::ceil(centre)) + 100; };
    if (!toneHolds(recording, start(before.back()), lastSound - kFadeReach, offsetBefore, hertz)
        || !toneHolds(recording, firstSound + kFadeReach, static_cast<int64_t>(after.front()) - 100,
            offsetAfter, hertz))
        return std::nullopt;
    // The pause took hold where its fade-out began: where the fade's gain line stands at the
    // level heard before it. (A cut without a fade took hold at the silence.)
    double paused = static_cast<double>(lastSound + 1);
    if (const std::optional<GainLine> fadeOut = fitGainLine(
            recording, lastSound + 1 - kFitFrames, lastSound + 1, offsetBefore, hertz, false)) {
        const double level = toneAmplitude(
            recording, lastSound - 2 * kFadeReach, lastSound - kFadeReach, offsetBefore, hertz);
        if (level > 0)
            paused = fadeOut->zero + level / fadeOut->slope;
    }
    double resumed = static_cast<double>(firstSound);
    if (const std::optional<GainLine> fadeIn
        = fitGainLine(recording, firstSound, firstSound + kFitFrames, offsetAfter, hertz, true))
        resumed = fadeIn->zero;
    const double skip = (resumed + offsetAfter) - (paused + offsetBefore);
    return skip - period * std::round(skip / period);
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
