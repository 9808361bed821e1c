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

// The library's "Verarbeitbar" section: the tracks that could still be separated into stems,
// unprotected ones without stems. A track only in iCloud is listed, so that it can be downloaded
// from there first.
[[nodiscard]] inline bool isListedAsProcessable(const Track& track, bool hasStems) noexcept
{
    return !track.drmProtected && !hasStems;
}

// The number beside that section says how many could be processed right now, so it leaves out
// what is only in iCloud.
[[nodiscard]] inline bool isCountedAsProcessable(const Track& track, bool hasStems) noexcept
{
    return isListedAsProcessable(track, hasStems) && isPlayable(track);
}

} // namespace velvora
