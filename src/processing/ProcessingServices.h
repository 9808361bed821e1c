#pragma once

#include "core/Stems.h"
#include "core/Track.h"
#include "core/TrackRepository.h"

#include <QFuture>
#include <QString>
#include <QUuid>
#include <functional>
#include <optional>

namespace velvora {

// What the processing queue needs done for a job: storing the track, separating it into stems
// and analysing it. Production forwards to LibraryManager, DemucsProcessor and AudioAnalyzer
// (StandardProcessingServices); tests stand a fake in front of it. Every future may fail; its
// exception's what() is the German description shown to the user.
class ProcessingServices {
public:
    // Called on a worker thread, never the main thread.
    using ProgressHandler = std::function<void(double)>;

    virtual ~ProcessingServices() = default;

    // The stored version of the track (an already stored track with the same content wins).
    [[nodiscard]] virtual QFuture<Track> materialize(const Track& track) = 0;
    // The four stems of the audio file, made by the interpreter at `pythonPath`.
    [[nodiscard]] virtual QFuture<Stems> separate(const QString& pythonPath,
        const QString& audioPath, const QUuid& trackId, ProgressHandler onProgress)
        = 0;
    // The analysis of the audio file, with the vocals stem when one is given. With
    // `trackDuration`, a loop region outside the track is left out.
    [[nodiscard]] virtual QFuture<TrackRepository::Analysis> analyze(const QString& pythonPath,
        const QString& audioPath, const std::optional<QString>& vocalsPath,
        std::optional<double> trackDuration)
        = 0;

protected:
    ProcessingServices() = default;
    ProcessingServices(const ProcessingServices&) = delete;
    ProcessingServices& operator=(const ProcessingServices&) = delete;
};

} // namespace velvora
