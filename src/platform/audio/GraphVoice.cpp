#include "platform/audio/GraphVoice.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velvora {

GraphVoice::GraphVoice(int sampleRate, int maxBlock, StretcherEngine engine)
    : sampleRate_(sampleRate)
    , maxBlock_(maxBlock)
    , stretcher_(sampleRate, engine)
    , left_(std::make_unique<float[]>(static_cast<std::size_t>(maxBlock)))
    , right_(std::make_unique<float[]>(static_cast<std::size_t>(maxBlock)))
    , oldLeft_(std::make_unique<float[]>(static_cast<std::size_t>(maxBlock)))
    , oldRight_(std::make_unique<float[]>(static_cast<std::size_t>(maxBlock)))
{
}

GraphVoice::~GraphVoice() = default;

void GraphVoice::begin(bool hasSource, int64_t generation, int64_t sourceStart, int64_t frameCount,
    int64_t startDeviceFrame) noexcept
{
    generation_ = generation;
    const int64_t far = std::numeric_limits<int64_t>::max() / 4;
    scheduleEnd_
        = frameCount >= far - sourceStart ? far : sourceStart + std::max<int64_t>(frameCount, 0);
    loopCount_ = 0;
    heard_ = static_cast<double>(sourceStart);
    bypassCursor_ = sourceStart;
    stretchCursor_ = sourceStart;
    crossfadeLeft_ = 0;
    bypass_ = rate_ == 1.0;
    restartPending_ = !bypass_;
    startDeviceFrame_ = startDeviceFrame;
    state_ = hasSource ? VoiceState::waiting : VoiceState::idle;
    if (hasSource) {
        hintLoop(0, 0);
        hintRead(std::max<int64_t>(0, sourceStart - stretcher_.startPad()));
    }
    publish();
}

void GraphVoice::setLoop(int64_t start, int64_t count) noexcept
{
    loopStart_ = start;
    loopCount_ = std::max<int64_t>(count, 0);
    if (hasSource())
        hintLoop(loopStart_, loopCount_);
}

void GraphVoice::pause() noexcept
{
    if (state_ == VoiceState::playing || state_ == VoiceState::waiting)
        state_ = VoiceState::paused;
    publish();
}

void GraphVoice::resume(int64_t startDeviceFrame) noexcept
{
    if (state_ != VoiceState::paused)
        return;
    startDeviceFrame_ = startDeviceFrame;
    state_ = VoiceState::waiting;
    publish();
}

void GraphVoice::stop() noexcept
{
    state_ = VoiceState::idle;
    crossfadeLeft_ = 0;
    dropSources();
    publish();
}

void GraphVoice::setRate(float rate) noexcept
{
    const double clamped
        = std::clamp(static_cast<double>(rate), Stretcher::kMinRate, Stretcher::kMaxRate);
    if (clamped == rate_)
        return;
    const bool wasBypass = bypass_;
    rate_ = clamped;
    bypass_ = rate_ == 1.0;
    if (!active() || restartPending_ || state_ == VoiceState::waiting) {
        // Nothing has been heard from the current path yet: switch without a crossfade.
        crossfadeLeft_ = 0;
        bypassCursor_ = std::llround(heard_);
        restartPending_ = !bypass_;
        return;
    }
    if (wasBypass && !bypass_) {
        crossfadeFromBypass_ = true;
        crossfadeCursor_ = bypassCursor_;
        crossfadeLeft_ = kCrossfadeFrames;
        restartPending_ = true;
    } else if (!wasBypass && bypass_) {
        stretcher_.setRate(1.0);
        crossfadeFromBypass_ = false;
        crossfadeLeft_ = kCrossfadeFrames;
        bypassCursor_ = std::llround(heard_);
    } else {
        stretcher_.setRate(rate_);
    }
}

void GraphVoice::setGain(float gain) noexcept
{
    gainTarget_ = gain;
    gainStep_ = (gainTarget_ - gain_) / static_cast<float>(kGainGlideFrames);
}

int64_t GraphVoice::fileFrame(int64_t position) const noexcept
{
    if (loopCount_ > 0 && position >= loopStart_)
        return loopStart_ + (position - loopStart_) % loopCount_;
    return position;
}

void GraphVoice::readInput(float* left, float* right, int frames) noexcept
{
    if (!readSource(stretchCursor_, frames, left, right))
        underrun_ = true;
    stretchCursor_ += frames;
}

bool GraphVoice::render(int64_t deviceFrame, float* mixLeft, float* mixRight, int frames) noexcept
{
    if (state_ != VoiceState::playing && state_ != VoiceState::waiting) {
        gain_ = gainTarget_;
        publish();
        return false;
    }
    int offset = 0;
    if (state_ == VoiceState::waiting) {
        if (startDeviceFrame_ >= deviceFrame + frames) {
            publish();
            return false;
        }
        offset = static_cast<int>(std::clamp<int64_t>(startDeviceFrame_ - deviceFrame, 0, frames));
        state_ = VoiceState::playing;
    }
    const int count = frames - offset;
    underrun_ = false;
    if (restartPending_) {
        restartPending_ = false;
        stretchCursor_ = std::llround(heard_) - stretcher_.startPad();
        stretcher_.restart(rate_, *this);
    }

    float* left = left_.get();
    float* right = right_.get();
    if (bypass_) {
        if (!readSource(bypassCursor_, count, left, right))
            underrun_ = true;
        bypassCursor_ += count;
    } else {
        stretcher_.produce(left, right, count, *this);
    }
    if (crossfadeLeft_ > 0 && !underrun_) {
        const int fading = std::min(count, crossfadeLeft_);
        if (crossfadeFromBypass_) {
            if (!readSource(crossfadeCursor_, fading, oldLeft_.get(), oldRight_.get()))
                underrun_ = true;
            crossfadeCursor_ += fading;
        } else {
            stretcher_.produce(oldLeft_.get(), oldRight_.get(), fading, *this);
        }
        for (int i = 0; i < fading; ++i) {
            const float old = static_cast<float>(crossfadeLeft_ - i) / kCrossfadeFrames;
            left[i] = left[i] * (1.0f - old) + oldLeft_[i] * old;
            right[i] = right[i] * (1.0f - old) + oldRight_[i] * old;
        }
        crossfadeLeft_ -= fading;
    }
    if (underrun_) {
        // Something was not decoded in time: the block stays silent and the position holds, so
        // the next block starts again where this one should have.
        crossfadeLeft_ = 0;
        bypassCursor_ = std::llround(heard_);
        restartPending_ = !bypass_;
        hintRead(fileFrame(std::max<int64_t>(0, std::llround(heard_) - stretcher_.startPad())));
        publish();
        return false;
    }

    const double step = bypass_ ? 1.0 : rate_;
    heard_ += count * step;
    int audible = count;
    bool ended = false;
    if (loopCount_ == 0) {
        const auto end = static_cast<double>(endPosition());
        if (heard_ >= end) {
            const int over = static_cast<int>(std::ceil((heard_ - end) / step));
            audible = std::clamp(count - over, 0, count);
            heard_ = end;
            state_ = VoiceState::ended;
            ended = true;
        }
    }

    for (int i = 0; i < audible; ++i) {
        if (gainStep_ != 0.0f) {
            gain_ += gainStep_;
            if ((gainStep_ > 0.0f && gain_ >= gainTarget_)
                || (gainStep_ < 0.0f && gain_ <= gainTarget_)) {
                gain_ = gainTarget_;
                gainStep_ = 0.0f;
            }
        }
        mixLeft[offset + i] += left[i] * gain_;
        mixRight[offset + i] += right[i] * gain_;
    }
    if (hasSource())
        hintRead(fileFrame(
            bypass_ ? bypassCursor_ : std::min<int64_t>(stretchCursor_, std::llround(heard_))));
    publish();
    return ended;
}

void GraphVoice::prefetch(int frames)
{
    if (!hasSource() || (state_ != VoiceState::playing && state_ != VoiceState::waiting))
        return;
    // Only the cursors in use count: a stale one would drag the whole file back in.
    const int64_t heard = static_cast<int64_t>(std::llround(heard_));
    const int64_t pad = stretcher_.startPad();
    int64_t low = heard - pad - 16;
    int64_t high = heard;
    auto cover = [&](int64_t cursor) {
        low = std::min(low, cursor);
        high = std::max(high, cursor);
    };
    if (bypass_ || (crossfadeLeft_ > 0 && !crossfadeFromBypass_))
        cover(bypassCursor_);
    if (!bypass_ || crossfadeLeft_ > 0)
        cover(restartPending_ ? heard - pad : stretchCursor_);
    if (crossfadeLeft_ > 0 && crossfadeFromBypass_)
        cover(crossfadeCursor_);
    high += pad + static_cast<int64_t>(std::ceil(frames * rate_)) * 2 + 2 * Stretcher::kMaxProcess;
    low = std::max<int64_t>(low, 0);
    // Walk the unwrapped span in pieces that are contiguous in the file.
    for (int64_t position = low; position < high;) {
        int64_t count = high - position;
        if (loopCount_ > 0 && position >= loopStart_) {
            const int64_t frame = fileFrame(position);
            count = std::min(count, loopStart_ + loopCount_ - frame);
            ensureResident(frame, count);
        } else {
            if (loopCount_ > 0)
                count = std::min(count, loopStart_ - position);
            ensureResident(position, count);
        }
        position += count;
    }
}

void GraphVoice::publish() noexcept
{
    // A sequence lock: odd while writing, so a reader retries instead of mixing two updates.
    const uint32_t sequence = sequence_.load(std::memory_order_relaxed);
    sequence_.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    publishedGeneration_.store(generation_, std::memory_order_relaxed);
    publishedHeard_.store(heard_, std::memory_order_relaxed);
    publishedState_.store(static_cast<int>(state_), std::memory_order_relaxed);
    sequence_.store(sequence + 2, std::memory_order_release);
}

VoiceSnapshot GraphVoice::snapshot() const noexcept
{
    for (;;) {
        const uint32_t before = sequence_.load(std::memory_order_acquire);
        VoiceSnapshot result;
        result.generation = publishedGeneration_.load(std::memory_order_relaxed);
        result.heardFrame = publishedHeard_.load(std::memory_order_relaxed);
        result.state = static_cast<VoiceState>(publishedState_.load(std::memory_order_relaxed));
        std::atomic_thread_fence(std::memory_order_acquire);
        if (!(before & 1u) && sequence_.load(std::memory_order_relaxed) == before)
            return result;
    }
}

} // namespace velvora
