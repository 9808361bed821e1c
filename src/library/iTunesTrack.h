#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace velvora {

// One song of the system music library as the library export describes it, before it becomes a
// library track.
struct iTunesTrack {
    std::uint64_t id = 0; // the persistent id, or the Track ID when idIsTrackID
    // Present only when the export names a local file and a file exists at that path.
    std::optional<QString> location;
    QString title; // as exported, not trimmed
    std::optional<QString> artist;
    std::optional<QString> album;
    double duration = 0; // seconds
    bool isProtected = false; // always false for songs without a local file
    std::optional<QString> comment; // as exported, not trimmed
    bool isCloud = false; // no local file: no location, or its file is missing
    std::int64_t year = 0; // 0 when the export has none
    // The export gave the song no persistent id: `id` is its Track ID, a number of the export's
    // own that names the song to nothing outside it.
    bool idIsTrackID = false;

    friend bool operator==(const iTunesTrack&, const iTunesTrack&) = default;
};

} // namespace velvora
