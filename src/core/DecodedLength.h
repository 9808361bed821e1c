#pragma once

#include <cmath>

namespace velvora {

// A track's length is certain only once its file has been decoded whole, by the waveform scan or
// by playback meeting the end. Until then it is an estimate: a header's claim (a joined or
// variable-rate file may claim far less than it holds) or the length the library stored from
// one. Both go by this rule: the engine shows and seeks by the decoded length at once
// (AudioEngine::setDecodedDuration), and the library stores it after the first play
// (PlaybackCoordinator::onDurationDecoded, wired by the composition root to
// LibraryCoordinator::correctDuration).
//
// Within a millisecond the two are no different: two decodes of one file count a frame or two
// apart (a quarter of a millisecond at 8 kHz), and the library's export gives lengths in whole
// milliseconds. More than that is the estimate's error, which the decoded length corrects.
inline constexpr double kDecodedLengthTolerance = 0.001; // seconds

// Whether a decoded length replaces the one known before.
[[nodiscard]] inline bool decodedLengthCorrects(double knownSeconds, double decodedSeconds) noexcept
{
    return !(std::abs(knownSeconds - decodedSeconds) < kDecodedLengthTolerance);
}

} // namespace velvora
