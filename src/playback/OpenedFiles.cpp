/*
 * Hands opened audio on: tells whether a stem opening still holds a decoder, and loads an opened
 * file into an engine, giving back the stored or thrown error instead.
 */
#include "playback/OpenedFiles.h"

#include <algorithm>
#include <memory>

namespace velvora {

bool StemOpening::holdsFiles() const noexcept
{
    // Stems whose decoders are all null hold nothing left to close.
    return stems
        && std::any_of(stems->decoders.begin(), stems->decoders.end(),
            [](const std::unique_ptr<AudioDecoder>& decoder) { return decoder != nullptr; });
}

std::optional<AudioEngine::EngineError> FileOpening::loadInto(AudioEngine& engine)
{
    if (!file)
        return error;
    try {
        engine.load(std::move(*file));
    } catch (const AudioEngine::EngineError& failure) {
        return failure;
    }
    return std::nullopt;
}

} // namespace velvora
