/*
 * Answers each backend call from the callable the test assigned, or from a default when none is
 * set, and counts the calls so a test can check how often the code under test asked. Futures from
 * trackFromAudioFile and materialize are already finished, holding either a ready track or
 * failedFuture's exception. The exception is for materialize only when laterMaterializer is unset.
 * prepareStore behaves as materialize unless laterPreparer supplies its own future.
 */
#include "support/FakeLibraryBackend.h"

#include <QFutureInterface>
#include <stdexcept>

namespace velvora::test {

std::vector<Track> FakeLibraryBackend::loadLibraryTracks()
{
    // The count goes up before the reader runs, so a read whose reader throws is still counted.
    ++reads;
    if (reader)
        return reader();
    return libraryTracks;
}

QFuture<Track> FakeLibraryBackend::failedFuture()
{
    // The future is started, given the exception and finished in that order, so a caller waiting
    // on it returns at once and meets the runtime_error when it reads the result.
    QFutureInterface<Track> interface;
    interface.reportStarted();
    interface.reportException(std::make_exception_ptr(std::runtime_error("fake failure")));
    interface.reportFinished();
    return interface.future();
}

QFuture<Track> FakeLibraryBackend::materialize(const Track& track)
{
    ++materializeCalls;
    if (laterMaterializer)
        return laterMaterializer(track);
    // The store fails when there is no materializer or when it answers nullopt.
    std::optional<Track> stored = materializer ? materializer(track) : std::nullopt;
    return stored ? QtFuture::makeReadyFuture(*stored) : failedFuture();
}

QFuture<Track> FakeLibraryBackend::prepareStore(const Track& track)
{
    // Without laterPreparer the call goes through materialize, which does the counting; counting
    // here as well would count one store twice.
    if (!laterPreparer)
        return materialize(track);
    ++materializeCalls;
    return laterPreparer(track);
}

LibraryBackend::CopyDiscard FakeLibraryBackend::preparedCopyDiscard() const
{
    // The lambda captures the shared_ptr, not this, so the record outlives the fake for as long as
    // the discard is kept. The mutex orders copies reported from several threads.
    return [discarded = discarded](const Track& given, const Track& prepared) {
        const std::lock_guard lock(discarded->mutex);
        discarded->copies.emplace_back(given, prepared);
    };
}

QFuture<Track> FakeLibraryBackend::trackFromAudioFile(const QString& path)
{
    std::optional<Track> track = fileReader ? fileReader(path) : std::nullopt;
    return track ? QtFuture::makeReadyFuture(*track) : failedFuture();
}

LibraryBackend::ContentHashes FakeLibraryBackend::contentHashes(
    const QStringList& added, const QList<UnhashedFile>& listed)
{
    ++contentChecks;
    return contentHasher ? contentHasher(added, listed) : ContentHashes{};
}

QString FakeLibraryBackend::contentHash(const QString& path)
{
    return fileHasher ? fileHasher(path) : QString();
}

std::optional<QString> FakeLibraryBackend::downloadTrack(const QString& persistentID)
{
    ++downloadCalls;
    return downloader ? downloader(persistentID) : std::nullopt;
}

std::optional<QString> FakeLibraryBackend::trackPath(const QString& persistentID)
{
    ++pathCalls;
    return locator ? locator(persistentID) : std::nullopt;
}

} // namespace velvora::test
