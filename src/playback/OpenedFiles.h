#pragma once

#include "playback/AudioEngine.h"
#include "playback/StemPlayer.h"

#include <QString>
#include <exception>
#include <optional>
#include <utility>

namespace velvora {

// What a worker hands back to the playback coordinator after opening audio files. The outcome
// comes back on the main thread; the caller's continuation checks that nothing overtook it and
// takes the files it uses, and files nobody took are closed on the worker again (holdsFiles).

// A track's four stem files.
struct StemOpening {
    std::optional<StemPlayer::OpenedStems> stems;
    QString error; // why they could not be opened
    bool filesGone = false; // a stem file is missing from the disk
    [[nodiscard]] bool holdsFiles() const noexcept;
    // Hands the stems to a player; the failure text when they could not be opened or loaded,
    // nothing when they are loaded.
    template <typename Load> [[nodiscard]] std::optional<QString> loadWith(Load&& load)
    {
        if (!stems)
            return error;
        try {
            load(std::move(*stems));
        } catch (const std::exception& failure) {
            return QString::fromUtf8(failure.what());
        }
        if (!error.isEmpty())
            return error;
        return std::nullopt;
    }
};

// One audio file for a file engine.
struct FileOpening {
    std::optional<AudioEngine::OpenedFile> file;
    std::optional<AudioEngine::EngineError> error; // why it could not be opened
    [[nodiscard]] bool holdsFiles() const noexcept { return file && file->decoder; }
    // Hands the file to an engine; the error when it could not be opened or loaded.
    [[nodiscard]] std::optional<AudioEngine::EngineError> loadInto(AudioEngine& engine);
};

} // namespace velvora
