#pragma once

#include "support/AudioFixtures.h"
#include "support/PrivateSoundServer.h"
#include "support/ServerClockWatch.h"
#include "support/StallWatch.h"

#include <QDir>
#include <QString>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velvora::test {

// A recording test plays a take again where the server itself could not keep up over the gap the
// take found: a PipeWire server that ran a cycle late by more than the cycle, by its own clock
// (ServerClockWatch), or the machine keeping this process's threads from running for longer than
// half the shortest cycle the private servers run (2048 frames). The sound the server then left
// out is the machine's gap, not the output's. A gap the output makes (a late render, a block it did
// not deliver) holds up neither, and fails the take, also where the machine stalled at another time
// of it. Without real-time rights nothing tells the machine's stalls from the program's own load,
// and no take is played again. The last take counts, whatever held it up.
inline constexpr int kTakes = 8;
inline constexpr double kLongestStall = 0.02;
inline constexpr double kServerCycle = 2048.0 / 48000.0;
// How long after a stall of the machine the recording may hold the gap it made: the recorder's
// latency (100 ms on PipeWire), a cycle of the server, and the recorder's own wake-up.
inline constexpr double kGapBehindStall = 0.1 + 2 * kServerCycle;

// A stretch of a recording, in frames: from the first to past the last.
struct FrameSpan {
    int64_t from = 0;
    int64_t to = 0;
};

// The runs of more than `longerThan` frames in which nothing rises above `level`, between the first
// and the last sound of a recording (`heard`, one channel): the holes in a sound that never rests
// that long.
[[nodiscard]] std::vector<FrameSpan> quietRuns(
    const std::vector<float>& heard, float level, int64_t longerThan);

// When a take's recording reached each length, and when the server's clock watch found a late
// cycle, on StallWatch's clock: where in time a stretch of the recording was made.
class TakeTimeline final {
public:
    using Clock = StallWatch::Clock;
    struct Span {
        Clock::time_point from;
        Clock::time_point to;
    };

    // `recording` holds interleaved float stereo.
    TakeTimeline(const QString& recording, const ServerClockWatch* clock);
    ~TakeTimeline();
    TakeTimeline(const TakeTimeline&) = delete;
    TakeTimeline& operator=(const TakeTimeline&) = delete;

    // Once the recorder has ended: the recording's last length is taken as well.
    void stop();
    // From before the recording held the span's first frame, less how long the gap may come
    // behind the stall that made it, to when it held the last. Only after stop().
    [[nodiscard]] Span span(FrameSpan frames) const;
    // The server's late cycles found within `span`, or a cycle after it. Only after stop().
    [[nodiscard]] int64_t serverLateWithin(Span span) const;
    [[nodiscard]] double secondsIn(Clock::time_point at) const;

private:
    struct Sample {
        Clock::time_point before;
        Clock::time_point after;
        int64_t frames;
        int64_t late;
    };

    void sample();

    std::string path_;
    const ServerClockWatch* clock_;
    Clock::time_point start_;
    std::vector<Sample> samples_; // the thread's until stop()
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Records the server's monitor into `folder` while `play` plays a take into it (given the
// recording's path) and returns the left channel recorded. `findGap` tells where in a recording
// the take went wrong, if it did. A take is played again, up to kTakes, where the server ran late
// by its own clock, or the machine held this process's threads up longer than kLongestStall, over
// that gap: such a stall holds up the server too, which no output can help. The last take is judged
// whatever it met; `takes` tells what each take met.
template <typename Play, typename FindGap>
std::vector<float> recordTakes(const PrivateSoundServer& server, bool watchServerClock,
    const QString& folder, Play play, FindGap findGap, std::string& takes)
{
    std::vector<float> heard;
    takes.clear();
    for (int take = 1; take <= kTakes; ++take) {
        const QString recording = QDir(folder).filePath(QStringLiteral("monitor-%1.raw").arg(take));
        const auto recorder = server.recordMonitor(recording);
        [&recorder] { ASSERT_TRUE(recorder->started()); }();
        if (::testing::Test::HasFatalFailure())
            return {};
        std::optional<ServerClockWatch> clock;
        if (watchServerClock) {
            clock.emplace();
            for (int i = 0; i < 300 && !clock->watching(); ++i)
                waitWithEvents(10);
            [&clock] { ASSERT_TRUE(clock->watching()) << "the server runs no cycle"; }();
            if (::testing::Test::HasFatalFailure())
                return {};
        }
        waitWithEvents(300);
        const StallWatch stalls;
        TakeTimeline timeline(recording, clock ? &*clock : nullptr);
        play(recording);
        recorder->end(SIGINT);
        timeline.stop();
        [&] { ASSERT_TRUE(readRecordedLeft(recording, heard)); }();
        takes += "take " + std::to_string(take) + " (" + stalls.describe() + "): ";
        if (::testing::Test::HasFatalFailure()) {
            takes += "failed\n";
            break;
        }
        const std::optional<FrameSpan> gap = findGap(heard);
        if (!gap) {
            takes += "no gap\n";
            break;
        }
        const TakeTimeline::Span when = timeline.span(*gap);
        const double stall = stalls.longestWithin(when.from, when.to);
        const int64_t late = timeline.serverLateWithin(when);
        const bool again
            = stalls.prioritized() && (late > 0 || stall >= kLongestStall) && take < kTakes;
        takes += "gap at frames " + std::to_string(gap->from) + "-" + std::to_string(gap->to)
            + ", made between " + std::to_string(timeline.secondsIn(when.from)) + " and "
            + std::to_string(timeline.secondsIn(when.to)) + " s; over it "
            + (clock ? "the server was late " + std::to_string(late) + " cycles"
                     : std::string("the server was not watched"))
            + " and the longest stall was " + std::to_string(stall) + " s"
            + (again ? ": played again\n" : ": judged\n");
        if (!again)
            break;
    }
    std::printf("%s", takes.c_str());
    return heard;
}

} // namespace velvora::test
