#pragma once

#include "platform/audio/FileVoice.h"
#include "platform/audio/RenderHistory.h"
#include "platform/audio/SpscQueue.h"
#include "platform/audio/StemVoice.h"
#include "platform/audio/Stretcher.h"
#include "platform/sched/Scheduler.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace velvora {

class AudioOutput;
class DecodeCache;
class DecodePool;
class ScopedSteps;

// The process's one audio graph: five fixed voices (two file voices: single and secondary; three
// stem voices: stemA, stemB and bed), summed and clipped, rendered by one output.
// The main thread changes voices only through commands that become visible to the render thread
// together at publish(); the render thread reports ends back with the generation of the schedule.
// One main-thread step collects those reports, and only while some voice plays a schedule that
// can end (not stopped, paused, looped or ended): an idle graph costs the main thread nothing.
class AudioGraph final {
public:
    enum class VoiceId : uint8_t { single, secondary, stemA, stemB, bed };
    static constexpr int kVoiceCount = 5;
    static constexpr int kStemCount = StemVoice::kStemCount;
    using StemSources = std::array<DecodeCache*, kStemCount>;
    using StemFrameCounts = std::array<int64_t, kStemCount>;

    [[nodiscard]] static constexpr bool isStemVoice(VoiceId voice) noexcept
    {
        return voice == VoiceId::stemA || voice == VoiceId::stemB || voice == VoiceId::bed;
    }

    struct Config {
        int sampleRate = 48000;
        int maxBlock = 512;
        StretcherEngine stretcher = StretcherEngine::shortWindow;
        bool decodeThreads = true; // off for offline-only graphs: then rendering decodes in step
    };

    struct EndEvent {
        VoiceId voice = VoiceId::single;
        int64_t generation = 0;
    };

    // The voices' stretchers are made on a thread of the graph's own meanwhile; the first rate
    // other than 1 waits for them, should they not be made yet.
    explicit AudioGraph(const Config& config);
    AudioGraph()
        : AudioGraph(Config{})
    {
    }
    ~AudioGraph();
    AudioGraph(const AudioGraph&) = delete;
    AudioGraph& operator=(const AudioGraph&) = delete;

    [[nodiscard]] int sampleRate() const noexcept { return config_.sampleRate; }
    [[nodiscard]] const Config& config() const noexcept { return config_; }
    [[nodiscard]] DecodePool* decodePool() const noexcept { return pool_.get(); }
    // The low-pass and hall on a stem voice's other stem (throws std::invalid_argument for a file
    // voice). Their targets may be set from the main thread directly.
    [[nodiscard]] AmbientEffects& ambientEffects(VoiceId voice);

    // The output that drives this graph; it is stopped before the graph goes.
    void setOutput(std::unique_ptr<AudioOutput> output);
    // Starts the output unless it runs; a failure is the output's to report (GuardedOutput), and
    // the next call tries again.
    void ensureOutputRunning();

    // Main thread: commands. A start device frame below 0 means "as soon as the command arrives".
    // Files play on file voices, stem sets on stem voices; the wrong kind throws
    // std::invalid_argument.
    void schedule(VoiceId voice, DecodeCache* source, int64_t generation, int64_t sourceStart,
        int64_t frameCount, int64_t startDeviceFrame = -1);
    // The four stems (drums, bass, vocals, other) from one shared start frame; a stem with no
    // source or no frames to play stays silent and does not count for the end.
    void scheduleStems(VoiceId voice, const StemSources& sources,
        const StemFrameCounts& frameCounts, int64_t generation, int64_t sourceStart,
        int64_t startDeviceFrame = -1);
    // A stem voice's level: stem 0 … 3 or StemVoice::kBeatLevel.
    void setLevel(VoiceId voice, int index, float level);
    void setLoop(VoiceId voice, int64_t start, int64_t count);
    void pause(VoiceId voice);
    void resume(VoiceId voice, int64_t startDeviceFrame = -1);
    void stop(VoiceId voice);
    void setRate(VoiceId voice, float rate);
    void setGain(VoiceId voice, float gain);
    // Keeps a source alive until the render thread has taken every command published so far, or
    // only until the next publish when no command that reached or waits for the render thread
    // still refers to it.
    void retire(std::shared_ptr<DecodeCache> source);
    // Makes every command posted since the last publish visible at once; while the render thread
    // has not yet taken enough, they wait whole for the next publish or dispatchEvents().
    void publish();
    [[nodiscard]] std::size_t waitingCommands() const noexcept { return pending_.size(); }

    // Groups the commands of one main-thread step; the outermost batch publishes when it ends.
    class Batch final {
    public:
        explicit Batch(AudioGraph& graph)
            : graph_(graph)
        {
            ++graph_.batchDepth_;
        }
        ~Batch()
        {
            if (--graph_.batchDepth_ == 0)
                graph_.publish();
        }
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        AudioGraph& graph_;
    };

    // Main thread: end reports. With a scheduler, the graph hands each end to the voice's handler
    // from a step of its own on that scheduler (every handler of a graph uses the same one);
    // without, ends wait for dispatchEvents(). A null handler removes the voice's handler.
    static constexpr double kEndPollInterval = 0.01; // seconds between looks while a voice can end
    void setEndHandler(VoiceId voice, std::function<void(int64_t generation)> handler);
    void setEndHandler(
        VoiceId voice, Scheduler& scheduler, std::function<void(int64_t generation)> handler);
    // Hands each pending end to its voice's handler and moves waiting commands into the ring.
    void dispatchEvents();
    // Whether the graph's own step runs now.
    [[nodiscard]] bool isWatchingEnds() const noexcept { return pumpRunning_; }

    // Main thread: called with the output's dropout count when it has risen, at most once per
    // kDropoutReportInterval; looked at while the graph watches for ends.
    static constexpr double kDropoutReportInterval = 1.0; // seconds
    void setDropoutHandler(std::function<void(int64_t total)> handler);
    // Likewise with the count of underruns (voices that ran dry, GraphVoice::underruns()).
    void setUnderrunHandler(std::function<void(int64_t total)> handler);
    // Any thread: the underruns of every voice since the graph was made.
    [[nodiscard]] int64_t underruns() const noexcept;

    // Any thread. snapshot() is the voice as last rendered, heardSnapshot() as it sounds now: an
    // output with a queue plays what the graph renders that much later.
    [[nodiscard]] VoiceSnapshot snapshot(VoiceId voice) const noexcept;
    [[nodiscard]] VoiceSnapshot heardSnapshot(VoiceId voice) const noexcept;
    // The device frame up to which the graph has rendered; it never goes back.
    [[nodiscard]] int64_t deviceFrame() const noexcept
    {
        return deviceFramePublished_.load(std::memory_order_acquire);
    }
    // Render thread: the device frame the next render() starts at; behind deviceFrame() while the
    // graph renders again what it went back over.
    [[nodiscard]] int64_t nextRenderFrame() const noexcept { return deviceFrame_; }
    // The device frame being heard now: the rendered one, unless the output says how far behind
    // its sound is.
    [[nodiscard]] int64_t heardDeviceFrame() const noexcept;

    // Render thread, for outputs whose device plays later than the graph renders: the device
    // frame heard at `atSeconds` on the steady clock (std::chrono::steady_clock). Between two
    // notes the heard frame moves on with the clock, never past what was rendered.
    void noteHeard(int64_t deviceFrame, double atSeconds) noexcept;
    // Render thread, for outputs that can replace audio they queued but the device has not yet
    // played: takes the waiting commands, and when some voice's commands can be heard from an
    // earlier device frame than the one rendered up to, goes back to the earliest block boundary at
    // or after `earliest` where one of them can, and returns how many frames it went back. The
    // output then replaces that many frames of its queue, ending where it ended, with what render()
    // gives next. Returns 0 when every command takes effect at the rendered frame, as it does in
    // render(), or waits for the next call. Retunes alone go back at most once per
    // `retuneSpacing` seconds: an output whose rewrites take long spaces them wider.
    //
    // What each command (schedule, stop, pause, loop, resume, gain, rate, level) does to a voice
    // going back, the invariant every rewind keeps, and which commands wait for a schedule's audio
    // stand in one place: the threading page in AudioOutput.h. The steps: planRewind() reads the
    // held commands, rewindTargets() finds each voice's boundary, goBack() goes there.
    int64_t rewindForCommands(int64_t earliest, double retuneSpacing = kRetuneSpacing) noexcept;
    static constexpr double kRetuneSpacing = 0.1; // seconds
    static constexpr double kStartPatience = 0.25; // seconds
    // Whether the last block rendered held more than silence; outputs count gaps only then.
    [[nodiscard]] bool soundedLastBlock() const noexcept
    {
        return soundedLastBlock_.load(std::memory_order_relaxed);
    }

    // Render thread: `frames` interleaved stereo frames.
    void render(float* out, int frames) noexcept;
    // Offline: renders on the calling thread and first decodes whatever the block will read.
    void renderOffline(float* out, int frames);

private:
    // One change of a voice, posted by the main thread and applied by the render thread. Beside
    // its kind, voice and batch a command carries what its kind needs: each such field names the
    // kinds that read it.
    struct Command {
        enum class Type : uint8_t {
            schedule,
            scheduleStems,
            loop,
            pause,
            resume,
            stop,
            rate,
            gain,
            level,
            batchEnd
        };
        Type type = Type::batchEnd;
        VoiceId voice = VoiceId::single;
        float value = 0.0f; // rate, gain, level: the setting's new value
        int levelIndex = 0; // level: stem 0 … 3 or StemVoice::kBeatLevel
        int64_t generation = 0; // schedules: the schedule's; batchEnd: the batch it ends
        int64_t sourceStart = 0; // schedules: the source frame they play from
        int64_t frameCount = 0; // schedule: how many frames of its file it plays
        // Schedules and resume: the device frame they start at; below 0, as soon as they arrive.
        int64_t startDeviceFrame = 0;
        int64_t batch = 0; // the batch it was published in
        int64_t seenAt = -1; // render thread: device frame at which a held schedule was first met

        [[nodiscard]] bool schedules() const noexcept
        {
            return type == Type::schedule || type == Type::scheduleStems;
        }
        // A gain, rate or level: a setting of the voice, not what or where it plays.
        [[nodiscard]] bool setsOnly() const noexcept
        {
            return type == Type::gain || type == Type::rate || type == Type::level;
        }
        DecodeCache* source = nullptr; // schedule
        StemSources sources{}; // scheduleStems
        StemFrameCounts counts{}; // scheduleStems: how many frames of each stem it plays
        // Loop: the loop it sets. Schedules: their voice's loop when their batch sets one; their
        // first audio is read around it.
        int64_t loopStart = 0;
        int64_t loopCount = 0;
    };

    // Sources that a schedule pushed into the ring hands to its voice; a later schedule or stop
    // of the same voice, once taken, lets go of them.
    struct Handover {
        int64_t batch = 0;
        VoiceId voice = VoiceId::single;
        StemSources sources{};
    };

    // What the main thread knows about a voice's chances to end.
    struct EndWatch {
        bool live = false; // scheduled with something to play, not stopped, not reported ended
        int64_t generation = 0; // of the live schedule
        bool paused = false;
        bool looping = false;
        // The batch that carries the latest pause or loop, once in the ring (-1 before).
        int64_t heldFromBatch = -1;
        bool quiet = false; // that batch is taken and every end before it handed out
    };

    void decodeAhead(VoiceId id, DecodeCache* source, int64_t sourceStart);
    // A loop posted behind its voice's schedule: the schedule's first audio, and what its sources
    // decode first, go round the loop.
    void loopSchedule(VoiceId voice, int64_t start, int64_t count) noexcept;
    void watchSchedule(VoiceId voice, int64_t generation, bool canEnd);
    void watchHold(VoiceId voice, bool paused, bool looping);
    [[nodiscard]] bool needsPump() const noexcept;
    void updatePump();
    void pumpTick();
    // A count that the step hands on when it has risen, at most once per kDropoutReportInterval.
    struct RisingCount {
        std::function<void(int64_t)> handler;
        int64_t reported = 0;
        double reportedAt = 0.0;
        bool everReported = false;
        void report(int64_t total, double now);
    };
    void reportDropouts();
    void post(const Command& command);
    // Main thread: returns once every voice's stretcher is made.
    void awaitStretchers();
    void pushPending();
    [[nodiscard]] bool mayBeReferenced(const DecodeCache* source) const noexcept;
    // Render thread: what the voices do with the commands taken, by voice.
    enum class Effect : uint8_t {
        none, // untouched: sounds on as it did
        replaced, // a schedule or stop: silenced
        paused, // held where it was at the boundary
        retuned // renders again from the boundary, with the new settings
    };
    using Effects = std::array<Effect, kVoiceCount>;

    // Render thread: moves what the ring holds behind the commands held back.
    void takeCommands() noexcept;
    // Render thread: applies the commands held at device frame `now`, except schedules that wait
    // for their start (see startWaits) and the loops of their voices behind them; gains, rates
    // and levels of such a voice apply at once, any other command of it lets the schedule go first.
    void applyHeld(int64_t now) noexcept;
    // Whether a schedule that replaces a sounding voice is to wait at `now`: its start frame has
    // not come, or its first audio is not decoded, and its patience has not run out.
    // In render() a schedule waits for what its voice needs to start; a rewind renders a queue's
    // worth at once.
    [[nodiscard]] bool startWaits(Command& command, int64_t now, bool inRewind) noexcept;
    [[nodiscard]] bool startDecoded(const Command& command, int64_t frames) const noexcept;
    // Frames from `now` to the start of the first held schedule that waits for it, or `limit`.
    [[nodiscard]] int framesToHeldStart(int64_t now, int limit) const noexcept;
    void publishApplied() noexcept;
    void apply(const Command& command) noexcept;
    // What the commands held do to the voices, and which of them wait for a schedule's audio.
    struct RewindPlan {
        Effects effects{};
        std::array<bool, kVoiceCount> commanded{}; // a command of the voice is taken now
        std::array<bool, kVoiceCount> waits{}; // held back with a schedule that waits
        std::array<int64_t, kVoiceCount> soundsUntil{}; // the old sound plays up to this frame
        bool structural = false;
        bool retune = false;
    };
    [[nodiscard]] RewindPlan planRewind(int64_t earliest) noexcept;
    // The steps of planRewind(). The voices held back with a schedule that waits for its audio,
    // and every voice of a batch that holds one: the batch waits whole.
    void markWaitingVoices(RewindPlan& plan, int64_t earliest) noexcept;
    // What the commands taken now do to each voice, and whether one of them changes what or where
    // a voice plays (structural) or only its settings (retune).
    void planEffects(RewindPlan& plan) const noexcept;
    // Settings changed by an earlier call whose old sound the queue still holds.
    void planOwedRetunes(RewindPlan& plan, int64_t earliest) const noexcept;
    // Up to which frame each voice's old sound plays, shared between the voices of one batch.
    void planSoundsUntil(RewindPlan& plan) const noexcept;
    [[nodiscard]] bool isLive(std::size_t v) const noexcept; // playing or waiting to start
    // Where each voice can go back to: its earliest boundary at or after `earliest` at which it can
    // do as the plan says, or -1 when it plays on what it had rendered.
    // Retunes alone go back no sooner than `retuneSpacing` frames after the last that did.
    [[nodiscard]] std::array<int64_t, kVoiceCount> rewindTargets(
        const RewindPlan& plan, int64_t earliest, int64_t retuneSpacing) const noexcept;
    // Goes back to the earliest of `targets`: each voice from its own, the others keep their sound.
    void goBack(const RewindPlan& plan, const std::array<int64_t, kVoiceCount>& targets) noexcept;
    // The device frame a voice's state belongs to: past deviceFrame_ while it plays what it had
    // rendered before a rewind.
    [[nodiscard]] int64_t ownFrame(std::size_t v) const noexcept
    {
        return std::max(deviceFrame_, keptUntil_[v]);
    }
    // Frames of the block from deviceFrame_ up to where a voice stops playing its kept sound, or a
    // kept block ends, at most `limit`.
    [[nodiscard]] int framesToKeptEnd(int limit) const noexcept;
    // A kept voice as it was recorded at device frame `end` before the rewind.
    [[nodiscard]] RenderHistory::VoiceRecord keptRecord(std::size_t v, int64_t end) const noexcept;
    void renderVoice(std::size_t v, int count) noexcept;
    void recordBlock(int frames) noexcept;
    void renderBlocks(float* out, int frames, bool offline);
    void collectRetired();
    void reportEnd(int voice, int64_t generation) noexcept;
    GraphVoice& voice(VoiceId id) noexcept { return *voices_[static_cast<std::size_t>(id)]; }

    Config config_;
    std::unique_ptr<DecodePool> pool_;
    std::array<std::unique_ptr<GraphVoice>, kVoiceCount> voices_;
    // Makes the voices' stretchers; joined by the first rate other than 1, or at the end.
    std::thread stretcherBuilder_;
    std::unique_ptr<float[]> mixLeft_, mixRight_;

    SpscQueue<Command, 1024> commands_;
    // Main thread: every command not yet in the ring. They go in together with the end of the
    // newest batch or not at all, so the render thread never takes half a batch. While the ring
    // is full they merge, so that a stalled output cannot make them pile up.
    std::vector<Command> pending_;
    int64_t pushedBatches_ = 0;
    std::vector<Handover> handovers_;
    SpscQueue<EndEvent, 256> events_;
    int batchDepth_ = 0;
    int64_t publishedBatches_ = 0;
    std::atomic<int64_t> appliedBatches_{0};
    std::vector<std::pair<int64_t, std::shared_ptr<DecodeCache>>> retired_;
    std::array<std::function<void(int64_t)>, kVoiceCount> endHandlers_;
    std::array<EndWatch, kVoiceCount> watches_{};
    Scheduler* pumpScheduler_ = nullptr;
    std::unique_ptr<ScopedSteps> pumpSteps_;
    TaskId pumpTask_{};
    bool pumpRunning_ = false;
    int64_t pumpSeenApplied_ = 0;
    int pumpIdleTicks_ = 0; // ticks without progress while only cleaning up
    RisingCount dropouts_;
    RisingCount underruns_;

    int64_t deviceFrame_ = 0; // render thread
    RenderHistory history_;
    // Render thread: each voice's own share of the mix for the last RenderHistory::kAudioFrames
    // device frames (left, then right), so that a rewind can keep the sound of the voices it does
    // not take back and fade out the old sound of those it does.
    std::array<std::unique_ptr<float[]>, kVoiceCount> voiceAudio_;
    std::unique_ptr<float[]> voiceLeft_, voiceRight_; // one voice's block
    // Render thread: the furthest device frame up to which a voice's ring has held anything but
    // silence; a ring's length later it is silent throughout and a quiet voice need not clear it.
    std::array<int64_t, kVoiceCount> soundInRingUntil_{};
    // Render thread: after a rewind a voice plays what it had rendered up to this device frame
    // instead of rendering (its state is that of this frame); from there it renders again.
    std::array<int64_t, kVoiceCount> keptUntil_{};
    // Render thread: the voices as recorded at each block end from the last rewind's boundary on,
    // for the records of the voices that keep their sound.
    struct KeptBlock {
        int64_t end = 0;
        std::array<RenderHistory::VoiceRecord, kVoiceCount> voices{};
    };
    // Block records a rewind keeps for the voices that keep their sound: as many as the history
    // holds.
    static constexpr std::size_t kKeptBlocks = RenderHistory::kBlocks;
    std::unique_ptr<KeptBlock[]> keptBlocks_, keptSpare_;
    std::size_t keptCount_ = 0;
    std::array<int64_t, kVoiceCount> lastBusyEnd_{}; // render thread: end of the last busy block
    // Render thread: device frame of the last schedule, stop, loop, pause or resume; a voice is
    // not rendered again from before it.
    std::array<int64_t, kVoiceCount> lastCommandAt_{};
    // Render thread: up to which device frame the queue holds audio of the voice rendered with
    // the settings it had before its latest gain, rate or level change (0: none).
    std::array<int64_t, kVoiceCount> retuneOwedUntil_{};
    int64_t lastRetuneAt_ = std::numeric_limits<int64_t>::min() / 2; // render thread
    // Render thread: commands taken from the ring and not yet applied, in order; at most
    // kHeldCommands, the rest wait in the ring.
    static constexpr std::size_t kHeldCommands = 1024;
    std::unique_ptr<Command[]> held_;
    std::size_t heldCount_ = 0;
    int64_t lastBatchEnd_ = 0; // render thread: the newest batch whose end was taken
    // Render thread: per voice, the oldest batch of a schedule that a later one replaced while it
    // waited (-1: none). Until the voice takes a schedule or stop, its sources are not the
    // voice's, and the main thread keeps those it reads: that batch does not count as applied.
    std::array<int64_t, kVoiceCount> replacedFrom_{};
    // Render thread: while a rewind waits for a schedule's audio, render() applies none of the
    // commands of the voice that wait with it, so that they are heard from the rewind rather than
    // after the whole queue; until this device frame at most, should the output stop asking.
    std::array<int64_t, kVoiceCount> rewindWaitsUntil_{};
    // Render thread: an output that writes its queue anew takes the commands through
    // rewindForCommands() before each refill, and render() takes none meanwhile: one published
    // while the refill renders would otherwise be applied at the queue's end, and as applied it
    // would never be written back, but heard only once the whole queue had played. Until this
    // device frame at most, should the output stop asking.
    int64_t rewindTakesCommandsUntil_ = -1;
    // Render thread: after a voice went back, what it had rendered from there on fades out over
    // the next oldFadeLeft_ frames.
    std::array<int, kVoiceCount> oldFadeLeft_{};
    // The heard frame as the output last noted it, under a sequence lock.
    std::atomic<uint32_t> heardSequence_{0};
    std::atomic<int64_t> heardFrame_{-1};
    std::atomic<double> heardAt_{0.0};
    std::atomic<int64_t> deviceFramePublished_{0};
    std::atomic<bool> soundedLastBlock_{false};
    // Render thread: an end that found the event ring full waits here for the next block. A
    // voice ends at most once per schedule, so one place per voice is enough.
    std::array<bool, kVoiceCount> endUnsent_{};
    std::array<int64_t, kVoiceCount> endUnsentGeneration_{};
    std::unique_ptr<AudioOutput> output_; // last, so that it stops first
};

} // namespace velvora
