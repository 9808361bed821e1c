#pragma once

#include "platform/audio/GraphVoice.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace velvora {

// What the graph rendered lately, block by block: each voice's schedule, state and position at the
// end of every block. A sound server plays a block some time after it was rendered (its queue); the
// history lets any thread read the position that is heard rather than the one just rendered, and
// lets the render thread go back to a block boundary that is still queued but not yet played and
// render again from there. The sound itself the graph keeps per voice, for the last kAudioFrames.
//
// record(), truncate() and the render-thread queries run on the render thread only and never
// allocate; snapshotAt() runs on any thread (each entry is a sequence lock).
class RenderHistory final {
public:
    static constexpr int kVoices = 5;
    static constexpr int kBlocks = 2048; // at least 2048 blocks of 16 frames or more
    // How far back the graph keeps each voice's sound, and so how far back it can go: 1.37 s at
    // 48 kHz.
    static constexpr int64_t kAudioFrames = int64_t{1} << 16;

    struct VoiceRecord {
        int64_t generation = 0;
        double heard = 0.0;
        VoiceState state = VoiceState::idle;
        bool busy = false; // sounded, moved or played out a tail in the block
    };

    RenderHistory();

    // Render thread: the block that ends at device frame `endFrame`, `frames` long, with the
    // voices as they are after it.
    void record(
        int64_t endFrame, const std::array<VoiceRecord, kVoices>& voices, int frames) noexcept;
    // Render thread: forgets every block that ends after `frame` (a block boundary).
    void truncate(int64_t frame) noexcept;
    // Render thread: the earliest block boundary at or after `frame` that the history can go back
    // to (one it knows the voices at, no further back than kAudioFrames), or -1.
    [[nodiscard]] int64_t boundaryAtOrAfter(int64_t frame) const noexcept;
    // Render thread: the voices at the block boundary `frame` (one boundaryAtOrAfter() gave).
    [[nodiscard]] const std::array<VoiceRecord, kVoices>& voicesAt(int64_t frame) const noexcept;
    // Any thread: what the voice was at device frame `frame`, between the recorded block ends
    // around it (linearly, while one schedule plays on); false when the history holds nothing
    // for that frame.
    [[nodiscard]] bool snapshotAt(int voice, int64_t frame, VoiceSnapshot& result) const noexcept;

private:
    struct Entry {
        std::atomic<uint32_t> sequence{0};
        std::atomic<int64_t> endFrame{0};
        std::array<std::atomic<int64_t>, kVoices> generation{};
        std::array<std::atomic<double>, kVoices> heard{};
        std::array<std::atomic<int>, kVoices> state{};
        // The render thread's own copy, for going back.
        int64_t startFrame = 0;
        std::array<VoiceRecord, kVoices> voices{};
    };
    struct Read {
        int64_t endFrame = 0;
        int64_t generation = 0;
        double heard = 0.0;
        VoiceState state = VoiceState::idle;
    };

    [[nodiscard]] Entry& entry(int64_t index) noexcept
    {
        return entries_[static_cast<std::size_t>(index % kBlocks)];
    }
    [[nodiscard]] const Entry& entry(int64_t index) const noexcept
    {
        return entries_[static_cast<std::size_t>(index % kBlocks)];
    }
    [[nodiscard]] bool read(int64_t index, int voice, Read& result) const noexcept;

    std::unique_ptr<Entry[]> entries_;
    // Entries [first, count) are valid; count only grows except through truncate().
    std::atomic<int64_t> count_{0};
    int64_t first_ = 0; // render thread
    int64_t rendered_ = 0; // device frame up to which the blocks are recorded
};

} // namespace velvora
