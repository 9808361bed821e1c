/*
 * Answers each service call from the callable the test assigned, falls back to a default when none
 * is set, and counts reads, stores, content checks, downloads and path lookups. Futures come back
 * already finished, and they fail with a runtime_error when there is no answer.
 */
#include "support/FakeLibraryService.h"

#include <QFutureInterface>
#include <stdexcept>

namespace velvora::test {

std::vector<Track> FakeLibraryService::loadLibraryTracks()
{
    ++reads;
    if (reader)
        return reader();
    return libraryTracks;
}

QFuture<Track> FakeLibraryService::failedFuture()
{
    QFutureInterface<Track> interface;
    interface.reportStarted();
    interface.reportException(std::make_exception_ptr(std::runtime_error("fake failure")));
    interface.reportFinished();
    return interface.future();
}

QFuture<Track> FakeLibraryService::materialize(const Track& track)
{
    ++materializeCalls;
    // A store fails unless a materializer returns a track, and the call is counted either way.
    std::optional<Track> stored = materializer ? materializer(track) : std::nullopt;
    return stored ? QtFuture::makeReadyFuture(*stored) : failedFuture();
}

QFuture<Track> FakeLibraryService::trackFromAudioFile(const QString& path)
{
    std::optional<Track> track = fileReader ? fileReader(path) : std::nullopt;
    return track ? QtFuture::makeReadyFuture(*track) : failedFuture();
}

LibraryService::ContentHashes FakeLibraryService::contentHashes(
    const QStringList& added, const QList<UnhashedFile>& listed)
{
    ++contentChecks;
    // An unset hasher answers with empty ContentHashes, yet the check is still counted.
    return contentHasher ? contentHasher(added, listed) : ContentHashes{};
}

std::optional<QString> FakeLibraryService::downloadTrack(const QString& persistentID)
{
    ++downloadCalls;
    return downloader ? downloader(persistentID) : std::nullopt;
}

std::optional<QString> FakeLibraryService::trackPath(const QString& persistentID)
{
    ++pathCalls;
    return locator ? locator(persistentID) : std::nullopt;
}

} // namespace velvora::test
