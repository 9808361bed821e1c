#include "platform/audio/FileVoice.h"

#include "platform/audio/DecodeCache.h"

#include <algorithm>
#include <limits>

namespace velvora {

FileVoice::FileVoice(int sampleRate, int maxBlock, StretcherEngine engine)
    : GraphVoice(sampleRate, maxBlock, engine)
{
}

FileVoice::~FileVoice() = default;

void FileVoice::schedule(DecodeCache* source, int64_t generation, int64_t sourceStart,
    int64_t frameCount, int64_t startDeviceFrame) noexcept
{
    cut();
    source_ = source;
    begin(source_ != nullptr, generation, sourceStart, frameCount, startDeviceFrame);
}

int64_t FileVoice::endPosition() const noexcept
{
    return source_ ? std::min(scheduleEnd(), source_->knownEnd()) : 0;
}

void FileVoice::hintRead(int64_t frame) noexcept
{
    if (source_)
        source_->setReadHint(frame);
}

void FileVoice::hintLoop(int64_t start, int64_t count) noexcept
{
    if (source_)
        source_->setLoopHint(start, count);
}

void FileVoice::hintRate(double rate) noexcept
{
    if (source_)
        source_->setRateHint(rate);
}

void FileVoice::ensureResident(int64_t frame, int64_t count)
{
    if (source_)
        source_->ensureResident(frame, count);
}

bool FileVoice::resident(int64_t frame, int64_t count) const noexcept
{
    return !source_ || source_->isResident(frame, count);
}

bool FileVoice::readSource(int64_t position, int frames, float* left, float* right) noexcept
{
    if (!source_) {
        std::fill(left, left + frames, 0.0f);
        std::fill(right, right + frames, 0.0f);
        return true;
    }
    // A loop wraps in the reader, so it repeats without a gap; without one the schedule ends.
    const bool looping = loopCount() > 0;
    const int64_t end = endPosition();
    const auto read
        = [this, looping, end](int64_t frame, int count, float* l, float* r) -> int64_t {
        // The seam also reads before a loop that starts at frame 0 (that is silence), so the
        // distance to the end is only taken when there is an end.
        const int valid
            = looping ? count : static_cast<int>(std::clamp<int64_t>(end - frame, 0, count));
        std::fill(l + valid, l + count, 0.0f);
        std::fill(r + valid, r + count, 0.0f);
        return valid > 0 ? source_->read(frame, valid, l, r) : 0;
    };
    return readSpan(position, frames, left, right, read) == 0;
}

} // namespace velvora
