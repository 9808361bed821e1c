#pragma once

#include "library/LibraryBackend.h"

#include <optional>
#include <stdexcept>
#include <vector>

namespace velvora::bench {

// Nothing is read from the system music library: the tracks a benchmark stores or hands to the
// model are the library.
class IdleLibraryBackend final : public LibraryBackend {
public:
    std::vector<Track> loadLibraryTracks() override { return {}; }
    QFuture<Track> materialize(const Track&) override { throw std::logic_error("unused"); }
    QFuture<Track> prepareStore(const Track&) override { throw std::logic_error("unused"); }
    CopyDiscard preparedCopyDiscard() const override { return {}; }
    QFuture<Track> trackFromAudioFile(const QString&) override { throw std::logic_error("unused"); }
    ContentHashes contentHashes(const QStringList&, const QList<UnhashedFile>&) override
    {
        return {};
    }
    QString contentHash(const QString&) override { return {}; }
    std::optional<QString> downloadTrack(const QString&) override { return std::nullopt; }
    std::optional<QString> trackPath(const QString&) override { return std::nullopt; }
};

} // namespace velvora::bench
