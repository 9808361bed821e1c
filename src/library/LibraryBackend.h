#pragma once

#include "core/Track.h"

#include <QFuture>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <functional>
#include <optional>
#include <vector>

namespace velvora {

// What the library model needs of the library service and the Music app: reading the system
// music library, storing tracks, building tracks from files and the two Music-app scripts.
// Production forwards to LibraryManager and MusicApp (StandardLibraryBackend); tests stand a fake
// in front of it.
class LibraryBackend {
public:
    // A listed song whose content hash is not known yet (a song of the system music library that
    // was never stored), by its id and its file.
    struct UnhashedFile {
        QUuid id;
        QString path;
    };
    // Content hashes of added files and listed songs, computed for telling copies apart.
    struct ContentHashes {
        QHash<QString, QString> added; // by the added file's path
        QHash<QUuid, QString> listed; // by the listed song's id
    };

    virtual ~LibraryBackend() = default;

    // Every song of the system music library as a new track; synchronous, meant for a worker
    // thread. Throws when the library cannot be read.
    [[nodiscard]] virtual std::vector<Track> loadLibraryTracks() = 0;
    // The stored version of the track; the future fails when hashing or storing fails.
    [[nodiscard]] virtual QFuture<Track> materialize(const Track& track) = 0;
    // The track made ready for its first store without touching the database: with its content
    // hash (computed when it has none) and its file copied into the media folder (unless it lies
    // there). The future fails when the file cannot be hashed. The caller writes the row.
    [[nodiscard]] virtual QFuture<Track> prepareStore(const Track& track) = 0;
    // What removes the copy that prepareStore made of the given track's file, once no row names
    // it. It keeps nothing of the backend: a store refused while the library closes, when the
    // backend may be gone, still removes its copy. Any thread.
    using CopyDiscard = std::function<void(const Track& given, const Track& prepared)>;
    [[nodiscard]] virtual CopyDiscard preparedCopyDiscard() const = 0;
    // A new, not yet stored track for an audio file; the future may fail.
    [[nodiscard]] virtual QFuture<Track> trackFromAudioFile(const QString& path) = 0;
    // The hashes that tell whether files being added are byte copies of listed songs: those of
    // the listed songs whose file has the size of an added file, and those of the added files
    // that have such a song. A file that cannot be read has none. Synchronous, meant for a
    // worker thread.
    [[nodiscard]] virtual ContentHashes contentHashes(
        const QStringList& added, const QList<UnhashedFile>& listed)
        = 0;
    // The content hash of an added file, as storing it would compute it; empty when the file
    // cannot be read. Synchronous, meant for a worker thread.
    [[nodiscard]] virtual QString contentHash(const QString& path) = 0;

    // Both block the calling thread until the Music app has answered.
    // Nothing when the download was started, otherwise a German message.
    [[nodiscard]] virtual std::optional<QString> downloadTrack(const QString& persistentID) = 0;
    // The file's path once the Music app knows one.
    [[nodiscard]] virtual std::optional<QString> trackPath(const QString& persistentID) = 0;

protected:
    LibraryBackend() = default;
    LibraryBackend(const LibraryBackend&) = delete;
    LibraryBackend& operator=(const LibraryBackend&) = delete;
};

} // namespace velvora
