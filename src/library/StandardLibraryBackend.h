/*
 * Declares the backend the running program uses. It holds references to a LibraryManager and a
 * MusicApp, so both must outlive it, and StandardLibraryBackend.cpp defines each override as a
 * direct forward to one of them.
 */
#pragma once

#include "library/LibraryBackend.h"

namespace velvora {

class LibraryManager;
class MusicApp;

// The library backend of the running program: the library service (LibraryManager) and the
// Music-app scripts.
class StandardLibraryBackend final : public LibraryBackend {
public:
    // Only stores the two references, without taking ownership, and calls nothing on either at
    // construction.
    StandardLibraryBackend(LibraryManager& manager, MusicApp& musicApp)
        : manager_(manager)
        , musicApp_(musicApp)
    {
    }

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

private:
    // Reference members leave the class copy-constructible but not copy-assignable.
    LibraryManager& manager_;
    MusicApp& musicApp_;
};

} // namespace velvora
