// The heard position and the render loop: where the sound that is heard now stands (noted by the
// render thread, read from any thread under a sequence lock), and the loop that renders the voices
// block by block, mixes them and records each block for later rewinds. The loop runs on the render
// thread (renderOffline() on the caller's); plain and allocation-free.

#include "platform/audio/AudioGraph.h"
#include "platform/audio/SteadyClock.h"

#include <algorithm>
#include <bit>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace velvora {

namespace {
// Denormals in the stretcher's and the filters' tails cost hundreds of cycles each.
void flushDenormalsToZero() noexcept
{
#if defined(__SSE__)
    _mm_setcsr(_mm_getcsr() | 0x8040); // FTZ and DAZ
#endif
}
} // namespace

void AudioGraph::noteHeard(int64_t deviceFrame, double atSeconds) noexcept
{
    const uint32_t sequence = heardSequence_.load(std::memory_order_relaxed);
    heardSequence_.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    heardFrame_.store(deviceFrame, std::memory_order_relaxed);
    heardAt_.store(atSeconds, std::memory_order_relaxed);
    heardSequence_.store(sequence + 2, std::memory_order_release);
}

int64_t AudioGraph::heardDeviceFrame() const noexcept
{
    const int64_t rendered = deviceFrame();
    for (int attempt = 0; attempt < 4; ++attempt) {
        const uint32_t before = heardSequence_.load(std::memory_order_acquire);
        const int64_t frame = heardFrame_.load(std::memory_order_relaxed);
        const double at = heardAt_.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((before & 1u) || heardSequence_.load(std::memory_order_relaxed) != before)
            continue;
        if (frame < 0)
            return rendered;
        const double moved = std::max(0.0, steadySeconds() - at) * config_.sampleRate;
        return std::min(rendered, frame + static_cast<int64_t>(moved));
    }
    return rendered;
}

VoiceSnapshot AudioGraph::snapshot(VoiceId voice) const noexcept
{
    return voices_[static_cast<std::size_t>(voice)]->snapshot();
}

VoiceSnapshot AudioGraph::heardSnapshot(VoiceId voice) const noexcept
{
    if (heardFrame_.load(std::memory_order_acquire) < 0)
        return snapshot(voice);
    VoiceSnapshot result;
    if (history_.snapshotAt(static_cast<int>(voice), heardDeviceFrame(), result))
        return result;
    return snapshot(voice);
}

RenderHistory::VoiceRecord AudioGraph::keptRecord(std::size_t v, int64_t end) const noexcept
{
    // Blocks rendered again end where the kept ones ended; a block split inside one (at a start
    // frame) takes the position between its ends, as the history reads it.
    for (std::size_t i = 0; i < keptCount_; ++i) {
        const KeptBlock& block = keptBlocks_[i];
        if (block.end < end)
            continue;
        RenderHistory::VoiceRecord record = block.voices[v];
        if (block.end == end || i == 0)
            return record;
        const KeptBlock& before = keptBlocks_[i - 1];
        const RenderHistory::VoiceRecord& earlier = before.voices[v];
        if (earlier.state == VoiceState::playing && record.state == VoiceState::playing
            && earlier.generation == record.generation) {
            const double share = static_cast<double>(end - before.end)
                / static_cast<double>(block.end - before.end);
            record.heard = earlier.heard + (record.heard - earlier.heard) * share;
        } else {
            record = earlier;
        }
        return record;
    }
    return history_.voicesAt(end)[v];
}

int AudioGraph::framesToKeptEnd(int limit) const noexcept
{
    int64_t frames = limit;
    bool kept = false;
    for (const int64_t until : keptUntil_) {
        if (until > deviceFrame_) {
            frames = std::min(frames, until - deviceFrame_);
            kept = true;
        }
    }
    if (kept) {
        for (std::size_t i = 0; i < keptCount_; ++i) {
            if (keptBlocks_[i].end > deviceFrame_) {
                frames = std::min(frames, keptBlocks_[i].end - deviceFrame_);
                break;
            }
        }
    }
    return static_cast<int>(frames);
}

void AudioGraph::recordBlock(int frames) noexcept
{
    std::array<RenderHistory::VoiceRecord, kVoiceCount> records;
    const int64_t end = deviceFrame_ + frames;
    for (std::size_t v = 0; v < records.size(); ++v) {
        if (keptUntil_[v] >= end) {
            records[v] = keptRecord(v, end);
        } else {
            const GraphVoice& each = *voices_[v];
            records[v] = {each.generation(), each.heardPosition(), each.state(), each.busy()};
        }
        if (records[v].busy)
            lastBusyEnd_[v] = end;
    }
    history_.record(end, records, frames);
}

void AudioGraph::renderVoice(std::size_t v, int count) noexcept
{
    if (endUnsent_[v])
        reportEnd(static_cast<int>(v), endUnsentGeneration_[v]);
    float* left = voiceAudio_[v].get();
    float* right = left + RenderHistory::kAudioFrames;
    // The block's place in the voice's ring, in at most two pieces: a masked index per sample
    // keeps the compiler from vectorising the copies.
    const auto start = static_cast<int>(deviceFrame_ & (RenderHistory::kAudioFrames - 1));
    const int first = std::min<int>(count, static_cast<int>(RenderHistory::kAudioFrames) - start);
    // Each piece is the block's frames [from, to), at ring index base + i.
    const auto eachPiece = [start, first, count](auto&& piece) {
        piece(0, first, start);
        if (first < count)
            piece(first, count, start - static_cast<int>(RenderHistory::kAudioFrames));
    };
    if (keptUntil_[v] > deviceFrame_) {
        // What it had rendered here before the rewind.
        eachPiece([&](int from, int to, int base) {
            for (int i = from; i < to; ++i) {
                mixLeft_[i] += left[base + i];
                mixRight_[i] += right[base + i];
            }
        });
        return;
    }
    GraphVoice& voice = *voices_[v];
    const bool fading = oldFadeLeft_[v] > 0;
    // Four of the five voices are idle most of the time: they add nothing, so there is nothing to
    // clear for them.
    if (fading || !voice.quiet()) {
        std::fill(voiceLeft_.get(), voiceLeft_.get() + count, 0.0f);
        std::fill(voiceRight_.get(), voiceRight_.get() + count, 0.0f);
    }
    if (fading) {
        // What it had rendered here before it went back, read before this block overwrites it.
        const int frames = std::min(count, oldFadeLeft_[v]);
        for (int i = 0; i < frames; ++i) {
            const auto at
                = static_cast<std::size_t>((deviceFrame_ + i) & (RenderHistory::kAudioFrames - 1));
            const float weight = static_cast<float>(oldFadeLeft_[v] - i)
                / static_cast<float>(GraphVoice::kDeclickFrames + 1);
            voiceLeft_[i] = left[at] * weight;
            voiceRight_[i] = right[at] * weight;
        }
        oldFadeLeft_[v] -= frames;
    }
    if (voice.render(deviceFrame_, voiceLeft_.get(), voiceRight_.get(), count))
        reportEnd(static_cast<int>(v), voice.generation());
    const int64_t end = deviceFrame_ + count;
    if (!fading && !voice.busy()) {
        // A voice that neither sounded nor played out a tail added nothing. Its ring holds
        // silence once a whole ring's length has passed since it last held sound.
        if (deviceFrame_ < soundInRingUntil_[v] + RenderHistory::kAudioFrames) {
            eachPiece([&](int from, int to, int base) {
                std::fill(left + base + from, left + base + to, 0.0f);
                std::fill(right + base + from, right + base + to, 0.0f);
            });
        }
        return;
    }
    soundInRingUntil_[v] = std::max(soundInRingUntil_[v], end);
    for (int i = 0; i < count; ++i) {
        mixLeft_[i] += voiceLeft_[i];
        mixRight_[i] += voiceRight_[i];
    }
    eachPiece([&](int from, int to, int base) {
        std::copy(voiceLeft_.get() + from, voiceLeft_.get() + to, left + base + from);
        std::copy(voiceRight_.get() + from, voiceRight_.get() + to, right + base + from);
    });
}

void AudioGraph::renderBlocks(float* out, int frames, bool offline)
{
    flushDenormalsToZero();
    if (deviceFrame_ >= rewindTakesCommandsUntil_)
        takeCommands();
    for (int64_t& until : rewindWaitsUntil_) {
        if (until >= 0 && deviceFrame_ >= until)
            until = -1; // the output has stopped asking: the commands go as in render()
    }
    while (frames > 0) {
        int count = std::min(frames, config_.maxBlock);
        applyHeld(deviceFrame_);
        // A schedule that waits for its start frame starts on it, not at the next block; a voice
        // that plays what it had rendered renders again from the frame its state belongs to.
        count = framesToKeptEnd(framesToHeldStart(deviceFrame_, count));
        if (offline) {
            for (std::size_t v = 0; v < voices_.size(); ++v) {
                if (keptUntil_[v] <= deviceFrame_)
                    voices_[v]->prefetch(count);
            }
        }
        std::fill(mixLeft_.get(), mixLeft_.get() + count, 0.0f);
        std::fill(mixRight_.get(), mixRight_.get() + count, 0.0f);
        for (std::size_t v = 0; v < voices_.size(); ++v)
            renderVoice(v, count);
        // The samples' bits without their signs, or-ed together, are nonzero exactly when a
        // sample is: no branch per sample, so the loop vectorises.
        uint32_t bits = 0;
        for (int i = 0; i < count; ++i) {
            const float left = std::clamp(mixLeft_[i], -1.0f, 1.0f);
            const float right = std::clamp(mixRight_[i], -1.0f, 1.0f);
            out[2 * i] = left;
            out[2 * i + 1] = right;
            bits |= (std::bit_cast<uint32_t>(left) | std::bit_cast<uint32_t>(right)) & 0x7fffffffu;
        }
        soundedLastBlock_.store(bits != 0, std::memory_order_relaxed);
        recordBlock(count);
        out += 2 * count;
        frames -= count;
        deviceFrame_ += count;
        // After a rewind the graph renders again what it had rendered: the frame it reports
        // stays where it was until it passes it.
        if (deviceFrame_ > deviceFramePublished_.load(std::memory_order_relaxed))
            deviceFramePublished_.store(deviceFrame_, std::memory_order_release);
    }
}

void AudioGraph::reportEnd(int voice, int64_t generation) noexcept
{
    const auto slot = static_cast<std::size_t>(voice);
    endUnsent_[slot] = !events_.push(EndEvent{static_cast<VoiceId>(voice), generation});
    endUnsentGeneration_[slot] = generation;
    events_.publish();
}

void AudioGraph::render(float* out, int frames) noexcept
{
    renderBlocks(out, frames, false);
}

void AudioGraph::renderOffline(float* out, int frames)
{
    renderBlocks(out, frames, true);
}

} // namespace velvora
