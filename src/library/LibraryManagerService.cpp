/*
 * Implements LibraryService by forwarding each call unchanged. Reading and storing go to the held
 * manager_; building tracks from files and hashing go to LibraryManager's static functions. The
 * two persistent-ID calls go to musicApp_, which blocks until its script has run.
 */
#include "library/LibraryManagerService.h"

#include "library/LibraryManager.h"
#include "library/MusicApp.h"

namespace velvora {

std::vector<Track> LibraryManagerService::loadLibraryTracks()
{
    return manager_.loadLibraryTracks();
}

QFuture<Track> LibraryManagerService::materialize(const Track& track)
{
    // LibraryManager::materialize takes its Track by value, so the track given by reference here
    // is copied into that call.
    return manager_.materialize(track);
}

QFuture<Track> LibraryManagerService::trackFromAudioFile(const QString& path)
{
    return LibraryManager::trackFromAudioFile(path);
}

LibraryService::ContentHashes LibraryManagerService::contentHashes(
    const QStringList& added, const QList<UnhashedFile>& listed)
{
    return LibraryManager::contentHashes(added, listed);
}

std::optional<QString> LibraryManagerService::downloadTrack(const QString& persistentID)
{
    return musicApp_.downloadTrack(persistentID);
}

std::optional<QString> LibraryManagerService::trackPath(const QString& persistentID)
{
    return musicApp_.trackPath(persistentID);
}

} // namespace velvora
