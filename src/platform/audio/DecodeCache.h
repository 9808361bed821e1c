#pragma once

#include "platform/audio/AudioDecoder.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace velvora {

class DecodePool;

// A bounded window of one file's decoded audio, kept in fixed chunks so that memory does not grow
// with the track's length. The render thread reads without locks or waiting (a chunk that is not
// there yet reads as silence) and says where it reads; decoding threads fill the chunks ahead of
// that position, following a loop region when one is set, so that a loop that fits stays resident.
// The chunk at the read position comes first, then the next two, then (once) the chunk where the
// header says the file ends, to learn whether it does, then the audio just behind, then the rest
// of the window. A jump that the main thread announces takes the place of the read position
// before the reader gets there, and nothing behind it is decoded until the reader comes. Each
// chunk has its slot in a ring of them; a few spare slots besides take the first chunks of a jump
// whose ring slots the reader still reads from.
class DecodeCache final {
public:
    static constexpr int64_t kChunkFrames = 8192;
    static constexpr int kDefaultSlots = 96; // about 16 s at 48 kHz, 6 MB

    // Whether the cache registers with its pool itself, or its maker registers it with the rest
    // of a set (DecodePool::add): the four stems of a track are made one after the other on the
    // main thread, and a stem that the pool's raised-priority threads decode while the next ones
    // are still being made holds up their making on a busy machine, and with it the start.
    enum class Registration : uint8_t { now, withItsSet };

    // Registers with the pool when one is given (with Registration::withItsSet the maker does);
    // without one, only ensureResident() fills. `endListener` is called once, on whichever thread
    // decodes it, when a read first meets the decoded end; it must only hand the news on, and stay
    // safe to call for as long as the cache lives (the cache may outlive its maker in the graph's
    // hands): VoiceEngine::endFoundListener() is made for it.
    DecodeCache(std::unique_ptr<AudioDecoder> decoder, DecodePool* pool, int slots = kDefaultSlots,
        std::function<void()> endListener = {}, Registration registration = Registration::now);
    ~DecodeCache();
    DecodeCache(const DecodeCache&) = delete;
    DecodeCache& operator=(const DecodeCache&) = delete;

    // The length the header claims (see AudioDecoder::lengthFrames); the stream is decoded to its
    // real end all the same, whether that comes earlier or later.
    [[nodiscard]] int64_t lengthFrames() const noexcept { return lengthFrames_; }
    [[nodiscard]] int sampleRate() const noexcept { return sampleRate_; }
    // The decoded end once the decoder has met it (at the nominal end when that holds), else the
    // largest frame index.
    [[nodiscard]] int64_t knownEnd() const noexcept
    {
        const int64_t decoded = decodedEnd_.load(std::memory_order_acquire);
        return decoded == std::numeric_limits<int64_t>::max() ? decoded : nominal(decoded);
    }
    [[nodiscard]] bool endKnown() const noexcept
    {
        return knownEnd() != std::numeric_limits<int64_t>::max();
    }
    // Whether decoding has gone past the header's claim without meeting the end: the file is
    // longer than its header says, and how much longer is not known yet.
    [[nodiscard]] bool beyondClaim() const noexcept
    {
        return !endKnown() && furthest_.load(std::memory_order_relaxed) > lengthFrames_;
    }
    // The best length known now: the decoded end once met, until then the header's claim (both
    // at the nominal end when that holds).
    [[nodiscard]] int64_t playableFrames() const noexcept
    {
        return endKnown() ? knownEnd() : nominal(lengthFrames_);
    }
    // Any thread. The length of what the file stands for (a stem's song), in frames, where its
    // decode may run on past it by up to `padding` frames of its encoder's: a length that does
    // ends there instead, so that the padding is not played as the file's sound. A length shorter,
    // or longer by more, stays as it is: no audio is ever cut. A negative length sets none.
    void setNominalEnd(int64_t frames, int64_t padding) noexcept;
    // Render thread. Writes `frames` frames from `frame` into two channel buffers; frames that
    // are not decoded yet come out silent and are counted in the result.
    int64_t read(int64_t frame, int64_t frames, float* left, float* right) noexcept;
    // Any thread: whether read() would find every frame of the range (frames outside the file
    // count as found).
    [[nodiscard]] bool isResident(int64_t frame, int64_t frames) const noexcept;
    // Any thread: where reading goes on, and the region that the reader wraps around.
    void setReadHint(int64_t frame) noexcept;
    void setLoopHint(int64_t start, int64_t count) noexcept;
    // Any thread: how many source frames the reader goes through per frame it plays (its tempo),
    // so that the decoding threads can tell how soon its decoded audio runs out.
    void setRateHint(double rate) noexcept { rate_.store(rate, std::memory_order_relaxed); }
    [[nodiscard]] double rateHint() const noexcept { return rate_.load(std::memory_order_relaxed); }
    // Main thread (never the render thread), when a schedule from `frame` is on its way to the
    // render thread: the decoding threads turn there at once. Until the reader's hints arrive
    // there (or kJumpPatience has passed) they do not lead the decoding away: the voice that the
    // schedule replaces goes on reading the old place, and saying so, until the render thread
    // takes the schedule, and decoding threads that followed it would sleep through the jump. The
    // chunks the reader reads meanwhile stay.
    void expectJump(int64_t frame);
    // Main thread, after expectJump(): the region the schedule on its way wraps around (its
    // reader's loop hint, see setLoopHint). Until then the jump is planned without a loop: the
    // voice that takes the schedule forgets the loop it had, and the loop it reads from then on
    // comes to the voice only with the schedule, on the render thread.
    void expectLoop(int64_t start, int64_t count) noexcept;
    static constexpr std::chrono::milliseconds kJumpPatience{1000};
    [[nodiscard]] int64_t missedFrames() const noexcept
    {
        return missed_.load(std::memory_order_relaxed);
    }

    // What the decoding threads go by: whether a chunk is due, and how many frames from the read
    // position on are decoded without a gap (kAllAhead when the rest up to the end or around the
    // loop is); from an expected jump while there is one. Only for the pool, under its lock.
    static constexpr int64_t kAllAhead = std::numeric_limits<int64_t>::max();
    struct Need {
        bool due = false;
        int64_t framesAhead = 0;
    };
    [[nodiscard]] Need need() noexcept;
    // Decoding threads: decodes the most urgent chunk that the reader will want. False when none
    // is due (or another thread decodes for this cache right now).
    bool fillNext();
    // Decodes on the calling thread whatever of [frame, frame + frames) is not resident.
    void ensureResident(int64_t frame, int64_t frames);

private:
    struct Slot {
        std::atomic<int64_t> chunk{-1};
        std::atomic<int> pins{0};
        std::atomic<int64_t> frames{0};
        float* data = nullptr; // interleaved stereo, in audio_
    };

    struct Plan {
        int64_t chunk = -1; // the chunk to decode next, -1 when none is due
        bool spare = false; // it goes into its spare slot, its ring slot being the reader's
        bool probe = false; // the header's claim is to be checked next
        int64_t framesAhead = 0;
    };

    struct Planner;

    // A chunk's slot in the ring, and its spare slot past the ring.
    [[nodiscard]] std::size_t ringSlot(int64_t chunk) const noexcept
    {
        return static_cast<std::size_t>(chunk) % ringSlots_;
    }
    [[nodiscard]] std::size_t spareSlot(int64_t chunk) const noexcept;
    [[nodiscard]] bool chunkResident(int64_t chunk) const noexcept;
    // `length` at the nominal end when that holds.
    [[nodiscard]] int64_t nominal(int64_t length) const noexcept
    {
        const int64_t end = nominalEnd_.load(std::memory_order_acquire);
        const int64_t over = length - end;
        return end >= 0 && over >= 0 && over <= nominalPadding_.load(std::memory_order_relaxed)
            ? end
            : length;
    }
    // The frame of the jump still expected, or -1.
    [[nodiscard]] int64_t expectedJump() const noexcept;
    // How far behind the read position decoded audio stays: what an output's queue written anew
    // renders again.
    [[nodiscard]] int64_t keptBehindFrames() const noexcept;
    // `owners` is scratch with one entry per slot.
    Plan plan(std::vector<int64_t>& owners) const noexcept;
    void decodeInto(Slot& slot, int64_t chunk); // decoderMutex_ held
    // Decodes the chunk where the header says the file ends, once: a file that goes on past its
    // claim shows it long before the reader gets there, and one whose claim is right has its end
    // known from then on. decoderMutex_ held.
    void probeClaim();
    // What a decode of `got` frames from `first` tells about the end. decoderMutex_ held.
    void noteDecoded(int64_t first, int64_t got);

    std::unique_ptr<AudioDecoder> decoder_;
    DecodePool* pool_ = nullptr;
    int64_t lengthFrames_ = 0;
    int sampleRate_ = 0;
    // Every slot's audio in one block: a few megabytes taken at once rather than a hundred pieces
    // that each grow the heap, which holds up the thread that loads a track on a busy machine.
    std::unique_ptr<float[]> audio_;
    std::size_t ringSlots_ = 0;
    std::vector<Slot> slots_; // the ring, then the spare slots
    std::vector<int64_t> fillOwners_; // fillNext scratch, decoderMutex_ held
    std::vector<int64_t> needOwners_; // need() scratch, the pool's lock held
    std::mutex decoderMutex_;
    std::atomic<int64_t> decodedEnd_{std::numeric_limits<int64_t>::max()};
    std::atomic<int64_t> nominalPadding_{0};
    std::atomic<int64_t> nominalEnd_{-1}; // written after nominalPadding_
    std::atomic<int64_t> readHint_{0};
    std::atomic<int64_t> readerAt_{-1}; // the reader's own last hint, -1 before it has read
    std::atomic<int64_t> jump_{-1};
    std::atomic<int64_t> jumpSince_{0}; // steady clock, nanoseconds
    std::atomic<int64_t> jumpLoopStart_{0};
    std::atomic<int64_t> jumpLoopCount_{0};
    std::atomic<int64_t> loopStart_{0};
    std::atomic<int64_t> loopCount_{0};
    std::atomic<int64_t> missed_{0};
    std::atomic<double> rate_{1.0};
    std::atomic<int64_t> furthest_{0}; // the end of the furthest audio decoded so far
    bool endReported_ = false; // decoderMutex_ held
    std::atomic<bool> probed_{false};
    std::unique_ptr<float[]> probeBuffer_;
    const std::function<void()> endListener_;
};

} // namespace velvora
