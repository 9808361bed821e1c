/*
 * TakeTimeline samples on its own thread, about every 2 ms, how many frames the recording holds
 * and how many late cycles the clock watch has counted. After stop() joins that thread, span()
 * turns frames back into time and serverLateWithin() counts late cycles over it.
 */
#include "support/RecordedTakes.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace velvora::test {

namespace {

TakeTimeline::Clock::duration seconds(double value)
{
    return std::chrono::duration_cast<TakeTimeline::Clock::duration>(
        std::chrono::duration<double>(value));
}

} // namespace

// thread_ is the last member, so stopping_ and samples_ already exist when the thread first
// samples.
TakeTimeline::TakeTimeline(const QString& recording, const ServerClockWatch* clock)
    : path_(recording.toStdString())
    , clock_(clock)
    , start_(Clock::now())
    , thread_([this] {
        while (!stopping_.load()) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    })
{
}

TakeTimeline::~TakeTimeline()
{
    stop();
}

void TakeTimeline::stop()
{
    // Only the first call joins; the final sample then holds the length the recorder left.
    if (stopping_.exchange(true))
        return;
    thread_.join();
    sample();
}

TakeTimeline::Span TakeTimeline::span(FrameSpan frames) const
{
    // The latest sample still holding no more than `from` frames, so the frame came after its
    // time; start_ when none did.
    Clock::time_point before = start_;
    for (const Sample& sample : samples_) {
        if (sample.frames <= frames.from)
            before = sample.before;
    }
    const auto past = std::find_if(samples_.begin(), samples_.end(),
        [&frames](const Sample& sample) { return sample.frames >= frames.to; });
    const Clock::time_point after = past == samples_.end() ? samples_.back().after : past->after;
    return Span{before - seconds(kGapBehindStall), after};
}

int64_t TakeTimeline::serverLateWithin(Span span) const
{
    int64_t late = 0;
    // Adds each rise in the late count between samples whose interval meets the span stretched by
    // one cycle (about 42.7 ms).
    for (std::size_t i = 1; i < samples_.size(); ++i) {
        if (samples_[i].after >= span.from
            && samples_[i - 1].before <= span.to + seconds(kServerCycle))
            late += samples_[i].late - samples_[i - 1].late;
    }
    return late;
}

double TakeTimeline::secondsIn(Clock::time_point at) const
{
    return std::chrono::duration<double>(at - start_).count();
}

void TakeTimeline::sample()
{
    const Clock::time_point before = Clock::now();
    std::error_code error;
    const auto bytes = std::filesystem::file_size(path_, error);
    const int64_t late = clock_ ? clock_->lateCycles() : 0;
    // Eight bytes per stereo float frame: 384000 bytes are 48000 frames, one second; an unreadable
    // file counts as 0 frames.
    const auto frames = error ? 0 : static_cast<int64_t>(bytes / (2 * sizeof(float)));
    samples_.push_back(Sample{before, Clock::now(), frames, late});
}

std::vector<FrameSpan> quietRuns(const std::vector<float>& heard, float level, int64_t longerThan)
{
    std::vector<FrameSpan> found;
    const auto at = [&heard](int64_t frame) { return std::abs(heard[static_cast<std::size_t>(frame)]); };
    const auto first = static_cast<int64_t>(firstAbove(heard, 1e-3f));
    auto last = static_cast<int64_t>(heard.size()) - 1;
    while (last > first && at(last) < 1e-3f)
        --last;
    // Each run is [from, quiet), where quiet is the first loud frame, which the next run skips;
    // with level 0.01 and longerThan 2, the values 0.5, 0, 0, 0, 0.5 give the run of three zeros.
    for (int64_t from = first; from <= last;) {
        int64_t quiet = from;
        while (quiet <= last && at(quiet) <= level)
            ++quiet;
        if (quiet - from > longerThan)
            found.push_back({from, quiet});
        from = quiet + 1;
    }
    return found;
}

} // namespace velvora::test
