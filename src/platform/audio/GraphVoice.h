#pragma once

#include "platform/audio/Stretcher.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

namespace velvora {

enum class VoiceState : int { idle, waiting, playing, paused, ended };

// What the main thread may read about a voice: the schedule it belongs to and the source position
// now being heard (source frames, unwrapped through loops).
struct VoiceSnapshot {
    int64_t generation = 0;
    double heardFrame = 0.0;
    VoiceState state = VoiceState::idle;
};

// What every voice of the graph does with its source: start on a device frame, pause, loop a
// region in the reader, change the rate through one stretcher (bypassed at exactly 1.0, with a
// short cross-fade between the two paths), glide the gain and publish the heard position. What
// the source is (one file, or a mix of four stems) is left to the subclass.
//
// Nothing starts or stops with a jump of the waveform: a start from silence (a schedule into the
// file, a resume, audio arriving after a hold) fades in over kDeclickFrames, a pause fades out
// before the voice holds, a stop or a new schedule lets the old sound fade out from a short tail
// taken before the sources go, and each pass of a loop crosses over to the frames before the loop
// start during its last kSeamFrames, so that the wrap continues the waveform. Only a schedule from
// the file's first frame starts as it is: there the file itself begins, first transient and all.
//
// Audio that is not decoded in time is no cut either. The voice looks a declick ahead: before each
// block it asks whether the source frames for the block and the kDeclickFrames after it are
// decoded, and when they are not, it fades out over the block's first kDeclickFrames (from audio
// that is there), holds its position, counts the underrun (underruns()) and fades in from there
// once kStartReadyFrames ahead are decoded again. Only audio that the look ahead promised and the
// reader then missed still cuts (it is counted all the same). A voice whose sound a schedule or a
// rewind replaced and whose new audio is not there once it is due counts the silence it leaves
// too, once: a start that is late leaves a hole where the old sound was.
//
// Everything but snapshot() runs on the render thread (or on the thread that renders offline;
// threads: AudioOutput.h) and never allocates, locks or decodes.
class GraphVoice : private StretchInput {
public:
    static constexpr int kCrossfadeFrames = 512;
    static constexpr int kGainGlideFrames = 480;
    static constexpr int kDeclickFrames = 192; // 4 ms at 48 kHz
    static constexpr int kSeamFrames = 192;
    // Input that a start or restart needs decoded before it primes the stretcher: enough for the
    // stretcher's first blocks, so that priming (a few milliseconds of work) happens once, when
    // the audio is there, not again for every block that waits for it.
    static constexpr int64_t kStartReadyFrames = 2 * Stretcher::kMaxProcess;

    virtual ~GraphVoice();
    GraphVoice(const GraphVoice&) = delete;
    GraphVoice& operator=(const GraphVoice&) = delete;

    // Commands. A start device frame in the past (or below 0) means "at once".
    // count 0 ends the loop. A change that moves the reader to another frame is faded like a
    // seek: ending a loop goes on from the frame heard, a loop set behind the position starts it
    // at the loop's start.
    void setLoop(int64_t start, int64_t count) noexcept;
    void pause() noexcept;
    void resume(int64_t startDeviceFrame) noexcept;
    void stop() noexcept; // also lets go of the sources (after taking the fade-out tail)
    void setRate(float rate) noexcept;
    void setGain(float gain) noexcept;

    // Adds n frames (n <= maxBlock) to the mix. Returns true when the schedule reached its end in
    // this block; the end event then carries generation().
    bool render(int64_t deviceFrame, float* mixLeft, float* mixRight, int frames) noexcept;
    // Offline rendering: decodes on the calling thread what the next `frames` frames will read.
    void prefetch(int frames);
    // Makes the stretcher's engine (Stretcher::build): on any thread, before the voice is told a
    // rate other than 1.
    void buildStretcher() { stretcher_.build(); }
    // Any thread. Where the stretcher's priming reads from for a start at the unwrapped
    // `position`: the audio before it, so that a seek, a resume or a start past the file's
    // beginning enters as if the file had played up to there. Primed from silence instead, the
    // stretcher's first splice after the start makes a step of two to three times the material's
    // own, past the fade-in. A start waits until that audio is decoded too.
    [[nodiscard]] int64_t primeStart(int64_t position) const noexcept;

    // The file frames a loop reads: the loop, and before it the frames its seam crosses over to.
    // What the voice hints to its sources as the region their reader wraps around.
    struct Region {
        int64_t start = 0;
        int64_t count = 0;
    };
    [[nodiscard]] static Region loopReadRegion(int64_t start, int64_t count) noexcept
    {
        const int64_t before
            = count > 0 ? std::min(seamLength(count), std::max<int64_t>(start, 0)) : 0;
        return {start - before, count + before};
    }

    [[nodiscard]] int64_t generation() const noexcept { return generation_; }
    [[nodiscard]] VoiceSnapshot snapshot() const noexcept;
    // Any thread: how often the voice ran dry while it sounded (faded out and held for its audio).
    [[nodiscard]] int64_t underruns() const noexcept
    {
        return underruns_.load(std::memory_order_relaxed);
    }
    // Render thread: what the voice is now, and whether the last render() sounded, moved it or
    // played out a tail.
    [[nodiscard]] VoiceState state() const noexcept { return state_; }
    // Render thread: the source frames it reads per frame it plays.
    [[nodiscard]] double rate() const noexcept { return rate_; }
    [[nodiscard]] double heardPosition() const noexcept { return heard_; }
    [[nodiscard]] bool busy() const noexcept { return busy_; }
    // Render thread: whether render() would add nothing to the mix now: no tail left to play
    // out, and nothing playing or waiting to start.
    [[nodiscard]] bool quiet() const noexcept
    {
        return tailPosition_ >= tailLength_ && state_ != VoiceState::playing
            && state_ != VoiceState::waiting;
    }
    // Whether the last render() played audio of the voice's own (not only a tail).
    [[nodiscard]] bool sounding() const noexcept { return sounding_; }
    // Render thread: whether the audio to render `frames` device frames from the unwrapped
    // position `position` is decoded.
    [[nodiscard]] bool canReplayFrom(double position, int64_t frames) const noexcept;

    // Going back in time, for a graph that renders again from an earlier device frame and fades
    // out what it rendered before itself: the voice forgets the sound it was making (its fade and
    // its tail)…
    void silence() noexcept;
    // …and takes up the state and unwrapped position it had there (playing, or waiting for its
    // start frame), to read again from there, from silence. With `remix`, what the voice made of
    // its sources ahead is made again (its settings have changed since).
    void rewindTo(double position, VoiceState stateThen, bool remix) noexcept;

protected:
    GraphVoice(int sampleRate, int maxBlock, StretcherEngine engine);

    // A schedule replaces the sounding one: call before letting go of the old sources.
    void cut() noexcept { takeTail(); }
    // Starts a schedule once the subclass has taken its sources; without a source the voice
    // falls idle.
    void begin(bool hasSource, int64_t generation, int64_t sourceStart, int64_t frameCount,
        int64_t startDeviceFrame) noexcept;

    [[nodiscard]] int64_t fileFrame(int64_t position) const noexcept;
    [[nodiscard]] static int64_t wrapped(
        int64_t position, int64_t loopStart, int64_t loopCount) noexcept;
    [[nodiscard]] int64_t loopStart() const noexcept { return loopStart_; }
    [[nodiscard]] int64_t loopCount() const noexcept { return loopCount_; }
    [[nodiscard]] int64_t scheduleEnd() const noexcept { return scheduleEnd_; }
    [[nodiscard]] int sampleRate() const noexcept { return sampleRate_; }
    [[nodiscard]] int maxBlock() const noexcept { return maxBlock_; }

    // Splits the unwrapped source positions [position, position + frames) into pieces that are
    // contiguous in the file and calls visit(fileFrame, count, inSeam) for each, in order. inSeam
    // marks the last frames of a loop pass, which cross over to the frames one loop length
    // earlier (those before the loop start).
    template <class Visit>
    void forEachFileSpan(int64_t position, int64_t frames, Visit&& visit) const noexcept
    {
        while (frames > 0) {
            int64_t frame = position;
            int64_t count = frames;
            bool inSeam = false;
            if (loopCount_ > 0 && position >= loopStart_) {
                frame = fileFrame(position);
                const int64_t loopEnd = loopStart_ + loopCount_;
                const int64_t seamStart = loopEnd - seamLength();
                inSeam = frame >= seamStart;
                count = std::min(count, (inSeam ? loopEnd : seamStart) - frame);
            } else if (loopCount_ > 0) {
                count = std::min(count, loopStart_ - position);
            }
            visit(frame, count, inSeam);
            position += count;
            frames -= count;
        }
    }
    // Reads the unwrapped positions [position, position + frames) through
    // read(fileFrame, count, left, right) -> frames missing, crossing over at the loop's seam.
    // Returns the frames that were missing.
    template <class Read>
    int64_t readSpan(int64_t position, int frames, float* left, float* right, Read&& read) noexcept
    {
        int64_t missing = 0;
        forEachFileSpan(position, frames, [&](int64_t frame, int64_t count, bool inSeam) {
            const int n = static_cast<int>(count);
            missing += read(frame, n, left, right);
            if (inSeam) {
                float* earlierLeft = seamLeft_.get();
                float* earlierRight = seamRight_.get();
                missing += read(frame - loopCount_, n, earlierLeft, earlierRight);
                const int64_t length = seamLength();
                const int64_t into = frame - (loopStart_ + loopCount_ - length);
                for (int i = 0; i < n; ++i) {
                    const float toward
                        = static_cast<float>(into + i + 1) / static_cast<float>(length + 1);
                    left[i] += (earlierLeft[i] - left[i]) * toward;
                    right[i] += (earlierRight[i] - right[i]) * toward;
                }
            }
            left += n;
            right += n;
        });
        return missing;
    }

    // Writes the source frames [position, position + frames) (unwrapped) into two channel
    // buffers. False when some of them were not decoded yet: the voice then falls silent for the
    // block and holds its position.
    virtual bool readSource(int64_t position, int frames, float* left, float* right) noexcept = 0;
    // Whether the file frames [frame, frame + count) of every source that plays are decoded.
    [[nodiscard]] virtual bool resident(int64_t frame, int64_t count) const noexcept = 0;
    // Unwrapped position at which the scheduled audio ends.
    [[nodiscard]] virtual int64_t endPosition() const noexcept = 0;
    [[nodiscard]] virtual bool hasSource() const noexcept = 0;
    virtual void dropSources() noexcept = 0;
    virtual void hintRead(int64_t frame) noexcept = 0;
    // Forgets what was mixed from the sources ahead of the position, if the voice keeps any.
    virtual void forgetMixed() noexcept { }
    virtual void hintLoop(int64_t start, int64_t count) noexcept = 0;
    // The source frames read per frame played.
    virtual void hintRate(double rate) noexcept = 0;
    // Offline: decodes the file frames [frame, frame + count) of every source.
    virtual void ensureResident(int64_t frame, int64_t count) = 0;

private:
    void readInput(float* left, float* right, int frames) noexcept override;
    [[nodiscard]] static int64_t seamLength(int64_t loopCount) noexcept
    {
        return std::min<int64_t>(kSeamFrames, loopCount / 2);
    }
    [[nodiscard]] int64_t seamLength() const noexcept { return seamLength(loopCount_); }
    // Whether the unwrapped positions [position, position + frames) can be read now.
    [[nodiscard]] bool sourceReady(int64_t position, int64_t frames) const noexcept;
    // Whether a start at the heard position can prime the stretcher: the audio before it that
    // primes it and `ahead` frames from the position on are decoded.
    [[nodiscard]] bool startReady(int64_t ahead) const noexcept;
    // Whether every path that sounds can render the next `frames` device frames from decoded
    // audio; the stretcher may read up to a whole process block ahead of what it gives.
    [[nodiscard]] bool aheadReady(int frames) const noexcept;
    void countUnderrun() noexcept;
    // Tells the sources where the paths in use read next (a start to come: from its priming).
    void hintReader() noexcept;
    // The voice's signal for the next `count` frames (source, stretcher, path crossfade), before
    // gain. Returns the frames that sound (fewer at the schedule's end, which sets `ended`), or
    // -1 when the audio was not decoded in time: the voice then holds its position.
    int pull(float* left, float* right, int count, bool& ended) noexcept;
    // Adds the signal to the mix through the gain glide and the declick envelope.
    void shape(const float* left, const float* right, float* mixLeft, float* mixRight,
        int frames) noexcept;
    // The sounding voice goes on for the rest of its declick fade into the tail, which the next
    // blocks play out while the voice itself starts something else or nothing.
    void takeTail() noexcept;
    void playTail(float* mixLeft, float* mixRight, int frames) noexcept;
    void finishPause() noexcept;
    // Goes on reading from the unwrapped position `frame`, from silence.
    void restartAt(int64_t frame) noexcept;
    [[nodiscard]] bool active() const noexcept
    {
        return state_ == VoiceState::playing || state_ == VoiceState::waiting
            || state_ == VoiceState::paused;
    }
    void publish() noexcept;

    int sampleRate_;
    int maxBlock_;
    Stretcher stretcher_;

    int64_t generation_ = 0;
    VoiceState state_ = VoiceState::idle;
    int64_t scheduleEnd_ = 0; // unwrapped
    int64_t startDeviceFrame_ = -1;
    int64_t loopStart_ = 0;
    int64_t loopCount_ = 0;
    double heard_ = 0.0;
    double rate_ = 1.0;
    bool bypass_ = true;
    bool restartPending_ = false;
    bool underrun_ = false;
    int64_t bypassCursor_ = 0;
    int64_t stretchCursor_ = 0;
    // The path being left fades out over kCrossfadeFrames while the new one fades in.
    int crossfadeLeft_ = 0;
    bool crossfadeFromBypass_ = false;
    int64_t crossfadeCursor_ = 0;
    float gain_ = 1.0f;
    float gainTarget_ = 1.0f;
    float gainStep_ = 0.0f;
    // Declick envelope: fade_ / kDeclickFrames, moving one step per frame in fadeDirection_.
    int fade_ = 0;
    int fadeDirection_ = 1;
    bool sounding_ = false; // the last block played audio
    bool busy_ = false;
    bool pausing_ = false; // fading out towards a pause
    bool drying_ = false; // fading out because the audio after the fade is not decoded
    bool dried_ = false; // held after running dry: resumes once kStartReadyFrames are there
    // Its sound was cut (a new schedule, a rewind) and what follows has not sounded yet: should it
    // have to wait for its audio once it is due, the silence is an underrun like any other.
    bool owesSound_ = false;
    double pausedAt_ = 0.0; // where the pause's fade-out began
    bool resumeAfterPause_ = false;
    int tailLength_ = 0;
    int tailPosition_ = 0;

    std::unique_ptr<float[]> left_, right_, oldLeft_, oldRight_;
    std::unique_ptr<float[]> tailLeft_, tailRight_, seamLeft_, seamRight_;

    std::atomic<uint32_t> sequence_{0};
    std::atomic<int64_t> publishedGeneration_{0};
    std::atomic<double> publishedHeard_{0.0};
    std::atomic<int> publishedState_{0};
    std::atomic<int64_t> underruns_{0};
};

} // namespace velvora
