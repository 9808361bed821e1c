/*
 * Keeps a ring of kBlocks entries, one per rendered block, addressed by an ever-growing count
 * whose ring slot is the count modulo kBlocks. record() fills the next entry and truncate() drops
 * the newest ones back to a boundary. boundaryAtOrAfter() and voicesAt() search the valid range
 * [first_, count_) on the render thread, which alone touches first_, rendered_ and each entry's
 * plain copy. Other threads see only the atomic fields, through read(), which retries an entry's
 * sequence lock, and snapshotAt(), which interpolates between two entries.
 */
#include "platform/audio/RenderHistory.h"

#include <algorithm>

namespace velvora {

namespace {
// A reader looks back at most this far, so that the writer, a whole ring ahead, cannot lap it.
constexpr int64_t kReadReach = RenderHistory::kBlocks / 2;
} // namespace

RenderHistory::RenderHistory()
    : entries_(std::make_unique<Entry[]>(kBlocks))
{
}

void RenderHistory::record(
    int64_t endFrame, const std::array<VoiceRecord, kVoices>& voices, int frames) noexcept
{
    // Relaxed is enough here, since only the render thread writes count_.
    const int64_t index = count_.load(std::memory_order_relaxed);
    Entry& target = entry(index);
    const uint32_t sequence = target.sequence.load(std::memory_order_relaxed);
    // An odd sequence marks the entry as being written, for example 4 becoming 5. The release
    // fence after it makes sure a reader that sees any new field also sees this odd value or a
    // later one.
    target.sequence.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    target.endFrame.store(endFrame, std::memory_order_relaxed);
    for (int v = 0; v < kVoices; ++v) {
        const auto slot = static_cast<std::size_t>(v);
        target.generation[slot].store(voices[slot].generation, std::memory_order_relaxed);
        target.heard[slot].store(voices[slot].heard, std::memory_order_relaxed);
        target.state[slot].store(static_cast<int>(voices[slot].state), std::memory_order_relaxed);
    }
    // Back to even (6 in the example), released, so a reader whose acquire load sees it also sees
    // every field stored above.
    target.sequence.store(sequence + 2, std::memory_order_release);
    // These plain fields are outside the lock, because only the render thread reads them.
    target.startFrame = endFrame - frames;
    target.voices = voices;
    count_.store(index + 1, std::memory_order_release);
    // Once index 2048 is recorded, first_ becomes 1: that entry has reused slot 0, so entry 0 is
    // gone.
    first_ = std::max(first_, index + 1 - kBlocks);
    rendered_ = endFrame;
}

void RenderHistory::truncate(int64_t frame) noexcept
{
    int64_t count = count_.load(std::memory_order_relaxed);
    // Stops at first_, so it never walks into slots the ring has already reused; count can fall as
    // far as first_.
    while (count > first_ && entry(count - 1).endFrame.load(std::memory_order_relaxed) > frame)
        --count;
    count_.store(count, std::memory_order_release);
    rendered_ = std::min(rendered_, frame);
}

int64_t RenderHistory::boundaryAtOrAfter(int64_t frame) const noexcept
{
    const int64_t count = count_.load(std::memory_order_relaxed);
    int64_t found = -1;
    // Walks from the newest entry back; block ends only grow, so the last end kept is the smallest
    // one at or after `frame`. For example, ends 960, 976 and 992 with frame 970 give 976.
    for (int64_t index = count - 1; index >= first_; --index) {
        const Entry& each = entry(index);
        const int64_t end = each.endFrame.load(std::memory_order_relaxed);
        // Going back past the sound the graph still keeps would lose the old sound's fade-out.
        if (end < frame || rendered_ - end >= kAudioFrames - GraphVoice::kDeclickFrames)
            break;
        found = end;
    }
    return found;
}

const std::array<RenderHistory::VoiceRecord, RenderHistory::kVoices>& RenderHistory::voicesAt(
    int64_t frame) const noexcept
{
    const int64_t count = count_.load(std::memory_order_relaxed);
    // Stops before first_, so the oldest entry is the fallback even when it ends after `frame`.
    for (int64_t index = count - 1; index > first_; --index) {
        if (entry(index).endFrame.load(std::memory_order_relaxed) <= frame)
            return entry(index).voices;
    }
    return entry(first_).voices;
}

bool RenderHistory::read(int64_t index, int voice, Read& result) const noexcept
{
    const Entry& each = entry(index);
    const auto slot = static_cast<std::size_t>(voice);
    // An odd sequence, or one that changed during the read, means a write overlapped the read.
    // After four such tries the read gives up.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const uint32_t before = each.sequence.load(std::memory_order_acquire);
        result.endFrame = each.endFrame.load(std::memory_order_relaxed);
        result.generation = each.generation[slot].load(std::memory_order_relaxed);
        result.heard = each.heard[slot].load(std::memory_order_relaxed);
        result.state = static_cast<VoiceState>(each.state[slot].load(std::memory_order_relaxed));
        std::atomic_thread_fence(std::memory_order_acquire);
        if (!(before & 1u) && each.sequence.load(std::memory_order_relaxed) == before)
            return true;
    }
    return false;
}

bool RenderHistory::snapshotAt(int voice, int64_t frame, VoiceSnapshot& result) const noexcept
{
    const int64_t count = count_.load(std::memory_order_acquire);
    Read later;
    bool haveLater = false;
    // Looks back at most kReadReach, that is 1024 entries, and never below index 0.
    for (int64_t index = count - 1; index >= 0 && index >= count - kReadReach; --index) {
        Read each;
        if (!read(index, voice, each))
            return false;
        if (each.endFrame > frame) {
            later = each;
            haveLater = true;
            continue;
        }
        result.generation = each.generation;
        result.state = each.state;
        result.heardFrame = each.heard;
        // Within a block the position moves evenly, as long as one schedule plays on.
        if (haveLater && each.state == VoiceState::playing && later.state == VoiceState::playing
            && later.generation == each.generation && later.heard >= each.heard
            && later.endFrame > each.endFrame) {
            // For example, an end at frame 1000 heard at 500, a later end at 1016 heard at 516 and
            // frame 1008 give a share of 0.5 and a position of 508.
            const double share = static_cast<double>(frame - each.endFrame)
                / static_cast<double>(later.endFrame - each.endFrame);
            result.heardFrame = each.heard + (later.heard - each.heard) * share;
        }
        return true;
    }
    // Every entry in reach ends after `frame`.
    return false;
}

} // namespace velvora
