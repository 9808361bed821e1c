#pragma once

#include "core/CrossfadeProfile.h"
#include "core/Stems.h"
#include "platform/audio/AudioDecoder.h"
#include "platform/audio/AudioGraph.h"
#include "playback/AmbientEffectsChain.h"
#include "playback/VoiceEngine.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

namespace velvora {

class DecodeCache;

// Plays the four stems of one track (drums, bass, vocals, other) in step, as one sound, on one
// stem voice of the audio graph. Besides the engine operations it offers what the ambient
// transitions need: per-stem levels, the beat level (drums + bass + vocals), the effects chain on
// the other stem, a seamless loop of a region and the ambient mix. Main thread only.
class StemPlayer final : public VoiceEngine {
public:
    enum class Stem : uint8_t { drums, bass, vocals, other };
    static constexpr int kStemCount = 4;

    // Lead times before the four stems start together, seconds. A play needs none of its own: the
    // voice reads the four at one index and starts, from their first frame, only once the first
    // audio of every stem is decoded (a queue written anew waits for its first quarter second),
    // and the pool keeps them decoded ahead from there; a lead would only delay every press.
    static constexpr double kPlayLead = 0.0;
    static constexpr double kSeekLead = 0.10;
    static constexpr double kResumeLead = 0.05; // also for startLoop
    static constexpr double kMinimumLoop = 0.5; // seconds

    // `voice` must be one of the graph's stem voices (stemA, stemB, bed).
    StemPlayer(AudioGraph& graph, AudioGraph::VoiceId voice, Scheduler& scheduler,
        ParameterAutomation& automation);
    ~StemPlayer() override;

    // The four stems of a track, opened and ready for a player. Opening probes four files, which
    // takes up to a second on a busy disk: it belongs on a worker thread, not the main thread.
    struct OpenedStems {
        std::array<std::unique_ptr<AudioDecoder>, kStemCount> decoders;
    };

    // Opens the four files side by side, decoding at `engineRate`. When any cannot be opened, the
    // first of them in the order drums, bass, vocals, other throws its DecodeError (once all four
    // tries are over). Any thread; touches no player.
    [[nodiscard]] static OpenedStems open(const Stems& stems, int engineRate);
    // The same with a decoder of one's own choosing, called on up to four threads at once.
    using DecoderOpener
        = std::function<std::unique_ptr<AudioDecoder>(const std::string& path, int engineRate)>;
    [[nodiscard]] static OpenedStems openWith(
        const Stems& stems, int engineRate, const DecoderOpener& openFile);

    // open() and load() in one, on the calling thread. The first file that cannot be opened
    // throws its DecodeError; the player is then stopped and keeps what it had. The previous
    // stems sound on while the new ones open.
    void load(const Stems& stems);
    // Takes stems opened at the graph's rate (a set with a missing decoder is refused with a
    // DecodeError, and the player is stopped and keeps what it had). Levels go back to 1 and the
    // chain to neutral; crossfadeGain is left alone. Reads no file. What the previous stems played
    // sounds on until a play, seek or startLoop in the same main-thread step replaces it on the
    // voice (the old sound fading out only as the new one begins); without one, the player stops
    // after this step (at once on stop() or resume()). The previous stems' end is not reported.
    void load(OpenedStems opened);

    void playAt(int64_t startDeviceFrame) override;
    void stop() override;
    void seek(double seconds) override;
    [[nodiscard]] bool playsPastDuration() const override;
    // None while a loop plays: a loop never ends by itself.
    [[nodiscard]] std::optional<int64_t> endDeviceFrame() const override;

    // The length of the song the stems were separated from, as the library or a decode of the
    // song knows it. The separation's encoder pads a stem's last MP3 frame out (and adds one more
    // when little of it is left), so a stem decodes to up to about two frames more than its song:
    // stems that run on past the song by no more than that end where the song ends (duration,
    // end, seeks and loops alike), others at their decoded end. For the stems loaded now; a new
    // load forgets it. Ignored for no length.
    void setSongDuration(double seconds);

    // Pauses the four stems together; the generation stays.
    void pause();
    // Repeats the region [start, start + length) seconds without a gap until stop, play, seek or
    // another loop. At least kMinimumLoop, at most the whole file, moved back to end at the file's
    // end when it would run past it.
    void startLoop(double start, double length);
    // Into the quiet filtered bed over `duration` seconds: beat level to 0 (easeInOut), the chain
    // to the profile, other volume to ambientVolumePct (easeOut). At once for 0 or less.
    void enterAmbient(const CrossfadeProfile& profile, double duration);
    // Back to the full track: beat level and other volume to 1 (easeIn), the chain to neutral.
    void exitAmbient(double duration);

    // The per-stem volumes (the stem toggles set drums, bass and vocals to 1 or 0).
    [[nodiscard]] float stemVolume(Stem stem) const noexcept
    {
        return volumes_[static_cast<std::size_t>(stem)];
    }
    void setStemVolume(Stem stem, float volume);
    // The level of drums + bass + vocals together.
    [[nodiscard]] float beatLevel() const noexcept { return beatLevel_; }
    void setBeatLevel(float level);
    // Sets the time-pitch rate without the limits of setRate; rate() tells it.
    void setTimePitchRate(float rate);

    // Low-pass and reverb on the other stem.
    [[nodiscard]] AmbientEffectsChain& ambientEffects() noexcept { return *ambientEffects_; }

    [[nodiscard]] bool isLoaded() const noexcept override { return sources_[0] != nullptr; }
    [[nodiscard]] int finishedCount() const noexcept { return finishedCount_; }
    [[nodiscard]] int64_t loopStartFrame() const noexcept { return loopStartFrame_; }
    [[nodiscard]] uint32_t loopFrameCount() const noexcept { return loopFrameCount_; }
    [[nodiscard]] bool isLooping() const noexcept { return isLooping_; }

    // Called on the main thread when every scheduled stem has been played to its end.
    std::function<void()> onPlaybackFinished;
    // Called on the main thread when duration() has changed: once per load when the drums stem's
    // decoded length turns out to differ from its header's, and when setSongDuration() moves it.
    std::function<void()> onDurationChanged;

private:
    void handleEndFound(int64_t set) override;
    // The drums stem's, which is the track's.
    [[nodiscard]] int64_t lengthFrames() const noexcept override { return lengthFrames(0); }
    [[nodiscard]] int64_t lengthFrames(int stem) const noexcept;
    [[nodiscard]] int64_t leadFrame(double seconds) const noexcept;
    [[nodiscard]] AudioGraph::StemSources rawSources() const noexcept;
    // What play, playAt, seek and startLoop start alike: the player's own state for a schedule
    // from `startFrame`, which takes the voice over from whatever it played. Returns the
    // schedule's generation.
    [[nodiscard]] int64_t beginStemSchedule(int64_t startFrame, bool looping);
    void handleEnd(int64_t generation);
    void continuePaused() override;
    // Hands the previous stems to the graph, once a command that replaces them has been posted.
    void letGoOfReplaced();

    std::unique_ptr<AmbientEffectsChain> ambientEffects_;

    std::array<std::shared_ptr<DecodeCache>, kStemCount> sources_;
    // The previous stems, which the voice reads until a schedule or stop replaces them.
    std::array<std::shared_ptr<DecodeCache>, kStemCount> replaced_;
    int64_t songFrames_ = -1; // setSongDuration's, for the stems loaded now
    int finishedCount_ = 0;
    int64_t loopStartFrame_ = 0;
    uint32_t loopFrameCount_ = 0;
    bool isLooping_ = false;
    std::array<float, kStemCount> volumes_{1.0f, 1.0f, 1.0f, 1.0f};
    float beatLevel_ = 1.0f;
    int scheduledCount_ = 0; // stems with something to play in the current generation
};

} // namespace velvora
