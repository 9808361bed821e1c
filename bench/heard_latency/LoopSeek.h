#pragma once

#include "heard_latency/Session.h"

#include <QString>
#include <vector>

namespace velvora::bench {

// Seeks into a loop that lies behind where a voice plays, through the program's graph and device
// output: a voice plays a track 8 s past a 1 s loop region, then one press schedules the place
// 0.85 s into the region together with the loop (as a seek into a loop does), so that the loop
// wraps a mere 0.15 s after the cut. The region holds a tone of its own (1000 Hz, the rest of the
// track 440 Hz, at one level), so the seek is heard where that tone crosses half its level, and
// every frame sounds, so any silence from the press to 1 s after it is a hole. A file voice plays
// a WAV file; a stem voice plays the same track as four MP3 stems (44.1 kHz, as a separation
// writes them), from the heard frame plus the stem seek's lead, as the stem player seeks. Each
// seek starts on caches made afresh, so nothing of the loop is decoded before the press. Every
// other seek is made from inside a loop of its own length where the voice plays, as a teacher
// jumps from one practised passage to another.
struct LoopSeeks {
    std::vector<double> heard; // press to the loop's tone heard, seconds
    std::vector<double> silence; // the longest silence from the press to 1 s after it
    int failures = 0;
};

// `seeks` seeks on each kind of voice; false when the track files could not be made or the
// device does not run.
bool measureLoopSeeks(
    Session& session, const QString& folder, int seeks, bool verbose, LoopSeeks& into);

} // namespace velvora::bench
