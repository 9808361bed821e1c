#pragma once

#include "core/Track.h"

#include <QFuture>
#include <QString>
#include <optional>
#include <vector>

namespace velvora {

// What the library model needs of the library service and the Music app: reading the system
// music library, storing tracks, building tracks from files and the two Music-app scripts.
// Production forwards to LibraryManager and MusicApp (LibraryManagerService); tests stand a fake
// in front of it.
class LibraryService {
public:
    virtual ~LibraryService() = default;

    // Every song of the system music library as a new track; synchronous, meant for a worker
    // thread. Throws when the library cannot be read.
    [[nodiscard]] virtual std::vector<Track> loadLibraryTracks() = 0;
    // The stored version of the track; the future fails when hashing or storing fails.
    [[nodiscard]] virtual QFuture<Track> materialize(const Track& track) = 0;
    // A new, not yet stored track for an audio file; the future may fail.
    [[nodiscard]] virtual QFuture<Track> trackFromAudioFile(const QString& path) = 0;

    // Both block the calling thread until the Music app has answered.
    // Nothing when the download was started, otherwise a German message.
    [[nodiscard]] virtual std::optional<QString> downloadTrack(const QString& persistentID) = 0;
    // The file's path once the Music app knows one.
    [[nodiscard]] virtual std::optional<QString> trackPath(const QString& persistentID) = 0;

protected:
    LibraryService() = default;
    LibraryService(const LibraryService&) = delete;
    LibraryService& operator=(const LibraryService&) = delete;
};

} // namespace velvora
