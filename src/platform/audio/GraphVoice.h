#pragma once

#include "platform/audio/Stretcher.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace velvora {

enum class VoiceState : int { idle, waiting, playing, paused, ended };

// What the main thread may read about a voice: the schedule it belongs to and the source position
// now being heard (source frames, unwrapped through loops).
struct VoiceSnapshot {
    int64_t generation = 0;
    double heardFrame = 0.0;
    VoiceState state = VoiceState::idle;
};

// What every voice of the graph does with its source: start on a device frame, pause, loop a
// region in the reader, change the rate through one stretcher (bypassed at exactly 1.0, with a
// short cross-fade between the two paths), glide the gain and publish the heard position. What
// the source is (one file, or a mix of four stems) is left to the subclass.
//
// Everything but snapshot() runs on the render thread (or on the thread that renders offline) and
// never allocates, locks or decodes.
class GraphVoice : private StretchInput {
public:
    static constexpr int kCrossfadeFrames = 512;
    static constexpr int kGainGlideFrames = 480;

    virtual ~GraphVoice();
    GraphVoice(const GraphVoice&) = delete;
    GraphVoice& operator=(const GraphVoice&) = delete;

    // Commands. A start device frame in the past (or below 0) means "at once".
    void setLoop(int64_t start, int64_t count) noexcept; // count 0 ends the loop
    void pause() noexcept;
    void resume(int64_t startDeviceFrame) noexcept;
    void stop() noexcept; // also lets go of the sources
    void setRate(float rate) noexcept;
    void setGain(float gain) noexcept;

    // Adds n frames (n <= maxBlock) to the mix. Returns true when the schedule reached its end in
    // this block; the end event then carries generation().
    bool render(int64_t deviceFrame, float* mixLeft, float* mixRight, int frames) noexcept;
    // Offline rendering: decodes on the calling thread what the next `frames` frames will read.
    void prefetch(int frames);

    [[nodiscard]] int64_t generation() const noexcept { return generation_; }
    [[nodiscard]] VoiceSnapshot snapshot() const noexcept;

protected:
    GraphVoice(int sampleRate, int maxBlock, StretcherEngine engine);

    // Starts a schedule once the subclass has taken its sources; without a source the voice
    // falls idle.
    void begin(bool hasSource, int64_t generation, int64_t sourceStart, int64_t frameCount,
        int64_t startDeviceFrame) noexcept;

    [[nodiscard]] int64_t fileFrame(int64_t position) const noexcept;
    [[nodiscard]] int64_t loopStart() const noexcept { return loopStart_; }
    [[nodiscard]] int64_t loopCount() const noexcept { return loopCount_; }
    [[nodiscard]] int64_t scheduleEnd() const noexcept { return scheduleEnd_; }
    [[nodiscard]] int sampleRate() const noexcept { return sampleRate_; }
    [[nodiscard]] int maxBlock() const noexcept { return maxBlock_; }

    // Writes the source frames [position, position + frames) (unwrapped) into two channel
    // buffers. False when some of them were not decoded yet: the voice then falls silent for the
    // block and holds its position.
    virtual bool readSource(int64_t position, int frames, float* left, float* right) noexcept = 0;
    // Unwrapped position at which the scheduled audio ends.
    [[nodiscard]] virtual int64_t endPosition() const noexcept = 0;
    [[nodiscard]] virtual bool hasSource() const noexcept = 0;
    virtual void dropSources() noexcept = 0;
    virtual void hintRead(int64_t frame) noexcept = 0;
    virtual void hintLoop(int64_t start, int64_t count) noexcept = 0;
    // Offline: decodes the file frames [frame, frame + count) of every source.
    virtual void ensureResident(int64_t frame, int64_t count) = 0;

private:
    void readInput(float* left, float* right, int frames) noexcept override;
    [[nodiscard]] bool active() const noexcept
    {
        return state_ == VoiceState::playing || state_ == VoiceState::waiting
            || state_ == VoiceState::paused;
    }
    void publish() noexcept;

    int sampleRate_;
    int maxBlock_;
    Stretcher stretcher_;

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
    bool underrun_ = false;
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
