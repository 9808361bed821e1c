#include "platform/audio/DecodeCache.h"

#include "platform/audio/DecodePool.h"

#include <algorithm>
#include <thread>

namespace velvora {

namespace {
// Audio just behind the read position stays too: the stretcher is primed from it when it takes
// over from the bypass.
constexpr int64_t kKeepBehindFrames = 8192;
} // namespace

DecodeCache::DecodeCache(std::unique_ptr<AudioDecoder> decoder, DecodePool* pool, int slots)
    : decoder_(std::move(decoder))
    , pool_(pool)
    , slots_(static_cast<std::size_t>(std::max(slots, 8)))
    , claimed_(slots_.size(), 0)
{
    lengthFrames_ = decoder_->lengthFrames();
    sampleRate_ = decoder_->engineRate();
    for (auto& slot : slots_)
        slot.data = std::make_unique<float[]>(kChunkFrames * 2);
    if (pool_)
        pool_->add(this);
}

DecodeCache::~DecodeCache()
{
    if (pool_)
        pool_->remove(this);
}

void DecodeCache::setLoopHint(int64_t start, int64_t count) noexcept
{
    loopCount_.store(0, std::memory_order_relaxed);
    loopStart_.store(start, std::memory_order_relaxed);
    loopCount_.store(std::max<int64_t>(count, 0), std::memory_order_relaxed);
}

void DecodeCache::hurry()
{
    if (pool_)
        pool_->wake();
}

bool DecodeCache::isResident(int64_t chunk) const noexcept
{
    return slots_[static_cast<std::size_t>(chunk) % slots_.size()].chunk.load(
               std::memory_order_acquire)
        == chunk;
}

int64_t DecodeCache::read(int64_t frame, int64_t frames, float* left, float* right) noexcept
{
    int64_t missing = 0;
    const int64_t end = knownEnd();
    while (frames > 0) {
        if (frame < 0 || frame >= end) {
            const int64_t count = frame < 0 ? std::min(frames, -frame) : frames;
            std::fill(left, left + count, 0.0f);
            std::fill(right, right + count, 0.0f);
            left += count;
            right += count;
            frame += count;
            frames -= count;
            continue;
        }
        const int64_t chunk = frame / kChunkFrames;
        const int64_t offset = frame % kChunkFrames;
        const int64_t count = std::min(frames, kChunkFrames - offset);
        Slot& slot = slots_[static_cast<std::size_t>(chunk) % slots_.size()];
        // Pin, then look: a writer first withdraws the chunk and then waits for the pins, so one
        // of the two always sees the other (both sides use sequentially consistent order).
        slot.pins.fetch_add(1);
        if (slot.chunk.load() == chunk) {
            const int64_t valid = std::clamp<int64_t>(slot.frames.load() - offset, 0, count);
            const float* source = slot.data.get() + offset * 2;
            for (int64_t i = 0; i < valid; ++i) {
                left[i] = source[2 * i];
                right[i] = source[2 * i + 1];
            }
            std::fill(left + valid, left + count, 0.0f);
            std::fill(right + valid, right + count, 0.0f);
        } else {
            std::fill(left, left + count, 0.0f);
            std::fill(right, right + count, 0.0f);
            missing += count;
        }
        slot.pins.fetch_sub(1);
        left += count;
        right += count;
        frame += count;
        frames -= count;
    }
    if (missing > 0)
        missed_.fetch_add(missing, std::memory_order_relaxed);
    return missing;
}

void DecodeCache::decodeInto(Slot& slot, int64_t chunk)
{
    slot.chunk.store(-1);
    while (slot.pins.load() != 0)
        std::this_thread::yield();
    const int64_t first = chunk * kChunkFrames;
    int64_t got = 0;
    if (decoder_->position() == first || decoder_->seek(first))
        got = decoder_->read(slot.data.get(), kChunkFrames);
    std::fill(slot.data.get() + got * 2, slot.data.get() + kChunkFrames * 2, 0.0f);
    if (got < kChunkFrames) {
        int64_t end = knownEnd_.load();
        while (first + got < end && !knownEnd_.compare_exchange_weak(end, first + got)) { }
    }
    slot.frames.store(got);
    slot.chunk.store(chunk, std::memory_order_release);
}

bool DecodeCache::fillNext()
{
    std::unique_lock lock(decoderMutex_, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    const int64_t slotCount = static_cast<int64_t>(slots_.size());
    const int64_t end = std::min(knownEnd(),
        lengthFrames_ > 0 ? lengthFrames_ + kChunkFrames : std::numeric_limits<int64_t>::max());
    const int64_t lastChunk = (end - 1) / kChunkFrames;
    const int64_t hint = readHint_.load(std::memory_order_relaxed);
    const int64_t loopCount = loopCount_.load(std::memory_order_relaxed);
    const int64_t loopStart = loopStart_.load(std::memory_order_relaxed);
    const bool looping = loopCount > 0 && hint < loopStart + loopCount;
    const int64_t loopFirst = looping ? loopStart / kChunkFrames : 0;
    const int64_t loopLast = looping ? (loopStart + loopCount - 1) / kChunkFrames : 0;

    std::fill(claimed_.begin(), claimed_.end(), 0);
    int64_t chunk = std::max<int64_t>(0, hint - kKeepBehindFrames) / kChunkFrames;
    for (int64_t step = 0; step < slotCount - 2; ++step) {
        if (chunk > lastChunk)
            return false;
        const auto index = static_cast<std::size_t>(chunk % slotCount);
        if (claimed_[index])
            return false; // the window is full of chunks that are all still wanted
        claimed_[index] = 1;
        if (!isResident(chunk)) {
            decodeInto(slots_[index], chunk);
            return true;
        }
        chunk = looping && chunk == loopLast ? loopFirst : chunk + 1;
    }
    return false;
}

void DecodeCache::ensureResident(int64_t frame, int64_t frames)
{
    if (frames <= 0)
        return;
    std::lock_guard lock(decoderMutex_);
    const int64_t first = std::max<int64_t>(0, frame) / kChunkFrames;
    const int64_t last = std::max<int64_t>(0, frame + frames - 1) / kChunkFrames;
    for (int64_t chunk = first; chunk <= last; ++chunk) {
        if (chunk * kChunkFrames >= knownEnd())
            break;
        if (!isResident(chunk))
            decodeInto(slots_[static_cast<std::size_t>(chunk) % slots_.size()], chunk);
    }
}

} // namespace velvora
