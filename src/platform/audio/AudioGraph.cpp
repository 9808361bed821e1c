// The graph's main-thread side: making the voices, the commands that the public calls post and
// publish as batches, handing sources over and letting them go, and the step that watches for ends
// and dropouts. Runs on the main thread (the thread that owns the graph); underruns() on any.

#include "platform/audio/AudioGraph.h"

#include "platform/audio/AudioOutput.h"
#include "platform/audio/DecodeCache.h"
#include "platform/audio/DecodePool.h"
#include "platform/sched/ScopedSteps.h"
#include "platform/sched/ThreadStart.h"

#include <algorithm>
#include <stdexcept>

namespace velvora {

namespace {
// Room for the merged backlog: at most one command of each kind per voice (one per stem level).
constexpr std::size_t kMaxPending = 64;
// How long the graph's step keeps waiting for a render thread that takes nothing, when all it
// waits for is to hand over commands or let go of retired sources: about half a second. The next
// publish tries again.
constexpr int kCleanupPatience = 50;
} // namespace

AudioGraph::AudioGraph(const Config& config)
    : config_(config)
{
    config_.maxBlock = std::clamp(config_.maxBlock, 16, 4096);
    if (config_.decodeThreads) {
        // A refusal of its threads ends the program (ThreadStart.h).
        pool_ = std::make_unique<DecodePool>(2);
    }
    for (int v = 0; v < kVoiceCount; ++v) {
        auto& voice = voices_[static_cast<std::size_t>(v)];
        if (isStemVoice(static_cast<VoiceId>(v)))
            voice = std::make_unique<StemVoice>(
                config_.sampleRate, config_.maxBlock, config_.stretcher);
        else
            voice = std::make_unique<FileVoice>(
                config_.sampleRate, config_.maxBlock, config_.stretcher);
    }
    mixLeft_ = std::make_unique<float[]>(static_cast<std::size_t>(config_.maxBlock));
    mixRight_ = std::make_unique<float[]>(static_cast<std::size_t>(config_.maxBlock));
    pending_.reserve(kMaxPending);
    handovers_.reserve(1024 + kVoiceCount);
    held_ = std::make_unique<Command[]>(kHeldCommands);
    for (auto& audio : voiceAudio_)
        audio
            = std::make_unique<float[]>(static_cast<std::size_t>(2 * RenderHistory::kAudioFrames));
    voiceLeft_ = std::make_unique<float[]>(static_cast<std::size_t>(config_.maxBlock));
    voiceRight_ = std::make_unique<float[]>(static_cast<std::size_t>(config_.maxBlock));
    keptBlocks_ = std::make_unique<KeptBlock[]>(kKeptBlocks);
    keptSpare_ = std::make_unique<KeptBlock[]>(kKeptBlocks);
    rewindWaitsUntil_.fill(-1);
    replacedFrom_.fill(-1);
    // Nothing stretches before a rate other than 1 is posted; until then the engines are made
    // beside the program's start instead of in its way.
    const auto buildStretchers = [this] {
        for (auto& voice : voices_)
            voice->buildStretcher();
    };
    try {
        stretcherBuilder_ = startThread<std::thread>(
            QStringLiteral("das Vorbereiten der Tempoänderung"), buildStretchers);
    } catch (const ThreadRefused&) {
        buildStretchers(); // here and now where the system gives no thread for it
    }
}

AudioGraph::~AudioGraph()
{
    awaitStretchers();
    if (output_)
        output_->stop();
}

void AudioGraph::awaitStretchers()
{
    if (stretcherBuilder_.joinable())
        stretcherBuilder_.join();
}

void AudioGraph::setOutput(std::unique_ptr<AudioOutput> output)
{
    if (output_)
        output_->stop();
    output_ = std::move(output);
    dropouts_.reported = 0;
    dropouts_.everReported = false;
}

void AudioGraph::ensureOutputRunning()
{
    if (output_ && !output_->isRunning())
        (void)output_->start();
}

void AudioGraph::decodeAhead(VoiceId id, DecodeCache* source, int64_t sourceStart)
{
    // Decoding may start before the render thread gets to the schedule, from the audio that the
    // stretcher is primed with.
    if (source)
        source->expectJump(voice(id).primeStart(sourceStart));
}

void AudioGraph::post(const Command& command)
{
    // The render thread takes the engines from here on; they must be made before it sees the
    // command (the queue publishes them with it).
    if (command.type == Command::Type::rate && command.value != 1.0f)
        awaitStretchers();
    using Type = Command::Type;
    // Commands that are applied in one go may drop what a later one undoes anyway: a new value
    // of the same setting replaces the old one, a new schedule makes the voice forget its old
    // loop, pause and resume, and a stop also forgets the schedule.
    const auto superseded = [&command](const Command& earlier) {
        if (earlier.voice != command.voice)
            return false;
        switch (command.type) {
        case Type::schedule:
        case Type::scheduleStems:
            // A stop before a schedule would silence the voice at once, where the schedule lets
            // the old sound play until the new one starts.
            return earlier.type == Type::schedule || earlier.type == Type::scheduleStems
                || earlier.type == Type::loop || earlier.type == Type::pause
                || earlier.type == Type::resume || earlier.type == Type::stop;
        case Type::stop:
            return earlier.type == Type::schedule || earlier.type == Type::scheduleStems
                || earlier.type == Type::loop || earlier.type == Type::pause
                || earlier.type == Type::resume || earlier.type == Type::stop;
        case Type::level:
            return earlier.type == Type::level && earlier.levelIndex == command.levelIndex;
        case Type::loop:
        case Type::pause:
        case Type::resume:
        case Type::rate:
        case Type::gain:
            return earlier.type == command.type;
        case Type::batchEnd:
            return false;
        }
        return false;
    };
    std::erase_if(pending_, superseded);
    pending_.push_back(command);
    if (batchDepth_ == 0)
        publish();
}

AmbientEffects& AudioGraph::ambientEffects(VoiceId voice)
{
    if (!isStemVoice(voice))
        throw std::invalid_argument("a file voice has no ambient effects");
    return static_cast<StemVoice&>(this->voice(voice)).effects();
}

void AudioGraph::schedule(VoiceId voice, DecodeCache* source, int64_t generation,
    int64_t sourceStart, int64_t frameCount, int64_t startDeviceFrame)
{
    if (isStemVoice(voice))
        throw std::invalid_argument("a stem voice plays stem sets");
    Command command;
    command.type = Command::Type::schedule;
    command.voice = voice;
    command.source = source;
    command.generation = generation;
    command.sourceStart = sourceStart;
    command.frameCount = frameCount;
    command.startDeviceFrame = startDeviceFrame;
    decodeAhead(voice, source, sourceStart);
    watchSchedule(voice, generation, source != nullptr && frameCount > 0);
    post(command);
}

void AudioGraph::scheduleStems(VoiceId voice, const StemSources& sources,
    const StemFrameCounts& frameCounts, int64_t generation, int64_t sourceStart,
    int64_t startDeviceFrame)
{
    if (!isStemVoice(voice))
        throw std::invalid_argument("a file voice plays one file");
    Command command;
    command.type = Command::Type::scheduleStems;
    command.voice = voice;
    command.sources = sources;
    command.counts = frameCounts;
    command.generation = generation;
    command.sourceStart = sourceStart;
    command.startDeviceFrame = startDeviceFrame;
    bool canEnd = false;
    for (std::size_t stem = 0; stem < sources.size(); ++stem) {
        decodeAhead(voice, sources[stem], sourceStart);
        canEnd = canEnd || (sources[stem] != nullptr && frameCounts[stem] > 0);
    }
    watchSchedule(voice, generation, canEnd);
    post(command);
}

void AudioGraph::setLevel(VoiceId voice, int index, float level)
{
    if (!isStemVoice(voice))
        throw std::invalid_argument("a file voice has no stem levels");
    post({.type = Command::Type::level, .voice = voice, .value = level, .levelIndex = index});
}

void AudioGraph::setLoop(VoiceId voice, int64_t start, int64_t count)
{
    watchHold(voice, watches_[static_cast<std::size_t>(voice)].paused, count > 0);
    loopSchedule(voice, start, count);
    post({.type = Command::Type::loop, .voice = voice, .loopStart = start, .loopCount = count});
}

void AudioGraph::loopSchedule(VoiceId voice, int64_t start, int64_t count) noexcept
{
    const auto scheduled = std::find_if(pending_.rbegin(), pending_.rend(),
        [voice](const Command& command) { return command.voice == voice && command.schedules(); });
    if (scheduled == pending_.rend())
        return;
    count = std::max<int64_t>(count, 0);
    scheduled->loopStart = start;
    scheduled->loopCount = count;
    // The voice enters a loop that lies behind the schedule's start at the loop's start.
    const bool entersAtStart = count > 0 && scheduled->sourceStart >= start + count;
    const GraphVoice::Region region = GraphVoice::loopReadRegion(start, count);
    const auto expect = [&](DecodeCache* source) {
        if (!source)
            return;
        if (entersAtStart)
            decodeAhead(voice, source, start);
        source->expectLoop(region.start, region.count);
    };
    expect(scheduled->source);
    for (DecodeCache* source : scheduled->sources)
        expect(source);
}

void AudioGraph::pause(VoiceId voice)
{
    watchHold(voice, true, watches_[static_cast<std::size_t>(voice)].looping);
    post({.type = Command::Type::pause, .voice = voice});
}

void AudioGraph::resume(VoiceId voice, int64_t startDeviceFrame)
{
    watchHold(voice, false, watches_[static_cast<std::size_t>(voice)].looping);
    post({.type = Command::Type::resume, .voice = voice, .startDeviceFrame = startDeviceFrame});
}

void AudioGraph::stop(VoiceId voice)
{
    watches_[static_cast<std::size_t>(voice)] = EndWatch{};
    post({.type = Command::Type::stop, .voice = voice});
}

void AudioGraph::setRate(VoiceId voice, float rate)
{
    post({.type = Command::Type::rate, .voice = voice, .value = rate});
}

void AudioGraph::setGain(VoiceId voice, float gain)
{
    post({.type = Command::Type::gain, .voice = voice, .value = gain});
}

void AudioGraph::retire(std::shared_ptr<DecodeCache> source)
{
    if (source)
        retired_.emplace_back(publishedBatches_ + 1, std::move(source));
}

void AudioGraph::publish()
{
    ++publishedBatches_;
    pushPending();
    collectRetired();
    pumpIdleTicks_ = 0;
    updatePump();
}

void AudioGraph::pushPending()
{
    if (pushedBatches_ == publishedBatches_)
        return;
    if (commands_.freeSpace() < pending_.size() + 1)
        return; // the next publish or dispatch tries again
    for (Command& command : pending_) {
        command.batch = publishedBatches_;
        (void)commands_.push(command);
        if (command.type == Command::Type::schedule || command.type == Command::Type::stop) {
            handovers_.push_back({publishedBatches_, command.voice, {command.source}});
        } else if (command.type == Command::Type::scheduleStems) {
            handovers_.push_back({publishedBatches_, command.voice, command.sources});
        }
    }
    Command end;
    end.type = Command::Type::batchEnd;
    end.generation = publishedBatches_;
    (void)commands_.push(end);
    commands_.publish();
    pending_.clear();
    pushedBatches_ = publishedBatches_;
    for (EndWatch& watch : watches_) {
        if ((watch.paused || watch.looping) && watch.heldFromBatch < 0)
            watch.heldFromBatch = publishedBatches_;
    }
}

bool AudioGraph::mayBeReferenced(const DecodeCache* source) const noexcept
{
    const auto holds = [source](const StemSources& sources) {
        return std::find(sources.begin(), sources.end(), source) != sources.end();
    };
    for (const Handover& handover : handovers_) {
        if (holds(handover.sources))
            return true;
    }
    for (const Command& command : pending_) {
        if (command.source == source || holds(command.sources))
            return true;
    }
    return false;
}

void AudioGraph::collectRetired()
{
    const int64_t applied = appliedBatches_.load(std::memory_order_acquire);
    // A voice that has taken a newer schedule or stop no longer reads the older one's sources.
    std::vector<Handover>::size_type kept = 0;
    for (std::size_t i = 0; i < handovers_.size(); ++i) {
        const Handover& handover = handovers_[i];
        const bool replaced = std::any_of(handovers_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
            handovers_.end(), [&handover, applied](const Handover& later) {
                return later.voice == handover.voice && later.batch <= applied;
            });
        if (!replaced)
            handovers_[kept++] = handover;
    }
    handovers_.resize(kept);
    // A source retired while the output stalls can go at once when nothing pushed or pending
    // refers to it; otherwise it waits until the render thread has taken its batch.
    std::erase_if(retired_, [this, applied](auto& entry) {
        if (entry.first > applied && mayBeReferenced(entry.second.get()))
            return false;
        // A cache goes on the pool's own thread: its destructor may wait for a decoding thread.
        if (pool_)
            pool_->dispose(std::move(entry.second));
        return true;
    });
}

void AudioGraph::setEndHandler(VoiceId voice, std::function<void(int64_t)> handler)
{
    endHandlers_[static_cast<std::size_t>(voice)] = std::move(handler);
    const bool anyHandler = std::any_of(
        endHandlers_.begin(), endHandlers_.end(), [](const auto& each) { return bool(each); });
    if (!anyHandler && pumpSteps_) {
        // The owners of the handlers may take the scheduler with them.
        pumpSteps_.reset();
        pumpScheduler_ = nullptr;
        pumpRunning_ = false;
    }
    updatePump();
}

void AudioGraph::setEndHandler(
    VoiceId voice, Scheduler& scheduler, std::function<void(int64_t)> handler)
{
    if (pumpScheduler_ && pumpScheduler_ != &scheduler)
        throw std::invalid_argument("every end handler of a graph runs on one scheduler");
    if (!pumpSteps_) {
        pumpScheduler_ = &scheduler;
        pumpSteps_ = std::make_unique<ScopedSteps>(scheduler);
    }
    setEndHandler(voice, std::move(handler));
}

void AudioGraph::setDropoutHandler(std::function<void(int64_t)> handler)
{
    dropouts_.handler = std::move(handler);
}

void AudioGraph::setUnderrunHandler(std::function<void(int64_t)> handler)
{
    underruns_.handler = std::move(handler);
}

int64_t AudioGraph::underruns() const noexcept
{
    int64_t total = 0;
    for (const auto& voice : voices_)
        total += voice->underruns();
    return total;
}

void AudioGraph::dispatchEvents()
{
    while (auto event = events_.pop()) {
        EndWatch& watch = watches_[static_cast<std::size_t>(event->voice)];
        if (watch.live && event->generation == watch.generation)
            watch.live = false;
        const auto& handler = endHandlers_[static_cast<std::size_t>(event->voice)];
        if (handler)
            handler(event->generation);
    }
    pushPending();
    collectRetired();
    updatePump();
}

void AudioGraph::watchSchedule(VoiceId voice, int64_t generation, bool canEnd)
{
    EndWatch& watch = watches_[static_cast<std::size_t>(voice)];
    watch = EndWatch{};
    watch.live = canEnd;
    watch.generation = generation;
}

void AudioGraph::watchHold(VoiceId voice, bool paused, bool looping)
{
    EndWatch& watch = watches_[static_cast<std::size_t>(voice)];
    watch.paused = paused;
    watch.looping = looping;
    watch.heldFromBatch = -1;
    watch.quiet = false;
}

bool AudioGraph::needsPump() const noexcept
{
    if (!pumpSteps_)
        return false;
    for (std::size_t v = 0; v < watches_.size(); ++v) {
        if (endHandlers_[v] && watches_[v].live && !watches_[v].quiet)
            return true;
    }
    return (!pending_.empty() || !retired_.empty()) && pumpIdleTicks_ < kCleanupPatience;
}

void AudioGraph::updatePump()
{
    const bool needed = needsPump();
    if (needed == pumpRunning_)
        return;
    if (needed) {
        pumpSeenApplied_ = appliedBatches_.load(std::memory_order_acquire);
        pumpTask_ = pumpSteps_->every(kEndPollInterval, [this] { pumpTick(); });
    } else {
        pumpSteps_->cancel(pumpTask_);
    }
    pumpRunning_ = needed;
}

void AudioGraph::pumpTick()
{
    // Read before the events are taken: every end that the render thread reported before it took
    // this batch is then among them.
    const int64_t applied = appliedBatches_.load(std::memory_order_acquire);
    dispatchEvents();
    for (EndWatch& watch : watches_) {
        // A voice whose pause or loop has arrived cannot end until it is resumed or unlooped.
        if ((watch.paused || watch.looping) && watch.heldFromBatch >= 0
            && applied >= watch.heldFromBatch)
            watch.quiet = true;
    }
    if (applied != pumpSeenApplied_) {
        pumpSeenApplied_ = applied;
        pumpIdleTicks_ = 0;
    } else if (pumpIdleTicks_ < kCleanupPatience) {
        ++pumpIdleTicks_;
    }
    reportDropouts();
    updatePump();
}

void AudioGraph::reportDropouts()
{
    if (!pumpScheduler_)
        return;
    if (dropouts_.handler && output_)
        dropouts_.report(output_->dropouts(), pumpScheduler_->now());
    if (underruns_.handler)
        underruns_.report(underruns(), pumpScheduler_->now());
}

void AudioGraph::RisingCount::report(int64_t total, double now)
{
    if (total <= reported || (everReported && now - reportedAt < kDropoutReportInterval))
        return;
    reported = total;
    reportedAt = now;
    everReported = true;
    handler(total);
}

} // namespace velvora
