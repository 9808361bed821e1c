#pragma once

// The condition norealtime_queue (main.cpp says what it prints): as an ordinary user without a
// real-time service, a queue of stem tracks played through the program's own playback
// coordinator, each track handing over to the next through an ambient bridge, with the target
// tempo changed every few seconds as the speed control's presets change it.

#include "output_soak/Soak.h"

#include <QString>
#include <optional>

namespace velvora::soak {

inline constexpr const char* kQueueCondition = "norealtime_queue";

// The queue's plan, the same for the program's play and for the reference's material.
namespace queuePlan {
constexpr int kTracks = 3;
constexpr double kTrackSeconds = 20.0; // each track, at its own tempo
constexpr double kBPM = 120.0; // what the library knows of each
// The profile's bridge, shortened to fit tracks of kTrackSeconds: the loop comes in
// kAmbientOffset before the track's end over kFade, sounds alone for kHold after it and fades
// into the next track over kFade.
constexpr double kAmbientOffset = 8.0;
constexpr double kFade = 4.0;
constexpr double kHold = 3.0;
// Every kTempoEvery seconds heard, a new target tempo: the track's own at first, then its tempo
// at kSlow and at kFast in turn.
constexpr double kTempoEvery = 6.0;
constexpr double kSlow = 0.93;
constexpr double kFast = 1.07;

// The rate heard `heard` seconds after the first track is first heard.
[[nodiscard]] double rateAt(double heard);
// About how long the queue is heard: its tracks at the rates' mean (1.0) and the loops alone.
[[nodiscard]] double heardSeconds();
} // namespace queuePlan

// One track's stems as the separation writes them; its mix is the reference's material: the four
// stems mixed and stretched by queuePlan::rateAt(), as long as the queue is heard. None when
// ffmpeg fails.
[[nodiscard]] std::optional<StemTrack> makeQueueTrack(const QString& folder);

// The child's side of the condition: the queue played by the program, each of its tracks with
// `track`'s stems, or the reference's material by the server's own player, on a private server of
// `kind` started here. Prints the figures as the other user conditions do.
StemOutcome queueSoak(const QString& kind, const StemTrack& track, bool reference);

} // namespace velvora::soak
