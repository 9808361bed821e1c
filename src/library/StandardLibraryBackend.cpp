/*
 * Each override forwards one call unchanged and keeps no state beyond the two references. Library
 * loading, materializing and store preparation go to the bound LibraryManager object. Reading
 * audio files and hashing go to LibraryManager's static functions. Persistent-ID downloads and
 * path lookups go to MusicApp.
 */
#include "library/StandardLibraryBackend.h"

#include "library/LibraryManager.h"
#include "library/MusicApp.h"

namespace velvora {

std::vector<Track> StandardLibraryBackend::loadLibraryTracks()
{
    return manager_.loadLibraryTracks();
}

QFuture<Track> StandardLibraryBackend::materialize(const Track& track)
{
    return manager_.materialize(track);
}

QFuture<Track> StandardLibraryBackend::prepareStore(const Track& track)
{
    return manager_.prepareStore(track);
}

// The function itself is handed out, not called, so the caller decides when a prepared copy is
// discarded.
LibraryBackend::CopyDiscard StandardLibraryBackend::preparedCopyDiscard() const
{
    return &LibraryManager::discardPreparedCopy;
}

// Called without the manager object, so it needs no instance.
QFuture<Track> StandardLibraryBackend::trackFromAudioFile(const QString& path)
{
    return LibraryManager::trackFromAudioFile(path);
}

LibraryBackend::ContentHashes StandardLibraryBackend::contentHashes(
    const QStringList& added, const QList<UnhashedFile>& listed)
{
    return LibraryManager::contentHashes(added, listed);
}

QString StandardLibraryBackend::contentHash(const QString& path)
{
    return LibraryManager::contentHash(path);
}

std::optional<QString> StandardLibraryBackend::downloadTrack(const QString& persistentID)
{
    return musicApp_.downloadTrack(persistentID);
}

std::optional<QString> StandardLibraryBackend::trackPath(const QString& persistentID)
{
    return musicApp_.trackPath(persistentID);
}

} // namespace velvora
