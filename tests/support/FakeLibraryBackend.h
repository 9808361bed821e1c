#pragma once

#include "library/LibraryBackend.h"

#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace velvora::test {

// A library backend whose answers the test sets. Futures it hands out are finished already;
// a failure is a finished future carrying an exception.
class FakeLibraryBackend final : public LibraryBackend {
public:
    // Called on a worker thread; throw to fail the read. Default: `libraryTracks`.
    std::function<std::vector<Track>()> reader;
    std::vector<Track> libraryTracks;
    // Nothing fails the call. Default: fails.
    std::function<std::optional<Track>(const Track&)> materializer;
    // When set, materialize hands on its future instead, which the test finishes when it likes.
    std::function<QFuture<Track>(const Track&)> laterMaterializer;
    // When set, prepareStore hands on its future, which the test finishes when it likes;
    // otherwise it answers as materialize does.
    std::function<QFuture<Track>(const Track&)> laterPreparer;
    std::function<std::optional<Track>(const QString&)> fileReader;
    // Called on a worker thread. Default: no hashes.
    std::function<ContentHashes(const QStringList&, const QList<UnhashedFile>&)> contentHasher;
    // Called on a worker thread. Default: no hash, so that storing hashes the file.
    std::function<QString(const QString&)> fileHasher;
    std::function<std::optional<QString>(const QString&)> downloader;
    std::function<std::optional<QString>(const QString&)> locator;

    std::atomic<int> reads = 0;
    // The stores asked for, by materialize or prepareStore.
    int materializeCalls = 0;
    // What the discard of prepared copies was given, the given track and the prepared one; on
    // the thread that discards, so read it once the stores are settled.
    struct Discarded {
        std::mutex mutex;
        std::vector<std::pair<Track, Track>> copies;
    };
    std::shared_ptr<Discarded> discarded = std::make_shared<Discarded>();
    std::atomic<int> contentChecks = 0;
    int downloadCalls = 0;
    int pathCalls = 0;

    [[nodiscard]] std::vector<Track> loadLibraryTracks() override;
    [[nodiscard]] QFuture<Track> materialize(const Track& track) override;
    [[nodiscard]] QFuture<Track> prepareStore(const Track& track) override;
    [[nodiscard]] CopyDiscard preparedCopyDiscard() const override;
    [[nodiscard]] QFuture<Track> trackFromAudioFile(const QString& path) override;
    [[nodiscard]] ContentHashes contentHashes(
        const QStringList& added, const QList<UnhashedFile>& listed) override;
    [[nodiscard]] QString contentHash(const QString& path) override;
    [[nodiscard]] std::optional<QString> downloadTrack(const QString& persistentID) override;
    [[nodiscard]] std::optional<QString> trackPath(const QString& persistentID) override;

    [[nodiscard]] static QFuture<Track> failedFuture();
};

} // namespace velvora::test
