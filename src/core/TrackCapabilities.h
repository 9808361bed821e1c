#pragma once

#include "core/Track.h"

namespace velvora {

// What the program can do with a track, decided from the track alone. Views, the library model
// and the sequencer all ask here, so that a menu never offers what the player would refuse.

// The player can play it: it is not DRM-protected and its file is not only in iCloud.
[[nodiscard]] inline bool isPlayable(const Track& track) noexcept
{
    return !track.drmProtected && !track.isCloud;
}

// Separation and analysis can work on it: a playable track with a file of its own. An Apple
// Music song has none; a job for it could only fail and mark the track failed.
[[nodiscard]] inline bool isProcessable(const Track& track) noexcept
{
    return isPlayable(track) && !track.appleMusicID;
}

} // namespace velvora
