#include "platform/audio/DecodeCache.h"

#include "platform/audio/DecodePool.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace velvora {

namespace {
// Audio just behind the read position stays too: the stretcher is primed from it when it takes
// over from the bypass, and an output that writes its queue anew renders again from up to a
// queue's length back (0.3 s at up to 1.5 times the speed, and the stretcher's pad before it).
// Where the output keeps a longer queue (DecodePool::renderedAhead()), that much more at the
// fastest rate.
constexpr int64_t kKeepBehindFrames = 2 * DecodeCache::kChunkFrames;
// The chunk at the read position and the next two: what a reader needs first after a jump. An
// output that writes its queue anew reads a quarter of a second at once from there.
constexpr int64_t kUrgentChunks = 3;
// While a jump is expected, the chunk the reader reads now and the next four it comes to (round its
// loop, where it plays one) stay: the sound the jump replaces plays on from there until the render
// thread takes the jump, at its start frame (a stem seek's lead past what is heard, a tenth of a
// second) or, where the jump's first chunks are late, up to AudioGraph::kStartPatience past it. At
// 1.5 times the speed four whole chunks last 0.45 s, with the stretcher's reading ahead of the
// position the reader tells.
constexpr int64_t kReaderChunks = 5;
// A jump whose first chunks fall on the ring slots of the reader's (a jump by a multiple of the
// ring's length, give or take four chunks: one seek in ten) decodes them into spare slots: in
// the ring they would wait until the reader had moved on, up to a third of a second, and the jump
// with them. Five, so that a jump has at least its first five chunks decoded while the reader is
// still away, four of them past the jump, what a queue written anew reads at once at 1.5 (see
// AudioOutput.h); consecutive chunks never share one.
constexpr int64_t kSpareSlots = 5;

int64_t steadyNanoseconds() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

DecodeCache::DecodeCache(std::unique_ptr<AudioDecoder> decoder, DecodePool* pool, int slots,
    std::function<void()> endListener, Registration registration)
    : decoder_(std::move(decoder))
    , pool_(pool)
    , ringSlots_(static_cast<std::size_t>(std::max(slots, 8)))
    , slots_(ringSlots_ + static_cast<std::size_t>(kSpareSlots))
    , fillOwners_(slots_.size(), -1)
    , needOwners_(slots_.size(), -1)
    , endListener_(std::move(endListener))
{
    lengthFrames_ = decoder_->lengthFrames();
    sampleRate_ = decoder_->engineRate();
    // Left unfilled: a slot is read only where it was decoded, and clearing megabytes here would
    // hold up the thread that opens a track (four stems, 24 MiB) for tens of milliseconds.
    audio_ = std::make_unique_for_overwrite<float[]>(slots_.size() * kChunkFrames * 2);
    for (std::size_t i = 0; i < slots_.size(); ++i)
        slots_[i].data = audio_.get() + i * kChunkFrames * 2;
    probeBuffer_ = std::make_unique<float[]>(kChunkFrames * 2);
    if (pool_ && registration == Registration::now)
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

void DecodeCache::setNominalEnd(int64_t frames, int64_t padding) noexcept
{
    nominalEnd_.store(-1, std::memory_order_release);
    nominalPadding_.store(std::max<int64_t>(padding, 0), std::memory_order_relaxed);
    nominalEnd_.store(std::max<int64_t>(frames, -1), std::memory_order_release);
}

void DecodeCache::setReadHint(int64_t frame) noexcept
{
    readHint_.store(frame, std::memory_order_relaxed);
    readerAt_.store(frame, std::memory_order_relaxed);
    int64_t jump = jump_.load(std::memory_order_relaxed);
    if (jump < 0)
        return;
    // The reader is where the jump was expected (the stretcher's cursor may lie just before it).
    const int64_t chunk = std::max<int64_t>(frame, 0) / kChunkFrames;
    const int64_t jumpChunk = jump / kChunkFrames;
    if (chunk >= jumpChunk - 1 && chunk < jumpChunk + kUrgentChunks)
        jump_.compare_exchange_strong(jump, -1, std::memory_order_relaxed);
}

void DecodeCache::expectJump(int64_t frame)
{
    frame = std::max<int64_t>(frame, 0);
    // Where the decoding goes once the jump is no longer expected, should no reader be there to
    // say where it reads.
    readHint_.store(frame, std::memory_order_relaxed);
    jumpLoopCount_.store(0, std::memory_order_relaxed);
    jumpSince_.store(steadyNanoseconds(), std::memory_order_relaxed);
    jump_.store(frame, std::memory_order_release);
    if (pool_)
        pool_->wake();
}

void DecodeCache::expectLoop(int64_t start, int64_t count) noexcept
{
    jumpLoopCount_.store(0, std::memory_order_relaxed);
    jumpLoopStart_.store(start, std::memory_order_relaxed);
    jumpLoopCount_.store(std::max<int64_t>(count, 0), std::memory_order_release);
    if (pool_)
        pool_->wake();
}

int64_t DecodeCache::expectedJump() const noexcept
{
    const int64_t jump = jump_.load(std::memory_order_acquire);
    if (jump < 0)
        return -1;
    const int64_t waited = steadyNanoseconds() - jumpSince_.load(std::memory_order_relaxed);
    return waited < std::chrono::nanoseconds(kJumpPatience).count() ? jump : -1;
}

std::size_t DecodeCache::spareSlot(int64_t chunk) const noexcept
{
    return ringSlots_ + static_cast<std::size_t>(chunk % kSpareSlots);
}

bool DecodeCache::chunkResident(int64_t chunk) const noexcept
{
    return slots_[ringSlot(chunk)].chunk.load(std::memory_order_acquire) == chunk
        || slots_[spareSlot(chunk)].chunk.load(std::memory_order_acquire) == chunk;
}

bool DecodeCache::isResident(int64_t frame, int64_t frames) const noexcept
{
    const int64_t end = std::min(frame + frames, knownEnd());
    for (int64_t at = std::max<int64_t>(frame, 0); at < end;) {
        const int64_t chunk = at / kChunkFrames;
        if (!chunkResident(chunk))
            return false;
        at = (chunk + 1) * kChunkFrames;
    }
    return true;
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
        // Pin, then look: a writer first withdraws the chunk and then waits for the pins, so one
        // of the two always sees the other (both sides use sequentially consistent order).
        Slot* slot = &slots_[ringSlot(chunk)];
        slot->pins.fetch_add(1);
        if (slot->chunk.load() != chunk) {
            slot->pins.fetch_sub(1);
            slot = &slots_[spareSlot(chunk)];
            slot->pins.fetch_add(1);
        }
        if (slot->chunk.load() == chunk) {
            const int64_t valid = std::clamp<int64_t>(slot->frames.load() - offset, 0, count);
            const float* source = slot->data + offset * 2;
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
        slot->pins.fetch_sub(1);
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
        got = decoder_->read(slot.data, kChunkFrames);
    std::fill(slot.data + got * 2, slot.data + kChunkFrames * 2, 0.0f);
    noteDecoded(first, got);
    slot.frames.store(got);
    slot.chunk.store(chunk, std::memory_order_release);
}

void DecodeCache::noteDecoded(int64_t first, int64_t got)
{
    if (first + got > furthest_.load(std::memory_order_relaxed))
        furthest_.store(first + got, std::memory_order_relaxed); // only this thread decodes
    if (got < kChunkFrames) {
        int64_t end = decodedEnd_.load();
        while (first + got < end && !decodedEnd_.compare_exchange_weak(end, first + got)) { }
        // A read after a seek past the end only shows that the end lies before it; the listener
        // hears of the end once a read has met it.
        if (!endReported_ && decoder_->decodedLengthFrames() >= 0) {
            endReported_ = true;
            if (endListener_)
                endListener_();
        }
    }
}

void DecodeCache::probeClaim()
{
    probed_.store(true);
    if (lengthFrames_ <= 0 || endKnown())
        return;
    const int64_t chunk = lengthFrames_ / kChunkFrames;
    if (chunkResident(chunk))
        return;
    const int64_t first = chunk * kChunkFrames;
    int64_t got = 0;
    if (decoder_->position() == first || decoder_->seek(first))
        got = decoder_->read(probeBuffer_.get(), kChunkFrames);
    noteDecoded(first, got);
}

// One look over the window from the read position: which chunks it holds and in what order,
// which slot each of them claims, the first of them not decoded yet, and how far the decoded run
// from the read position reaches.
struct DecodeCache::Planner {
    enum class Stop { none, end, window };

    Planner(const DecodeCache& cache, std::vector<int64_t>& owners, int64_t end) noexcept
        : cache(cache)
        , owners(owners)
        , slotCount(static_cast<int64_t>(cache.ringSlots_))
        , lastChunk((end - 1) / kChunkFrames)
        , reader(std::max<int64_t>(0, cache.readHint_.load(std::memory_order_relaxed)))
        , readerAt(cache.readerAt_.load(std::memory_order_relaxed))
        // A jump on its way is where the reader will be as soon as the render thread takes its
        // schedule: the window is planned from there. Until then the reader keeps the chunks it
        // reads now.
        , jump(cache.expectedJump())
        , hint(jump >= 0 ? jump : reader)
    {
        // The loop of the schedule on its way while a jump is expected: the reader's own is that
        // of the sound the jump replaces.
        const auto& countFrom = jump >= 0 ? cache.jumpLoopCount_ : cache.loopCount_;
        const auto& startFrom = jump >= 0 ? cache.jumpLoopStart_ : cache.loopStart_;
        const int64_t loopCount = countFrom.load(std::memory_order_acquire);
        const int64_t loopStart = startFrom.load(std::memory_order_relaxed);
        looping = loopCount > 0 && hint < loopStart + loopCount;
        loopFirst = looping ? std::max<int64_t>(loopStart, 0) / kChunkFrames : 0;
        loopLast = looping ? (loopStart + loopCount - 1) / kChunkFrames : 0;
        first = hint / kChunkFrames;
        behindFirst = std::max<int64_t>(0, hint - cache.keptBehindFrames()) / kChunkFrames;
        window = slotCount - 2 - (first - behindFirst);
    }

    // Every slot is free, except that while a jump is expected the chunks the reader reads now
    // and comes to next keep theirs (expectJump() moves the read hint, not where the reader is),
    // in the ring or, should an earlier jump have put them there, in a spare slot. A reader in a
    // loop of its own comes round to the loop's start: the window planned from the jump would
    // otherwise hand that chunk's slot to a chunk of the jump's, and the sound the jump replaces
    // would run dry at the wrap before the jump's audio is due.
    void claimReaderChunks() noexcept
    {
        std::fill(owners.begin(), owners.end(), -1);
        if (jump < 0 || readerAt < 0)
            return;
        const int64_t loopCount = cache.loopCount_.load(std::memory_order_acquire);
        const int64_t loopStart = cache.loopStart_.load(std::memory_order_relaxed);
        const bool inLoop
            = loopCount > 0 && readerAt >= loopStart && readerAt < loopStart + loopCount;
        const int64_t wrapFrom = (loopStart + loopCount - 1) / kChunkFrames;
        const int64_t wrapTo = std::max<int64_t>(loopStart, 0) / kChunkFrames;
        int64_t chunk = readerAt / kChunkFrames;
        for (int64_t k = 0; k < kReaderChunks && chunk <= lastChunk; ++k) {
            const bool inSpare = cache.slots_[cache.ringSlot(chunk)].chunk.load() != chunk
                && cache.slots_[cache.spareSlot(chunk)].chunk.load() == chunk;
            owners[inSpare ? cache.spareSlot(chunk) : cache.ringSlot(chunk)] = chunk;
            chunk = inLoop && chunk == wrapFrom ? wrapTo : chunk + 1;
        }
    }

    // The k-th chunk from the read position on, wrapping at the loop; -1 past the end, once the
    // loop has come round, or past the window.
    int64_t ahead(int64_t k) noexcept
    {
        if (k >= window) {
            stop = Stop::window;
            return -1;
        }
        int64_t chunk = first + k;
        if (looping && chunk > loopLast) {
            chunk = loopFirst + (chunk - loopLast - 1);
            if (first <= loopFirst || chunk >= first) {
                stop = Stop::end;
                return -1;
            }
        }
        if (chunk > lastChunk) {
            stop = Stop::end;
            return -1;
        }
        return chunk;
    }

    enum class Claim { none, ring, spare };
    // Its ring slot, unless that belongs to another wanted chunk: then the window is full, except
    // for the first chunks of a jump, which take their spare slot from the reader's chunks.
    Claim claim(int64_t chunk, bool first) noexcept
    {
        int64_t& owner = owners[cache.ringSlot(chunk)];
        if (owner == -1 || owner == chunk) {
            owner = chunk;
            return Claim::ring;
        }
        if (!first || jump < 0)
            return Claim::none;
        int64_t& spare = owners[cache.spareSlot(chunk)];
        if (spare != -1 && spare != chunk)
            return Claim::none;
        spare = chunk;
        return Claim::spare;
    }

    void want(int64_t chunk, Claim claimed) noexcept
    {
        if (result.chunk < 0 && !cache.chunkResident(chunk)) {
            result.chunk = chunk;
            result.spare = claimed == Claim::spare;
        }
    }

    // Takes in the k-th chunk ahead; false once the window or the audio ends there.
    bool visitAhead(int64_t k) noexcept
    {
        const int64_t chunk = ahead(k);
        const Claim claimed = chunk < 0 ? Claim::none : claim(chunk, k < kSpareSlots);
        if (claimed == Claim::none) {
            if (counting && stop == Stop::end)
                result.framesAhead = kAllAhead;
            return false;
        }
        want(chunk, claimed);
        if (counting && cache.chunkResident(chunk))
            result.framesAhead += k == 0 ? (first + 1) * kChunkFrames - hint : kChunkFrames;
        else
            counting = false;
        return true;
    }

    // Takes in the chunks just behind the read position, nearest first; false once the window is
    // full.
    bool visitBehind() noexcept
    {
        for (int64_t chunk = first - 1; chunk >= behindFirst; --chunk) {
            if (claim(chunk, false) == Claim::none)
                return false;
            want(chunk, Claim::ring);
        }
        return true;
    }

    const DecodeCache& cache;
    std::vector<int64_t>& owners;
    const int64_t slotCount;
    const int64_t lastChunk;
    const int64_t reader;
    const int64_t readerAt;
    const int64_t jump;
    const int64_t hint;
    bool looping = false;
    int64_t loopFirst = 0;
    int64_t loopLast = 0;
    int64_t first = 0;
    int64_t behindFirst = 0;
    int64_t window = 0;
    Stop stop = Stop::none;
    bool counting = true; // the chunks taken in so far are all decoded
    Plan result;
};

int64_t DecodeCache::keptBehindFrames() const noexcept
{
    const double queued = pool_ ? pool_->renderedAhead() : 0.0;
    return kKeepBehindFrames
        + static_cast<int64_t>(std::ceil(queued * DecodePool::kFastestRate * sampleRate_));
}

DecodeCache::Plan DecodeCache::plan(std::vector<int64_t>& owners) const noexcept
{
    // Not the header's length: a joined or variable-rate file may hold more than it claims.
    const int64_t end = knownEnd();
    if (end <= 0) {
        Plan nothing;
        nothing.framesAhead = kAllAhead;
        return nothing;
    }
    Planner planner(*this, owners, end);
    planner.claimReaderChunks();
    // The chunk at the read position and the next first: right after a jump nothing else counts.
    int64_t k = 0;
    while (k < kUrgentChunks && planner.visitAhead(k))
        ++k;
    if (k < kUrgentChunks)
        return planner.result;
    // Then whether the header's length holds.
    if (planner.result.chunk < 0 && !probed_.load()) {
        planner.result.probe = true;
        return planner.result;
    }
    // Then the audio just behind, from which the stretcher is primed when it takes over from the
    // bypass, then the rest of the window. Not before a jump is taken: the schedule that jumps
    // never reads before the frame it announced (its stretcher's priming included), and the first
    // chunks behind it could stand in the reader's slots and stop the window there.
    if (planner.jump < 0 && !planner.visitBehind())
        return planner.result;
    while (planner.visitAhead(k))
        ++k;
    return planner.result;
}

DecodeCache::Need DecodeCache::need() noexcept
{
    const Plan planned = plan(needOwners_);
    return {planned.chunk >= 0 || planned.probe, planned.framesAhead};
}

bool DecodeCache::fillNext()
{
    std::unique_lock lock(decoderMutex_, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    const Plan planned = plan(fillOwners_);
    if (planned.probe) {
        probeClaim();
        return true;
    }
    if (planned.chunk < 0)
        return false;
    decodeInto(
        slots_[planned.spare ? spareSlot(planned.chunk) : ringSlot(planned.chunk)], planned.chunk);
    return true;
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
        if (!chunkResident(chunk))
            decodeInto(slots_[ringSlot(chunk)], chunk);
    }
    if (!probed_.load())
        probeClaim();
}

} // namespace velvora
