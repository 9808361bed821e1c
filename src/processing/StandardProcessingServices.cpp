/*
 * Hands each processing request to the code that does it: materialize goes to the library manager,
 * while each separation and each analysis gets a DemucsProcessor or AudioAnalyzer built for that
 * one call around the given interpreter path. The services keep no state of their own apart from
 * the library manager reference.
 */
#include "processing/StandardProcessingServices.h"

#include "library/LibraryManager.h"
#include "processing/AudioAnalyzer.h"
#include "processing/DemucsProcessor.h"

namespace velvora {

StandardProcessingServices::StandardProcessingServices(LibraryManager& libraryManager)
    : libraryManager_(libraryManager)
{
    // This runs once, when the services are built, before any separate() call can start a new
    // separation.
    DemucsProcessor::clearLeftovers();
}

QFuture<Track> StandardProcessingServices::materialize(const Track& track)
{
    return libraryManager_.materialize(track);
}

QFuture<Stems> StandardProcessingServices::separate(const QString& pythonPath,
    const QString& audioPath, const QUuid& trackId, ProgressHandler onProgress)
{
    // The processor is a temporary; the returned future is what carries the separation on after
    // this call returns.
    return DemucsProcessor(pythonPath).separate(audioPath, trackId, std::move(onProgress));
}

QFuture<TrackRepository::Analysis> StandardProcessingServices::analyze(const QString& pythonPath,
    const QString& audioPath, const std::optional<QString>& vocalsPath,
    std::optional<double> trackDuration)
{
    return AudioAnalyzer(pythonPath).analyze(audioPath, vocalsPath, trackDuration);
}

} // namespace velvora
