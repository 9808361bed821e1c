#pragma once

#include "heard_latency/StampedMonitor.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace velvora::bench {

// The amplitude of a tone of `hertz` in the recording (the mean of both channels, or the left one
// alone when `leftOnly`), measured over a Hann window of kToneWindow frames centred on `centre`.
// A step of a level is found half way through its glide to a window's precision: the window is
// 20 ms, so tones 150 Hz apart are told apart.
constexpr int kToneWindow = 960;
[[nodiscard]] double toneLevel(
    const MonitorRecording& recording, int64_t centre, double hertz, bool leftOnly);

// Where a tone's level first crosses `level` from `from` on (upwards when `rising`): the frame,
// interpolated between the window centres either side, looked for in what has arrived, each call
// going on where the last one stopped.
class ToneWatch final {
public:
    ToneWatch(int64_t from, double hertz, double level, bool rising, bool leftOnly);
    [[nodiscard]] std::optional<double> find(const MonitorRecording& recording);

private:
    int64_t next_;
    double hertz_;
    double level_;
    bool rising_;
    bool leftOnly_;
    std::optional<double> last_; // the level at the previous centre
    std::optional<double> found_;
};

// The longest run of silent frames in [from, to), in seconds.
[[nodiscard]] double longestSilence(const MonitorRecording& recording, int64_t from, int64_t to);

// The silences of the left channel in [from, to), for a program whose sound is the same on both
// channels heard beside a reference stream that sounds on the right alone: a silence the right
// shares for at least half its length is one the reference heard too (the server lost the cycle
// for every stream, or the sink's monitor did), the others are the program's own. The longest of
// each kind, in seconds, with the frame where the longest of the program's own began.
struct LeftSilences {
    double own = 0.0;
    int64_t ownFrom = -1;
    double shared = 0.0;
};
[[nodiscard]] LeftSilences leftSilences(
    const MonitorRecording& recording, int64_t from, int64_t to);

// The longest silences after each request of one kind. Heard beside the reference (sounding on
// the right all through the stretch looked at), they are told apart as leftSilences() does: the
// program's own go into its figure, those the reference shared (the server's lost cycles, longer
// than a millisecond) are kept apart. Heard without it, every silence of both channels is the
// program's.
class SilenceTally final {
public:
    // Notes the silences of [from, to) and returns them.
    LeftSilences note(const MonitorRecording& recording, int64_t from, int64_t to, bool beside);

    // One for each request, the longest of the program's own.
    [[nodiscard]] const std::vector<double>& own() const noexcept { return own_; }
    // How many requests the reference sounded beside, in how many of them it fell silent with
    // the program, and the longest of those silences.
    [[nodiscard]] int beside() const noexcept { return beside_; }
    [[nodiscard]] int shared() const noexcept { return shared_; }
    [[nodiscard]] double longestShared() const noexcept { return longestShared_; }

private:
    std::vector<double> own_;
    int beside_ = 0;
    int shared_ = 0;
    double longestShared_ = 0.0;
};

// The clicks on the right channel in [from, to): for each, the middle of its energy (a frame).
[[nodiscard]] std::vector<double> clickCentres(
    const MonitorRecording& recording, int64_t from, int64_t to);

// How many frames of a track a resume skipped past where the pause took hold (negative: played
// again), from what was heard around the pause: a tone of `hertz` on the left (a whole number of
// its periods in every `clickPeriod`) and a click every `clickPeriod` seconds on the right, the
// first at `firstClick`, played at rate 1.0. The pause is the silence between `pausedFrom` (a frame
// still sounding before it) and `resumedFrom` (a frame inside it); at least half a second must
// have arrived after the sound came back. The clicks heard nearest either side place the track
// (to within a click period, more than any skip), the tone's phase does the rest: the pause's
// fade-out and the resume's fade-in are each fitted with a straight gain line, and the skip is the
// distance in the track from where the fade-out's line leaves the level heard before it (the
// pause took hold there) to where the fade-in's line leaves zero. A resume that fades in the
// frames the pause faded out gives 0, whatever the fades' length; to within a frame, as a linear
// fade leaves open whether its first frame is the one at full level or the next. None when the
// heard sound does not allow it.
[[nodiscard]] std::optional<double> resumeSkipFrames(const MonitorRecording& recording,
    int64_t pausedFrom, int64_t resumedFrom, double hertz, double firstClick, double clickPeriod);

// When the tempo of a click train was heard to change, from the times its clicks were heard
// (ascending; the track plays them every `period` seconds of its own time). The clicks heard
// before `requestAt` lie on a line of slope period / rateBefore, those heard from `settled` on on
// one of slope period / rateAfter; the change is where the two lines meet, the moment the heard
// position turned from one rate to the other. None when either side has too few clicks, or when
// any click lies more than `tolerance` seconds off the two lines (a jump in the heard position,
// a click lost or doubled): then there is no one moment of change to give. `worstResidual` tells
// how far the furthest click lay.
struct TempoTurn {
    std::optional<double> heard;
    double worstResidual = 0.0;
};
[[nodiscard]] TempoTurn tempoTurn(const std::vector<double>& clicks, double period,
    double rateBefore, double rateAfter, double requestAt, double settled, double tolerance);

} // namespace velvora::bench
