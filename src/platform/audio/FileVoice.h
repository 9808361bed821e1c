#pragma once

#include "platform/audio/Stretcher.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace velvora {

class DecodeCache;

enum class VoiceState : int { idle, waiting, playing, paused, ended };

// What the main thread may read about a voice: the schedule it belongs to and the source position
// now being heard (source frames, unwrapped through loops).
struct VoiceSnapshot {
    int64_t generation = 0;
    double heardFrame = 0.0;
    VoiceState state = VoiceState::idle;
};

// One file voice: reader -> stretcher -> gain. Everything but snapshot() runs on the render thread
// (or on the thread that renders offline) and never allocates, locks or decodes.
class FileVoice final : private StretchInput {
public:
    static constexpr int kCrossfadeFrames = 512;
    static constexpr int kGainGlideFrames = 480;

    FileVoice(int sampleRate, int maxBlock, StretcherEngine engine);
    ~FileVoice();
    FileVoice(const FileVoice&) = delete;
    FileVoice& operator=(const FileVoice&) = delete;

    // Commands. A start device frame in the past (or below 0) means "at once".
    void schedule(DecodeCache* source, int64_t generation, int64_t sourceStart, int64_t frameCount,
        int64_t startDeviceFrame) noexcept;
    void setLoop(int64_t start, int64_t count) noexcept; // count 0 ends the loop
    void pause() noexcept;
    void resume(int64_t startDeviceFrame) noexcept;
    void stop() noexcept; // also lets go of the source
    void setRate(float rate) noexcept;
    void setGain(float gain) noexcept;

    // Adds n frames (n <= maxBlock) to the mix. Returns true when the schedule reached its end in
    // this block; the end event then carries generation().
    bool render(int64_t deviceFrame, float* mixLeft, float* mixRight, int frames) noexcept;
    // Offline rendering: decodes on the calling thread what the next `frames` frames will read.
    void prefetch(int frames);

    [[nodiscard]] int64_t generation() const noexcept { return generation_; }
    [[nodiscard]] VoiceSnapshot snapshot() const noexcept;

private:
    void readInput(float* left, float* right, int frames) noexcept override;
    void readSource(int64_t position, int frames, float* left, float* right) noexcept;
    [[nodiscard]] int64_t fileFrame(int64_t position) const noexcept;
    [[nodiscard]] int64_t endPosition() const noexcept;
    [[nodiscard]] bool active() const noexcept
    {
        return state_ == VoiceState::playing || state_ == VoiceState::waiting
            || state_ == VoiceState::paused;
    }
    void publish() noexcept;

    int sampleRate_;
    int maxBlock_;
    Stretcher stretcher_;
    DecodeCache* source_ = nullptr;

    int64_t generation_ = 0;
    VoiceState state_ = VoiceState::idle;
    int64_t scheduleEnd_ = 0; // unwrapped
    int64_t startDeviceFrame_ = -1;
    int64_t loopStart_ = 0;
    int64_t loopCount_ = 0;
    double heard_ = 0.0;
    double rate_ = 1.0;
    bool bypass_ = true;
    bool restartPending_ = false;
    int64_t bypassCursor_ = 0;
    int64_t stretchCursor_ = 0;
    // The path being left fades out over kCrossfadeFrames while the new one fades in.
    int crossfadeLeft_ = 0;
    bool crossfadeFromBypass_ = false;
    int64_t crossfadeCursor_ = 0;
    float gain_ = 1.0f;
    float gainTarget_ = 1.0f;
    float gainStep_ = 0.0f;

    std::unique_ptr<float[]> left_, right_, oldLeft_, oldRight_;

    std::atomic<uint32_t> sequence_{0};
    std::atomic<int64_t> publishedGeneration_{0};
    std::atomic<double> publishedHeard_{0.0};
    std::atomic<int> publishedState_{0};
};

} // namespace velvora
