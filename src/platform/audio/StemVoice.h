#pragma once

#include "platform/audio/AmbientEffects.h"
#include "platform/audio/GraphVoice.h"

#include <array>
#include <cstdint>
#include <memory>

namespace velvora {

class DecodeCache;

// One stem voice: the four stems of a track (drums, bass, vocals, other) read at one shared
// index, so that they can never drift; each stem through its level; drums + bass + vocals summed
// and multiplied by the beat level; "other" through the low-pass and the hall; both summed, then
// one stretcher for the whole mix, then the gain.
//
// The mix is made once per source frame, in order, and kept for a while, so the effects see one
// continuous stream even when the stretcher and the direct path read the same frames (a change of
// rate, a restart). If any stem has not been decoded in time the whole voice falls silent and
// holds its position rather than letting the stems slip apart.
//
// Everything but snapshot() and effects()'s setters runs on the render thread (or on the thread
// that renders offline) and never allocates, locks or decodes.
class StemVoice final : public GraphVoice {
public:
    static constexpr int kStemCount = 4; // drums, bass, vocals, other
    static constexpr int kOther = 3;
    static constexpr int kBeatLevel = 4; // setLevel index of the beat level
    static constexpr int kLevelGlideFrames = 480;
    // How far back the mixed stream stays available; more than the stretcher ever reads back.
    static constexpr int64_t kHistoryFrames = 1 << 16;

    StemVoice(int sampleRate, int maxBlock, StretcherEngine engine);
    ~StemVoice() override;

    // Command: plays the stems from sourceStart. A stem with a null source or a frame count of 0
    // is silent and does not count for the end; with no stem counting the voice ends at once.
    void schedule(const std::array<DecodeCache*, kStemCount>& sources,
        const std::array<int64_t, kStemCount>& frameCounts, int64_t generation, int64_t sourceStart,
        int64_t startDeviceFrame) noexcept;
    // Command: the level of stem 0 … 3, or kBeatLevel; glides there over kLevelGlideFrames.
    void setLevel(int index, float level) noexcept;

    // The low-pass and the hall on the other stem; their targets may be set from any thread.
    [[nodiscard]] AmbientEffects& effects() noexcept { return effects_; }

private:
    static constexpr int kPiece = 256;
    static constexpr int kLevels = kStemCount + 1;

    bool readSource(int64_t position, int frames, float* left, float* right) noexcept override;
    [[nodiscard]] bool resident(int64_t frame, int64_t count) const noexcept override;
    [[nodiscard]] int64_t endPosition() const noexcept override;
    [[nodiscard]] bool hasSource() const noexcept override;
    void dropSources() noexcept override;
    void hintRead(int64_t frame) noexcept override;
    void hintLoop(int64_t start, int64_t count) noexcept override;
    void hintRate(double rate) noexcept override;
    void forgetMixed() noexcept override { forgetHistory(); }
    void ensureResident(int64_t frame, int64_t count) override;

    // Mixes source frames up to (not including) `position` into the history. False when a stem
    // was missing; the history then ends before the piece that lacked it.
    bool mixUpTo(int64_t position) noexcept;
    bool mixPiece(int64_t position, int frames) noexcept;
    void forgetHistory() noexcept;

    AmbientEffects effects_;
    std::array<DecodeCache*, kStemCount> sources_{};
    std::array<int64_t, kStemCount> ends_{}; // file frame after each stem's last scheduled frame
    std::array<bool, kStemCount> counting_{}; // scheduled with frames to play
    int64_t start_ = 0;

    std::array<float, kLevels> level_{1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    std::array<float, kLevels> levelTarget_{1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    std::array<float, kLevels> levelStep_{};

    std::array<std::unique_ptr<float[]>, kStemCount> stemLeft_, stemRight_;
    std::unique_ptr<float[]> historyLeft_, historyRight_;
    int64_t historyStart_ = 0; // first position mixed since the last jump
    int64_t historyEnd_ = 0; // next position to mix
    bool historyValid_ = false;
};

} // namespace velvora
