#pragma once

#include "platform/audio/AudioDecoder.h"
#include "platform/audio/AudioGraph.h"
#include "playback/VoiceEngine.h"

#include <QString>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <string>

namespace velvora {

class DecodeCache;

// Writes why a file could not be opened to the debug log, with FFmpeg's or the system's own words
// as detail; the user is told the German reason alone. Any thread.
void logOpeningFailure(const QString& path, const DecodeError& error);

// Plays one audio file on one voice of the audio graph, through the voice's stretcher, so that
// the tempo changes and the pitch does not.
class AudioEngine final : public VoiceEngine {
public:
    // Why a file cannot be played. It carries no text of its own: the coordinator words the
    // message; underlying() is the opening error for fileLoadFailed.
    class EngineError final : public std::exception {
    public:
        enum class Kind { fileLoadFailed, drmProtected };
        [[nodiscard]] static EngineError fileLoadFailed(std::string underlying)
        {
            return EngineError(Kind::fileLoadFailed, std::move(underlying));
        }
        [[nodiscard]] static EngineError drmProtected()
        {
            return EngineError(Kind::drmProtected, {});
        }
        [[nodiscard]] Kind kind() const noexcept { return kind_; }
        [[nodiscard]] const std::string& underlying() const noexcept { return underlying_; }
        [[nodiscard]] const char* what() const noexcept override { return underlying_.c_str(); }

    private:
        EngineError(Kind kind, std::string underlying)
            : kind_(kind)
            , underlying_(std::move(underlying))
        {
        }
        Kind kind_;
        std::string underlying_;
    };

    // The player node, which the coordinator pauses directly.
    class Player final {
    public:
        void pause();

    private:
        friend class AudioEngine;
        explicit Player(AudioEngine& engine)
            : engine_(engine)
        {
        }
        AudioEngine& engine_;
    };

    AudioEngine(AudioGraph& graph, AudioGraph::VoiceId voice, Scheduler& scheduler,
        ParameterAutomation& automation);
    ~AudioEngine() override;

    // A file opened and ready for an engine. Opening probes the file, which can wait on a busy
    // disk: it belongs on a worker thread, not the main thread.
    struct OpenedFile {
        std::unique_ptr<AudioDecoder> decoder;
    };

    // Opens the file for an engine decoding at `engineRate`. Any thread; touches no engine.
    // Throws EngineError.
    [[nodiscard]] static OpenedFile open(const QString& path, int engineRate);

    // open() and load() in one, on the calling thread. Throws EngineError; the previous file
    // then stays loaded (and stopped). The previous file sounds on while the new one opens.
    void load(const QString& path);
    // Takes a file opened at the graph's rate (one opened for another rate, or none, is refused
    // with fileLoadFailed, and the previous file stays loaded and stopped). Reads no file.
    // What the previous file played sounds on until a play or seek in the same main-thread step
    // replaces it on the voice, so that a new track follows a playing one without a hole: the old
    // sound fades out only as the new one begins. Without one, the voice stops after this step
    // (at once on stop() or resume()); the previous file's end is not reported.
    void load(OpenedFile opened);
    [[nodiscard]] Player& player() noexcept { return player_; }

    void playAt(int64_t startDeviceFrame) override;
    void stop() override;
    void seek(double seconds) override;
    [[nodiscard]] bool playsPastDuration() const override;

    // The length of the loaded file as a whole decode elsewhere found it (the waveform scan):
    // it stands for the header's claim in duration() and seeks until the engine meets the end
    // itself, whose length then counts. Ignored for no file or no length.
    void setDecodedDuration(double seconds);

    [[nodiscard]] bool isLoaded() const noexcept override { return cache_ != nullptr; }

    // Called on the main thread when the scheduled audio has been played to its end.
    std::function<void()> onPlaybackFinished;
    // Called on the main thread, once per file, when the decoded length turns out to differ from
    // the header's (a joined or variable-rate file): duration() has changed.
    std::function<void()> onDurationChanged;

private:
    static constexpr int64_t kToTheEnd = std::numeric_limits<int64_t>::max();

    void handleEndFound(int64_t file) override;
    // A new schedule of the loaded file from `startFrame` in place of whatever the voice plays,
    // as play, playAt and seek start one; startDeviceFrame as for playAt.
    void scheduleFrom(int64_t startFrame, int64_t startDeviceFrame);
    void handleEnd(int64_t generation);
    [[nodiscard]] int64_t lengthFrames() const noexcept override;
    void continuePaused() override;

    Player player_{*this};

    std::shared_ptr<DecodeCache> cache_;
    // The previous file's cache, which the voice reads until a schedule or stop replaces it.
    std::shared_ptr<DecodeCache> replaced_;
    int64_t decodedFrames_ = -1; // setDecodedDuration's, for the file loaded now
};

} // namespace velvora
