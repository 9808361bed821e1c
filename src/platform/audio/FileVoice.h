#pragma once

#include "platform/audio/GraphVoice.h"

#include <cstdint>

namespace velvora {

class DecodeCache;

// One file voice: reader -> stretcher -> gain. When a frame it needs is not decoded yet (right
// after a jump the decoding threads are still busy) the voice falls silent and holds its
// position, so no audio is skipped and the position stays what is heard. Everything but
// snapshot() runs on the render thread (or on the thread that renders offline) and never
// allocates, locks or decodes.
class FileVoice final : public GraphVoice {
public:
    FileVoice(int sampleRate, int maxBlock, StretcherEngine engine);
    ~FileVoice() override;

    // Command: plays frameCount frames of the source from sourceStart.
    void schedule(DecodeCache* source, int64_t generation, int64_t sourceStart, int64_t frameCount,
        int64_t startDeviceFrame) noexcept;

private:
    bool readSource(int64_t position, int frames, float* left, float* right) noexcept override;
    [[nodiscard]] bool resident(int64_t frame, int64_t count) const noexcept override;
    [[nodiscard]] int64_t endPosition() const noexcept override;
    [[nodiscard]] bool hasSource() const noexcept override { return source_ != nullptr; }
    void dropSources() noexcept override { source_ = nullptr; }
    void hintRead(int64_t frame) noexcept override;
    void hintLoop(int64_t start, int64_t count) noexcept override;
    void hintRate(double rate) noexcept override;
    void ensureResident(int64_t frame, int64_t count) override;

    DecodeCache* source_ = nullptr;
};

} // namespace velvora
