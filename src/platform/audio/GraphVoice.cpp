/*
 * Plays one voice on the render thread and mixes it into the output. It reads source frames either
 * straight through (the bypass, at rate 1.0) or through the stretcher, then applies a gain glide
 * and a declick fade. begin() schedules the voice. Each render() then waits for startDeviceFrame_,
 * fades out ahead of audio that is not ready, and calls pull() to produce frames and advance
 * heard_. Cuts (a loop jump, stop, a rate change) keep a faded tail or a crossfade of the old
 * reading while the new one fades in. The published state is read by snapshot() from other threads
 * through a sequence lock.
 */
#include "platform/audio/GraphVoice.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velvora {

namespace {
std::unique_ptr<float[]> buffer(int frames)
{
    // make_unique<float[]> value-initialises the array, so every buffer starts as silence.
    return std::make_unique<float[]>(static_cast<std::size_t>(frames));
}
} // namespace

// left_, right_ and the old-path buffers hold at least kDeclickFrames. takeTail() pulls fade_
// frames (up to kDeclickFrames) into them, even when maxBlock is smaller.
GraphVoice::GraphVoice(int sampleRate, int maxBlock, StretcherEngine engine)
    : sampleRate_(sampleRate)
    , maxBlock_(maxBlock)
    , stretcher_(sampleRate, engine)
    , left_(buffer(std::max(maxBlock, kDeclickFrames)))
    , right_(buffer(std::max(maxBlock, kDeclickFrames)))
    , oldLeft_(buffer(std::max(maxBlock, kDeclickFrames)))
    , oldRight_(buffer(std::max(maxBlock, kDeclickFrames)))
    , tailLeft_(buffer(kDeclickFrames))
    , tailRight_(buffer(kDeclickFrames))
    , seamLeft_(buffer(kSeamFrames))
    , seamRight_(buffer(kSeamFrames))
{
}

GraphVoice::~GraphVoice() = default;

void GraphVoice::begin(bool hasSource, int64_t generation, int64_t sourceStart, int64_t frameCount,
    int64_t startDeviceFrame) noexcept
{
    generation_ = generation;
    // far keeps sourceStart + frameCount from overflowing. Any count that would reach it is capped
    // at far, and a negative count ends the schedule at sourceStart itself.
    const int64_t far = std::numeric_limits<int64_t>::max() / 4;
    scheduleEnd_
        = frameCount >= far - sourceStart ? far : sourceStart + std::max<int64_t>(frameCount, 0);
    loopCount_ = 0;
    heard_ = static_cast<double>(sourceStart);
    bypassCursor_ = sourceStart;
    stretchCursor_ = sourceStart;
    crossfadeLeft_ = 0;
    // Only a rate of exactly 1.0 bypasses the stretcher. Any other rate must prime the stretcher
    // in pull() before anything is heard.
    bypass_ = rate_ == 1.0;
    restartPending_ = !bypass_;
    startDeviceFrame_ = startDeviceFrame;
    sounding_ = false;
    pausing_ = false;
    drying_ = false;
    dried_ = false;
    resumeAfterPause_ = false;
    // The file's own beginning is not a cut: its first transient stays as it is.
    fade_ = sourceStart <= 0 ? kDeclickFrames : 0;
    fadeDirection_ = 1;
    // A voice with a source waits until render() reaches startDeviceFrame_.
    state_ = hasSource ? VoiceState::waiting : VoiceState::idle;
    if (hasSource) {
        // loopCount_ was just reset to 0, so the source is told there is no loop before it gets
        // the read and rate hints.
        hintLoop(0, 0);
        hintReader();
        hintRate(rate_);
    }
    publish();
}

void GraphVoice::setLoop(int64_t start, int64_t count) noexcept
{
    count = std::max<int64_t>(count, 0);
    // When the new loop would read the heard position from another frame of the file (a loop
    // ended while it wraps, a loop set behind the position), the reader jumps, and the jump is
    // faded like a seek: the old reading fades out into the tail, the new one fades in. A loop
    // ended in place goes on from the frame heard; a loop that lies behind is entered at its start.
    const int64_t position = std::llround(heard_);
    // The check compares where the heard position maps in the file under the old loop and under
    // the new one. For example, a loop at 100 of 100 frames maps position 350 to 150, while no
    // loop maps it to 350, so the reader jumps.
    const bool jumps = active() && hasSource()
        && wrapped(position, loopStart_, loopCount_) != wrapped(position, start, count);
    // The tail is taken while the old loop still drives the reading it fades out.
    if (jumps)
        takeTail();
    // The heard frame is mapped under the old loop, because it is computed before loopStart_ and
    // loopCount_ change.
    const int64_t heardFrame = fileFrame(std::llround(heard_));
    loopStart_ = start;
    loopCount_ = count;
    // active() is asked again because the tail's pull() can mark the voice ended. With a new loop
    // of 1000 frames at 0 and a heard frame of 1500, the reader restarts at 0.
    if (jumps && active())
        restartAt(count > 0 && heardFrame >= start + count ? start : heardFrame);
    if (hasSource()) {
        const Region region = loopReadRegion(loopStart_, loopCount_);
        hintLoop(region.start, region.count);
    }
}

void GraphVoice::pause() noexcept
{
    owesSound_ = false; // the silence is the pause's
    if (state_ == VoiceState::playing && sounding_ && fade_ > 0) {
        pausing_ = true; // the voice holds once the fade-out is done
        pausedAt_ = heard_;
        resumeAfterPause_ = false;
        fadeDirection_ = -1;
    } else if (state_ == VoiceState::playing || state_ == VoiceState::waiting) {
        state_ = VoiceState::paused;
        sounding_ = false;
    }
    publish();
}

void GraphVoice::resume(int64_t startDeviceFrame) noexcept
{
    // During a fade-out pause, resume() only records the new start. finishPause() then turns the
    // voice to waiting instead of paused.
    if (pausing_) {
        resumeAfterPause_ = true;
        startDeviceFrame_ = startDeviceFrame;
        return;
    }
    if (state_ != VoiceState::paused)
        return;
    startDeviceFrame_ = startDeviceFrame;
    state_ = VoiceState::waiting;
    publish();
}

void GraphVoice::finishPause() noexcept
{
    // It holds where the fade-out began, as a pause heard from a rewind does: the resume goes on
    // from the frame heard when the pause came and skips none of what the fade-out faded away.
    restartAt(std::llround(pausedAt_));
    // heard_ is set again after restartAt(), which rounds to a whole frame, so the pause keeps the
    // fractional position.
    heard_ = pausedAt_;
    pausing_ = false;
    sounding_ = false;
    fade_ = 0;
    fadeDirection_ = 1;
    state_ = resumeAfterPause_ ? VoiceState::waiting : VoiceState::paused;
    resumeAfterPause_ = false;
}

void GraphVoice::stop() noexcept
{
    // The tail must come first: takeTail() needs the playing state and pulls from the sources that
    // dropSources() then releases.
    takeTail();
    owesSound_ = false;
    state_ = VoiceState::idle;
    pausing_ = false;
    crossfadeLeft_ = 0;
    dropSources();
    publish();
}

void GraphVoice::silence() noexcept
{
    // owesSound_ marks a cut of audible sound. If the next block then finds its audio not ready,
    // render() counts exactly one underrun for it.
    owesSound_ = owesSound_ || (state_ == VoiceState::playing && sounding_);
    // Any tail still pending is dropped, so a rewind leaves nothing of the old reading audible.
    tailLength_ = 0;
    tailPosition_ = 0;
    if (pausing_)
        finishPause();
    drying_ = false;
    sounding_ = false;
    fade_ = 0;
    fadeDirection_ = 1;
}

bool GraphVoice::canReplayFrom(double position, int64_t frames) const noexcept
{
    if (!hasSource())
        return true;
    const double step = bypass_ ? 1.0 : rate_;
    // The source input needed is frames × step rounded up, plus a declick. For example, 512 frames
    // at rate 1.5 need 768 + kDeclickFrames.
    return sourceReady(std::llround(position),
        static_cast<int64_t>(std::ceil(static_cast<double>(frames) * step)) + kDeclickFrames);
}

void GraphVoice::rewindTo(double position, VoiceState stateThen, bool remix) noexcept
{
    silence();
    if (remix)
        forgetMixed();
    // silence() has already run, so on these returns the voice stays silent where it was.
    if (!active() || !hasSource()
        || (stateThen != VoiceState::playing && stateThen != VoiceState::waiting))
        return;
    // restartAt() rounds the position; heard_ then takes back the exact fractional value.
    restartAt(std::llround(position));
    heard_ = position;
    state_ = stateThen;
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
    hintRate(rate_);
    if (!active() || restartPending_ || state_ == VoiceState::waiting || !sounding_) {
        // Nothing has been heard from the current path yet: switch without a crossfade.
        crossfadeLeft_ = 0;
        bypassCursor_ = std::llround(heard_);
        restartPending_ = !bypass_;
        return;
    }
    // From bypass to stretching: the bypass reading carries on at crossfadeCursor_ as the fading
    // old path, while pull() primes the stretcher for the new one.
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
        // A change between two stretched rates only retunes the stretcher, with no crossfade.
        stretcher_.setRate(rate_);
    }
}

void GraphVoice::setGain(float gain) noexcept
{
    gainTarget_ = gain;
    // shape() adds gainStep_ once per frame, so the gain reaches its target after kGainGlideFrames
    // frames, starting from wherever it stood.
    gainStep_ = (gainTarget_ - gain_) / static_cast<float>(kGainGlideFrames);
}

int64_t GraphVoice::wrapped(int64_t position, int64_t loopStart, int64_t loopCount) noexcept
{
    // Positions before the loop start pass through unchanged. With a loop at 100 of 50 frames,
    // position 175 maps to 125.
    if (loopCount > 0 && position >= loopStart)
        return loopStart + (position - loopStart) % loopCount;
    return position;
}

int64_t GraphVoice::fileFrame(int64_t position) const noexcept
{
    return wrapped(position, loopStart_, loopCount_);
}

void GraphVoice::restartAt(int64_t frame) noexcept
{
    heard_ = static_cast<double>(frame);
    bypassCursor_ = frame;
    stretchCursor_ = frame;
    crossfadeLeft_ = 0;
    restartPending_ = !bypass_;
    // From silence, as after any cut.
    drying_ = false;
    dried_ = false;
    sounding_ = false;
    fade_ = 0;
    fadeDirection_ = 1;
    hintReader();
    publish();
}

void GraphVoice::readInput(float* left, float* right, int frames) noexcept
{
    // Before the file's first frame there is silence.
    const int silent = static_cast<int>(std::clamp<int64_t>(-stretchCursor_, 0, frames));
    // For example, a stretchCursor_ of -300 with 512 frames gives 300 frames of silence, then 212
    // frames read from frame 0.
    std::fill(left, left + silent, 0.0f);
    std::fill(right, right + silent, 0.0f);
    if (silent < frames
        && !readSource(stretchCursor_ + silent, frames - silent, left + silent, right + silent))
        underrun_ = true;
    stretchCursor_ += frames;
}

bool GraphVoice::sourceReady(int64_t position, int64_t frames) const noexcept
{
    // Without a loop, the check stops at endPosition(). A position at or past the end checks
    // nothing and counts as ready.
    if (loopCount_ == 0)
        frames = std::min(frames, endPosition() - position);
    bool ready = true;
    forEachFileSpan(position, frames, [&](int64_t frame, int64_t count, bool inSeam) {
        // A span inside the seam also needs the frames one loop length earlier to be resident.
        ready = ready && resident(frame, count) && (!inSeam || resident(frame - loopCount_, count));
    });
    return ready;
}

bool GraphVoice::aheadReady(int frames) const noexcept
{
    if (!hasSource())
        return true;
    const auto input = [this](int count) {
        // Stretched input is the output frames × rate, rounded up, plus Stretcher::kMaxProcess.
        // For example, 512 frames at rate 1.5 need 768 + kMaxProcess.
        return static_cast<int64_t>(std::ceil(static_cast<double>(count) * rate_))
            + Stretcher::kMaxProcess;
    };
    const int64_t stretchFrom = std::max<int64_t>(stretchCursor_, 0);
    if (restartPending_) {
        // What pull() waits for before it primes the stretcher.
        if (!startReady(std::max(input(frames), kStartReadyFrames)))
            return false;
    } else if (bypass_ ? !sourceReady(bypassCursor_, frames)
                       : !sourceReady(stretchFrom, input(frames))) {
        return false;
    }
    // During a crossfade, the fading old path must also be ready for the frames it still covers.
    if (crossfadeLeft_ == 0)
        return true;
    const int fading = std::min(frames, crossfadeLeft_);
    return crossfadeFromBypass_ ? sourceReady(crossfadeCursor_, fading)
                                : sourceReady(stretchFrom, input(fading));
}

void GraphVoice::countUnderrun() noexcept
{
    // A plain load and store is enough only while a single thread counts. Other threads read the
    // relaxed value.
    underruns_.store(underruns_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

int GraphVoice::pull(float* left, float* right, int count, bool& ended) noexcept
{
    underrun_ = false;
    if (restartPending_) {
        if (startReady(kStartReadyFrames)) {
            restartPending_ = false;
            // Priming starts startPad() frames before the heard frame, so the stretcher's lead-in
            // ends where listening goes on.
            stretchCursor_ = std::llround(heard_) - stretcher_.startPad();
            stretcher_.restart(rate_, *this);
        } else {
            underrun_ = true;
        }
    }

    if (!underrun_) {
        if (bypass_) {
            if (!readSource(bypassCursor_, count, left, right))
                underrun_ = true;
            bypassCursor_ += count;
        } else {
            stretcher_.produce(left, right, count, *this);
        }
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
        // The old path's weight falls linearly from 1 at the crossfade's first frame towards 0,
        // and the new path's weight rises by the same amount.
        for (int i = 0; i < fading; ++i) {
            const float old = static_cast<float>(crossfadeLeft_ - i) / kCrossfadeFrames;
            left[i] = left[i] * (1.0f - old) + oldLeft_[i] * old;
            right[i] = right[i] * (1.0f - old) + oldRight_[i] * old;
        }
        crossfadeLeft_ -= fading;
    }
    if (underrun_) {
        // Something was not decoded in time: the block stays silent and the position holds, so
        // the next block starts again where this one should have. The stretcher is primed again
        // once the audio is there.
        crossfadeLeft_ = 0;
        bypassCursor_ = std::llround(heard_);
        restartPending_ = !bypass_;
        hintRead(fileFrame(std::llround(heard_)));
        return -1;
    }

    const double step = bypass_ ? 1.0 : rate_;
    // heard_ advances by the source frames that were consumed: one per output frame in bypass,
    // rate_ per frame when stretched.
    heard_ += count * step;
    int audible = count;
    if (loopCount_ == 0) {
        const auto end = static_cast<double>(endPosition());
        if (heard_ >= end) {
            // Only the frames before the end are audible. For example, with step 1.5, 512 frames
            // and heard_ going from 1000 to 1768 against an end at 1300, over = ceil(468 / 1.5) =
            // 312, so 200 frames are audible.
            const int over = static_cast<int>(std::ceil((heard_ - end) / step));
            audible = std::clamp(count - over, 0, count);
            heard_ = end;
            state_ = VoiceState::ended;
            ended = true;
        }
    }
    return audible;
}

void GraphVoice::shape(
    const float* left, const float* right, float* mixLeft, float* mixRight, int frames) noexcept
{
    // Fast path: no gain glide is running and the declick fade is fully open.
    if (gainStep_ == 0.0f && fadeDirection_ > 0 && fade_ == kDeclickFrames) {
        const float gain = gain_;
        for (int i = 0; i < frames; ++i) {
            mixLeft[i] += left[i] * gain;
            mixRight[i] += right[i] * gain;
        }
        return;
    }
    for (int i = 0; i < frames; ++i) {
        if (gainStep_ != 0.0f) {
            gain_ += gainStep_;
            if ((gainStep_ > 0.0f && gain_ >= gainTarget_)
                || (gainStep_ < 0.0f && gain_ <= gainTarget_)) {
                gain_ = gainTarget_;
                gainStep_ = 0.0f;
            }
        }
        float gain = gain_;
        // The fade moves one frame towards kDeclickFrames or 0 and scales the gain by fade_ /
        // kDeclickFrames. At 0 with the fade heading down, the voice is muted.
        if (fadeDirection_ > 0 ? fade_ < kDeclickFrames : fade_ > 0) {
            fade_ += fadeDirection_;
            gain *= static_cast<float>(fade_) / kDeclickFrames;
        } else if (fade_ == 0) {
            gain = 0.0f;
        }
        mixLeft[i] += left[i] * gain;
        mixRight[i] += right[i] * gain;
    }
}

void GraphVoice::takeTail() noexcept
{
    if (state_ != VoiceState::playing || !sounding_ || fade_ == 0)
        return;
    owesSound_ = true;
    // What an earlier tail has left to play stays in.
    const int left = tailLength_ - tailPosition_;
    std::copy(tailLeft_.get() + tailPosition_, tailLeft_.get() + tailLength_, tailLeft_.get());
    std::copy(tailRight_.get() + tailPosition_, tailRight_.get() + tailLength_, tailRight_.get());
    std::fill(tailLeft_.get() + left, tailLeft_.get() + kDeclickFrames, 0.0f);
    std::fill(tailRight_.get() + left, tailRight_.get() + kDeclickFrames, 0.0f);
    tailPosition_ = 0;
    tailLength_ = left;
    bool ended = false;
    // The new tail is pulled for exactly fade_ frames, so its fade-out starts at the current level
    // and reaches 0 at its last frame. This pull also advances heard_ and the cursors.
    const int length = fade_;
    const int audible = pull(left_.get(), right_.get(), length, ended);
    if (audible > 0) {
        fadeDirection_ = -1;
        shape(left_.get(), right_.get(), tailLeft_.get(), tailRight_.get(), audible);
        tailLength_ = std::max(tailLength_, audible);
    }
    sounding_ = false;
    drying_ = false;
    fade_ = 0;
    fadeDirection_ = 1;
}

void GraphVoice::playTail(float* mixLeft, float* mixRight, int frames) noexcept
{
    // A tail may span several blocks; tailPosition_ carries it across them.
    const int count = std::min(frames, tailLength_ - tailPosition_);
    for (int i = 0; i < count; ++i) {
        mixLeft[i] += tailLeft_[tailPosition_ + i];
        mixRight[i] += tailRight_[tailPosition_ + i];
    }
    tailPosition_ += count;
}

bool GraphVoice::render(int64_t deviceFrame, float* mixLeft, float* mixRight, int frames) noexcept
{
    busy_ = tailPosition_ < tailLength_;
    playTail(mixLeft, mixRight, frames);
    if (state_ != VoiceState::playing && state_ != VoiceState::waiting) {
        // Nothing plays here, so the gain jumps to its target instead of gliding.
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
        // Frames before the start stay silent. For example, with deviceFrame 1000, 256 frames and
        // a start at 1100, the offset is 100 and 156 frames are rendered.
        offset = static_cast<int>(std::clamp<int64_t>(startDeviceFrame_ - deviceFrame, 0, frames));
        state_ = VoiceState::playing;
        sounding_ = false;
    }
    busy_ = true;
    if (!pausing_ && !drying_) {
        // A declick ahead: a voice whose audio runs out after this block fades out now, while
        // there is audio to fade, and one that ran dry waits for a start's worth, so that it does
        // not fade in and out again with every chunk that comes in.
        const int wanted = frames - offset + kDeclickFrames;
        if (!aheadReady(dried_ ? std::max<int>(wanted, kStartReadyFrames) : wanted)) {
            if (!sounding_ || fade_ == 0) {
                // Silent already: it waits for its audio, as a start does.
                if (owesSound_) {
                    owesSound_ = false;
                    dried_ = true;
                    countUnderrun();
                }
                hintReader();
                publish();
                return false;
            }
            // Drying starts a fade-out over the remaining fade_ frames, so the sound does not stop
            // with a click.
            drying_ = true;
            fadeDirection_ = -1;
            countUnderrun();
        }
    }
    // A pause or a voice running dry plays on only for the rest of its fade-out.
    const int count = pausing_ || drying_ ? std::min(frames - offset, fade_) : frames - offset;
    bool ended = false;
    const int audible = pull(left_.get(), right_.get(), count, ended);
    if (audible < 0) {
        // Held: after a cut, what comes next starts from silence.
        if (sounding_) {
            if (!drying_)
                countUnderrun();
            dried_ = true;
            sounding_ = false;
            fade_ = 0;
            fadeDirection_ = 1;
        }
        drying_ = false;
        if (pausing_)
            finishPause();
        publish();
        return false;
    }
    shape(left_.get(), right_.get(), mixLeft + offset, mixRight + offset, audible);
    sounding_ = audible > 0;
    if (sounding_) {
        dried_ = false;
        owesSound_ = false;
    }
    // A pause whose fade-out reached the end of the audio ends there instead: the voice stays
    // ended and is not set to paused.
    if (pausing_ && (fade_ == 0 || ended)) {
        if (ended)
            pausing_ = false;
        else
            finishPause();
    }
    if (drying_ && (fade_ == 0 || ended)) {
        drying_ = false;
        if (!ended) {
            dried_ = true;
            sounding_ = false;
            fade_ = 0;
            fadeDirection_ = 1;
        }
    }
    hintReader();
    publish();
    return ended;
}

int64_t GraphVoice::primeStart(int64_t position) const noexcept
{
    // The check and the hint never start before frame 0, while pull() itself may put
    // stretchCursor_ below 0.
    return std::max<int64_t>(position - stretcher_.startPad(), 0);
}

bool GraphVoice::startReady(int64_t ahead) const noexcept
{
    const int64_t from = std::llround(heard_);
    const int64_t primeFrom = primeStart(from);
    // The span checked runs from the prime start through `ahead` frames past the heard frame.
    return sourceReady(primeFrom, from - primeFrom + ahead);
}

void GraphVoice::hintReader() noexcept
{
    if (!hasSource())
        return;
    const int64_t heard = std::llround(heard_);
    // The hint names the frame that will be read next: the bypass cursor, the prime start while a
    // restart is pending, or else the lower of the stretch cursor and the heard frame.
    if (bypass_)
        hintRead(fileFrame(bypassCursor_));
    else
        hintRead(fileFrame(restartPending_ ? primeStart(heard) : std::min(stretchCursor_, heard)));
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
    // The bypass cursor counts while it is the live path or while it fades out as the old path of
    // a crossfade.
    if (bypass_ || (crossfadeLeft_ > 0 && !crossfadeFromBypass_))
        cover(bypassCursor_);
    if (!bypass_ || crossfadeLeft_ > 0)
        cover(restartPending_ ? heard - pad : stretchCursor_);
    if (crossfadeLeft_ > 0 && crossfadeFromBypass_)
        cover(crossfadeCursor_);
    // The range ends past the furthest cursor in use, by startPad(), twice the block's input at
    // the current rate, twice kMaxProcess and one declick.
    high += pad + static_cast<int64_t>(std::ceil(frames * rate_)) * 2 + 2 * Stretcher::kMaxProcess
        + kDeclickFrames;
    low = std::max<int64_t>(low, 0);
    forEachFileSpan(low, high - low, [this](int64_t frame, int64_t count, bool inSeam) {
        ensureResident(frame, count);
        if (inSeam)
            ensureResident(frame - loopCount_, count);
    });
}

void GraphVoice::publish() noexcept
{
    // A sequence lock: odd while writing, so a reader retries instead of mixing two updates.
    const uint32_t sequence = sequence_.load(std::memory_order_relaxed);
    sequence_.store(sequence + 1, std::memory_order_relaxed);
    // The release fence keeps the odd sequence store from being seen after the data stores that
    // follow it.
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
        // The acquire fence keeps the data loads from moving past the second sequence load. An odd
        // value or a changed sequence means a write overlapped, so the read is tried again.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (!(before & 1u) && sequence_.load(std::memory_order_relaxed) == before)
            return result;
    }
}

} // namespace velvora
