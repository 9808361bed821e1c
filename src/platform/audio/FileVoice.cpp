#include "platform/audio/FileVoice.h"

#include "platform/audio/DecodeCache.h"

#include <algorithm>

namespace velvora {

FileVoice::FileVoice(int sampleRate, int maxBlock, StretcherEngine engine)
    : GraphVoice(sampleRate, maxBlock, engine)
{
}

FileVoice::~FileVoice() = default;

void FileVoice::schedule(DecodeCache* source, int64_t generation, int64_t sourceStart,
    int64_t frameCount, int64_t startDeviceFrame) noexcept
{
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

void FileVoice::ensureResident(int64_t frame, int64_t count)
{
    if (source_)
        source_->ensureResident(frame, count);
}

bool FileVoice::readSource(int64_t position, int frames, float* left, float* right) noexcept
{
    int64_t missing = 0;
    while (frames > 0) {
        int count = frames;
        if (!source_) {
            std::fill(left, left + count, 0.0f);
            std::fill(right, right + count, 0.0f);
        } else if (loopCount() > 0 && position >= loopStart()) {
            // The loop wraps here, in the reader, so it repeats without a gap.
            const int64_t frame = fileFrame(position);
            count = static_cast<int>(std::min<int64_t>(frames, loopStart() + loopCount() - frame));
            missing += source_->read(frame, count, left, right);
        } else {
            const int64_t limit = loopCount() > 0 ? loopStart() : endPosition();
            if (position >= limit) {
                std::fill(left, left + count, 0.0f);
                std::fill(right, right + count, 0.0f);
            } else {
                count = static_cast<int>(std::min<int64_t>(frames, limit - position));
                missing += source_->read(position, count, left, right);
            }
        }
        position += count;
        left += count;
        right += count;
        frames -= count;
    }
    return missing == 0;
}

} // namespace velvora
