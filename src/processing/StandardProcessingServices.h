#pragma once

#include "processing/ProcessingServices.h"

namespace velvora {

class LibraryManager;

// The processing services of the running program: the library manager stores tracks, and a
// new DemucsProcessor or AudioAnalyzer serves each separation or analysis.
class StandardProcessingServices final : public ProcessingServices {
public:
    // Clears what separations of an earlier run of the program left unfinished.
    explicit StandardProcessingServices(LibraryManager& libraryManager);

    [[nodiscard]] QFuture<Track> materialize(const Track& track) override;
    [[nodiscard]] QFuture<Stems> separate(const QString& pythonPath, const QString& audioPath,
        const QUuid& trackId, ProgressHandler onProgress) override;
    [[nodiscard]] QFuture<TrackRepository::Analysis> analyze(const QString& pythonPath,
        const QString& audioPath, const std::optional<QString>& vocalsPath,
        std::optional<double> trackDuration) override;

private:
    LibraryManager& libraryManager_;
};

} // namespace velvora
