#include "platform/audio/AudioGraph.h"

#include "platform/audio/AudioOutput.h"
#include "platform/audio/DecodeCache.h"
#include "platform/audio/DecodePool.h"
#include "platform/audio/SteadyClock.h"
#include "platform/sched/ScopedSteps.h"
#include "platform/sched/ThreadStart.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace velvora {

namespace {
// Room for the merged backlog: at most one command of each kind per voice (one per stem level).
constexpr std::size_t kMaxPending = 64;
// How long the graph's step keeps waiting for a render thread that takes nothing, when all it
// waits for is to hand over commands or let go of retired sources: about half a second. The next
// publish tries again.
constexpr int kCleanupPatience = 50;
// Commands the render thread holds at most; the rest wait in the ring.
constexpr std::size_t kHeldCommands = 1024;
// Block records a rewind keeps for the voices that keep their sound: as many as the history holds.
constexpr std::size_t kKeptBlocks = RenderHistory::kBlocks;

// Whether the first `frames` frames of a schedule from `from` that loops [loopStart, loopStart +
// loopCount) are decoded: straight on up to the loop's end, then round from its start, with the
// frames before the start that its seam crosses over to. Nothing past the loop's end is read.
bool decodedThroughLoop(const DecodeCache& source, int64_t from, int64_t frames, int64_t loopStart,
    int64_t loopCount) noexcept
{
    if (loopCount <= 0)
        return source.isResident(from, frames);
    const int64_t loopEnd = loopStart + loopCount;
    if (from >= loopEnd)
        from = loopStart; // a loop behind the start is entered at its start
    const int64_t straight = std::min(frames, loopEnd - from);
    if (!source.isResident(from, straight))
        return false;
    const GraphVoice::Region region = GraphVoice::loopReadRegion(loopStart, loopCount);
    const int64_t before = loopStart - region.start;
    const int64_t round = frames - straight;
    if (round <= 0 && from + straight <= loopEnd - before)
        return true; // neither the seam nor the wrap is reached
    return source.isResident(
        region.start, std::min(region.count, before + std::max<int64_t>(round, 0)));
}

// Denormals in the stretcher's and the filters' tails cost hundreds of cycles each.
void flushDenormalsToZero() noexcept
{
#if defined(__SSE__)
    _mm_setcsr(_mm_getcsr() | 0x8040); // FTZ and DAZ
#endif
}
} // namespace

AudioGraph::AudioGraph(const Config& config)
    : config_(config)
{
    config_.maxBlock = std::clamp(config_.maxBlock, 16, 4096);
    if (config_.decodeThreads) {
        try {
            pool_ = std::make_unique<DecodePool>(2);
        } catch (const std::system_error&) {
            throw ThreadRefused(QStringLiteral("das Dekodieren der Musik"));
        }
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
        stretcherBuilder_ = std::thread(buildStretchers);
    } catch (const std::system_error&) {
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
            return earlier.type == Type::level && earlier.a == command.a;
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
    command.a = sourceStart;
    command.b = frameCount;
    command.c = startDeviceFrame;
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
    command.a = sourceStart;
    command.c = startDeviceFrame;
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
    post({.type = Command::Type::level, .voice = voice, .value = level, .a = index});
}

void AudioGraph::setLoop(VoiceId voice, int64_t start, int64_t count)
{
    watchHold(voice, watches_[static_cast<std::size_t>(voice)].paused, count > 0);
    loopSchedule(voice, start, count);
    post({.type = Command::Type::loop, .voice = voice, .a = start, .b = count});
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
    const bool entersAtStart = count > 0 && scheduled->a >= start + count;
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
    post({.type = Command::Type::resume, .voice = voice, .c = startDeviceFrame});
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

VoiceSnapshot AudioGraph::snapshot(VoiceId voice) const noexcept
{
    return voices_[static_cast<std::size_t>(voice)]->snapshot();
}

void AudioGraph::takeCommands() noexcept
{
    while (heldCount_ < kHeldCommands) {
        auto command = commands_.pop();
        if (!command)
            break;
        held_[heldCount_++] = *command;
    }
}

bool AudioGraph::startDecoded(const Command& command, int64_t frames) const noexcept
{
    // Offline graphs decode in step with rendering.
    if (!pool_)
        return true;
    const auto decoded = [&command](const DecodeCache* source, int64_t count) {
        return !source
            || decodedThroughLoop(*source, command.a, count, command.loopStart, command.loopCount);
    };
    if (command.type == Command::Type::schedule)
        return decoded(command.source, frames);
    for (std::size_t stem = 0; stem < command.sources.size(); ++stem) {
        if (command.counts[stem] > 0
            && !decoded(command.sources[stem], std::min(frames, command.counts[stem])))
            return false;
    }
    return true;
}

bool AudioGraph::startWaits(Command& command, int64_t now, bool inRewind) noexcept
{
    const GraphVoice& target = voice(command.voice);
    // In render() only a sound that plays can go on until the new one starts; a voice that starts
    // from silence holds by itself until its audio is there. A rewind renders a queue's worth at
    // once, and a start from silence waits for it too, or a hole would follow its first chunk.
    if (!inRewind && (target.state() != VoiceState::playing || !target.sounding()))
        return false;
    if (command.seenAt < 0)
        command.seenAt = now;
    const auto patience = static_cast<int64_t>(kStartPatience * config_.sampleRate);
    if (now >= std::max(command.c, command.seenAt) + patience)
        return false;
    if (inRewind) {
        // The rewrite renders the queue from the start frame on at once: at 1.5 that reads half as
        // much again of the source as it plays, the stretcher reads up to a process block ahead
        // of what it gives, and a start's worth beyond that is what the voice looks ahead for when
        // it starts, and what the decoding threads have to bring the next chunk meanwhile.
        const int64_t rewritten = std::max<int64_t>(deviceFrame_ - std::max(now, command.c), 0);
        const double rate = target.rate();
        const int64_t reads = static_cast<int64_t>(std::ceil(static_cast<double>(rewritten) * rate))
            + (rate == 1.0 ? 0 : Stretcher::kMaxProcess) + GraphVoice::kStartReadyFrames;
        return !startDecoded(command, reads);
    }
    return command.c > now || !startDecoded(command, GraphVoice::kStartReadyFrames);
}

int AudioGraph::framesToHeldStart(int64_t now, int limit) const noexcept
{
    int64_t frames = limit;
    for (std::size_t i = 0; i < heldCount_; ++i) {
        const Command& command = held_[i];
        if (command.schedules() && command.c > now)
            frames = std::min(frames, command.c - now);
    }
    return static_cast<int>(frames);
}

void AudioGraph::publishApplied() noexcept
{
    int64_t applied = lastBatchEnd_;
    for (std::size_t i = 0; i < heldCount_; ++i)
        applied = std::min(applied, held_[i].batch - 1);
    for (const int64_t replaced : replacedFrom_) {
        if (replaced >= 0)
            applied = std::min(applied, replaced - 1);
    }
    // The sources a held schedule hands over are not the voice's yet: the main thread keeps the
    // ones the voice still reads until it has taken the schedule.
    appliedBatches_.store(applied, std::memory_order_release);
}

void AudioGraph::applyHeld(int64_t now) noexcept
{
    using Type = Command::Type;
    std::array<bool, kVoiceCount> waiting{};
    std::size_t kept = 0;
    // Applies what a voice kept behind its waiting schedule, in order, and forgets it; or, where
    // a later schedule replaces that one, only forgets it.
    const auto release = [this, &kept, &waiting](std::size_t v, bool replaced) {
        std::size_t still = 0;
        for (std::size_t i = 0; i < kept; ++i) {
            const Command& command = held_[i];
            if (static_cast<std::size_t>(command.voice) != v)
                held_[still++] = command;
            else if (!replaced)
                apply(command);
            else if (replacedFrom_[v] < 0 || command.batch < replacedFrom_[v])
                replacedFrom_[v] = command.batch;
        }
        kept = still;
        waiting[v] = false;
    };
    for (std::size_t i = 0; i < heldCount_; ++i) {
        Command command = held_[i];
        if (command.type == Type::batchEnd) {
            lastBatchEnd_ = command.generation;
            continue;
        }
        const auto v = static_cast<std::size_t>(command.voice);
        // Held for a rewind that waits for a schedule's audio.
        if (rewindWaitsUntil_[v] >= 0) {
            held_[kept++] = command;
            continue;
        }
        if (waiting[v]) {
            if (command.setsOnly()) {
                apply(command);
                continue;
            }
            if (command.type == Type::loop) {
                held_[kept++] = command;
                continue;
            }
            // A schedule that comes while another still waits for its start (a seek right after
            // a new track) replaces it, as it would have in one batch: applied, the waiting one
            // would cut the sound that plays now and leave silence until the later start.
            release(v, command.schedules());
        }
        // A voice that plays what it had rendered before a rewind takes its commands at the
        // frame its state belongs to.
        if (command.schedules() && startWaits(command, std::max(now, keptUntil_[v]), false)) {
            waiting[v] = true;
            held_[kept++] = command;
            continue;
        }
        apply(command);
    }
    heldCount_ = kept;
    publishApplied();
}

void AudioGraph::apply(const Command& command) noexcept
{
    using Type = Command::Type;
    const auto v = static_cast<std::size_t>(command.voice);
    if (!command.setsOnly())
        lastCommandAt_[v] = ownFrame(v);
    if (command.schedules() || command.type == Type::stop)
        replacedFrom_[v] = -1; // what a replaced schedule handed over is no longer waited for
    GraphVoice& target = voice(command.voice);
    switch (command.type) {
    case Type::schedule:
        static_cast<FileVoice&>(target).schedule(
            command.source, command.generation, command.a, command.b, command.c);
        retuneOwedUntil_[v] = 0;
        break;
    case Type::scheduleStems:
        static_cast<StemVoice&>(target).schedule(
            command.sources, command.counts, command.generation, command.a, command.c);
        retuneOwedUntil_[v] = 0;
        break;
    case Type::level:
        static_cast<StemVoice&>(target).setLevel(static_cast<int>(command.a), command.value);
        break;
    case Type::loop:
        target.setLoop(command.a, command.b);
        break;
    case Type::pause:
        target.pause();
        break;
    case Type::resume:
        target.resume(command.c);
        break;
    case Type::stop:
        target.stop();
        retuneOwedUntil_[v] = 0;
        break;
    case Type::rate:
        target.setRate(command.value);
        break;
    case Type::gain:
        target.setGain(command.value);
        break;
    case Type::batchEnd:
        break;
    }
}

AudioGraph::RewindPlan AudioGraph::planRewind(int64_t earliest) noexcept
{
    RewindPlan plan;
    markWaitingVoices(plan, earliest);
    planEffects(plan);
    planOwedRetunes(plan, earliest);
    planSoundsUntil(plan);
    return plan;
}

void AudioGraph::markWaitingVoices(RewindPlan& plan, int64_t earliest) noexcept
{
    using Type = Command::Type;
    // Which commands wait for a schedule's first audio, and which go on: the page in
    // AudioOutput.h.
    std::array<std::size_t, kVoiceCount> decides{};
    decides.fill(kHeldCommands);
    for (std::size_t i = 0; i < heldCount_; ++i) {
        const Command& command = held_[i];
        if (command.schedules() || command.type == Type::pause || command.type == Type::stop)
            decides[static_cast<std::size_t>(command.voice)] = i;
    }
    constexpr std::size_t kMaxWaitingBatches = 8;
    std::array<int64_t, kMaxWaitingBatches> waitingBatches{};
    std::size_t waitingCount = 0;
    int64_t waitingFrom = std::numeric_limits<int64_t>::max(); // batches from here on all wait
    for (std::size_t i = 0; i < heldCount_; ++i) {
        Command& command = held_[i];
        if (!command.schedules() || decides[static_cast<std::size_t>(command.voice)] != i
            || !startWaits(command, earliest, true))
            continue;
        if (waitingCount < kMaxWaitingBatches)
            waitingBatches[waitingCount++] = command.batch;
        else
            waitingFrom = std::min(waitingFrom, command.batch);
    }
    const auto batchWaits = [&](int64_t batch) {
        return batch >= waitingFrom
            || std::find(waitingBatches.begin(), waitingBatches.begin() + waitingCount, batch)
            != waitingBatches.begin() + waitingCount;
    };
    for (std::size_t i = 0; i < heldCount_; ++i) {
        const Command& command = held_[i];
        if (command.type != Type::batchEnd && batchWaits(command.batch))
            plan.waits[static_cast<std::size_t>(command.voice)] = true;
    }
}

bool AudioGraph::isLive(std::size_t v) const noexcept
{
    const VoiceState state = voices_[v]->state();
    return state == VoiceState::playing || state == VoiceState::waiting;
}

void AudioGraph::planEffects(RewindPlan& plan) const noexcept
{
    using Type = Command::Type;
    // What the commands do to each voice where it was. A schedule or stop replaces what a voice
    // that plays on would have played; a pause holds it at the position it had then; a new gain,
    // rate, level or loop plays it again from there. A voice whose schedule has run out keeps
    // what it rendered up to its end: the end of a track is heard to the last frame, whatever
    // follows it.
    Effects& effects = plan.effects;
    for (std::size_t i = 0; i < heldCount_; ++i) {
        const Command& command = held_[i];
        if (command.type == Type::batchEnd)
            continue;
        const auto v = static_cast<std::size_t>(command.voice);
        if (plan.waits[v])
            continue;
        const bool live = isLive(v);
        // A setting of a voice that makes no sound changes nothing heard.
        plan.commanded[v] = plan.commanded[v] || live || !command.setsOnly();
        switch (command.type) {
        case Type::schedule:
        case Type::scheduleStems:
            if (live && voices_[v]->sounding()) // the old sound plays up to the new start
                plan.soundsUntil[v] = std::max(plan.soundsUntil[v], command.c);
            [[fallthrough]];
        case Type::stop:
            if (live || effects[v] != Effect::none)
                effects[v] = Effect::replaced;
            plan.structural = true;
            break;
        case Type::pause:
            if (live && (effects[v] == Effect::none || effects[v] == Effect::retuned))
                effects[v] = Effect::paused;
            plan.structural = true;
            break;
        case Type::resume:
            plan.structural = true;
            break;
        case Type::loop:
            if (live && effects[v] == Effect::none)
                effects[v] = Effect::retuned;
            plan.structural = true;
            break;
        case Type::gain:
        case Type::rate:
        case Type::level:
            if (live && effects[v] == Effect::none)
                effects[v] = Effect::retuned;
            plan.retune = true;
            break;
        case Type::batchEnd:
            break;
        }
    }
}

void AudioGraph::planOwedRetunes(RewindPlan& plan, int64_t earliest) const noexcept
{
    // Changes of settings the queue still holds the old sound of, left from an earlier call.
    Effects& effects = plan.effects;
    for (std::size_t v = 0; v < effects.size(); ++v) {
        if (!plan.waits[v] && retuneOwedUntil_[v] > earliest && isLive(v)
            && effects[v] == Effect::none) {
            effects[v] = Effect::retuned;
            plan.retune = true;
        }
    }
}

void AudioGraph::planSoundsUntil(RewindPlan& plan) const noexcept
{
    using Type = Command::Type;
    Effects& effects = plan.effects;
    // What one press starts follows what it ends: a voice that neither plays nor waits sounds up
    // to its last sound (a track heard to its last frame), a replaced one up to the new start, and
    // the other voices of its batch go back from there too, or the new sound would begin before
    // the old one ended. Batches that share a voice share it on.
    for (std::size_t v = 0; v < effects.size(); ++v) {
        if (effects[v] == Effect::none && plan.commanded[v])
            plan.soundsUntil[v] = lastBusyEnd_[v];
        else if (effects[v] != Effect::replaced)
            plan.soundsUntil[v] = 0;
    }
    for (int pass = 0; pass < kVoiceCount; ++pass) {
        bool changed = false;
        for (std::size_t first = 0; first < heldCount_;) {
            std::size_t end = first;
            int64_t until = 0;
            for (; end < heldCount_ && held_[end].batch == held_[first].batch; ++end) {
                const auto v = static_cast<std::size_t>(held_[end].voice);
                if (held_[end].type != Type::batchEnd && !plan.waits[v])
                    until = std::max(until, plan.soundsUntil[v]);
            }
            for (std::size_t i = first; i < end; ++i) {
                const auto v = static_cast<std::size_t>(held_[i].voice);
                if (held_[i].type != Type::batchEnd && !plan.waits[v]
                    && plan.soundsUntil[v] < until) {
                    plan.soundsUntil[v] = until;
                    changed = true;
                }
            }
            first = end;
        }
        if (!changed)
            break;
    }
}

std::array<int64_t, AudioGraph::kVoiceCount> AudioGraph::rewindTargets(
    const RewindPlan& plan, int64_t earliest) const noexcept
{
    std::array<int64_t, kVoiceCount> targets{};
    targets.fill(-1);
    const bool retuneDue = earliest - lastRetuneAt_ >= std::llround(kRetuneSpacing * sampleRate());
    for (std::size_t v = 0; v < targets.size(); ++v) {
        const Effect effect = plan.effects[v];
        if (plan.waits[v] || (!plan.commanded[v] && effect == Effect::none))
            continue; // it sounds on as it did
        int64_t from = std::max(earliest, plan.soundsUntil[v]);
        switch (effect) {
        case Effect::none:
        case Effect::replaced:
            break;
        case Effect::retuned:
            if (!plan.structural && !retuneDue)
                continue;
            [[fallthrough]];
        case Effect::paused:
            // It is taken up where its current schedule, loop and state already held.
            from = std::max(from, lastCommandAt_[v]);
            break;
        }
        if (from >= deviceFrame_)
            continue;
        const int64_t target = history_.boundaryAtOrAfter(from);
        if (target < 0 || target >= deviceFrame_)
            continue;
        // The audio to play it again from may no longer be decoded: then it sounds on as it did,
        // and its commands are heard after the queue.
        if (effect == Effect::retuned
            && !voices_[v]->canReplayFrom(history_.voicesAt(target)[v].heard, ownFrame(v) - target))
            continue;
        targets[v] = target;
    }
    return targets;
}

void AudioGraph::goBack(
    const RewindPlan& plan, const std::array<int64_t, kVoiceCount>& targets) noexcept
{
    int64_t target = deviceFrame_;
    for (const int64_t each : targets) {
        if (each >= 0)
            target = std::min(target, each);
    }
    // The records of the blocks rendered again, for the voices that keep their sound: from the
    // history up to the frame rendered, and beyond it from what an earlier rewind kept while its
    // blocks have not all been rendered again.
    std::size_t count = 0;
    for (int64_t end = target; end >= 0 && end <= deviceFrame_ && count < kKeptBlocks;
         end = history_.boundaryAtOrAfter(end + 1)) {
        keptSpare_[count++] = {end, history_.voicesAt(end)};
        if (end == deviceFrame_)
            break;
    }
    for (std::size_t i = 0; i < keptCount_ && count < kKeptBlocks; ++i) {
        if (keptBlocks_[i].end > deviceFrame_)
            keptSpare_[count++] = keptBlocks_[i];
    }
    std::swap(keptBlocks_, keptSpare_);
    keptCount_ = count;

    for (std::size_t v = 0; v < targets.size(); ++v) {
        if (targets[v] < 0) {
            keptUntil_[v] = ownFrame(v);
            if (plan.effects[v] == Effect::retuned)
                retuneOwedUntil_[v] = std::max(retuneOwedUntil_[v], keptUntil_[v]);
            continue;
        }
        const auto& then = history_.voicesAt(targets[v])[v];
        switch (plan.effects[v]) {
        case Effect::paused:
            voices_[v]->rewindTo(then.heard, then.state, false);
            break;
        case Effect::retuned:
            voices_[v]->rewindTo(then.heard, then.state, true);
            break;
        case Effect::replaced:
            voices_[v]->silence();
            break;
        case Effect::none:
            break; // it has not changed since its last sound
        }
        keptUntil_[v] = targets[v];
        oldFadeLeft_[v] = GraphVoice::kDeclickFrames;
        retuneOwedUntil_[v] = 0;
        lastBusyEnd_[v] = std::min(lastBusyEnd_[v], targets[v]);
    }
    deviceFrame_ = target;
    history_.truncate(target);
}

int64_t AudioGraph::rewindForCommands(int64_t earliest) noexcept
{
    takeCommands();
    rewindTakesCommandsUntil_ = deviceFrame_ + config_.sampleRate / 10;
    const RewindPlan plan = planRewind(earliest);
    for (std::size_t v = 0; v < plan.waits.size(); ++v)
        rewindWaitsUntil_[v] = plan.waits[v] ? deviceFrame_ + config_.sampleRate / 10 : -1;
    const auto targets = rewindTargets(plan, earliest);
    const int64_t rendered = deviceFrame_;
    const bool goesBack
        = std::any_of(targets.begin(), targets.end(), [](int64_t each) { return each >= 0; });
    if (goesBack) {
        if (!plan.structural)
            lastRetuneAt_ = earliest;
        goBack(plan, targets);
    } else {
        // Heard after the queue for now; a later call takes it back once it may.
        for (std::size_t v = 0; v < targets.size(); ++v) {
            if (plan.effects[v] == Effect::retuned && !plan.waits[v])
                retuneOwedUntil_[v] = std::max(retuneOwedUntil_[v], ownFrame(v));
        }
    }
    applyHeld(deviceFrame_);
    return rendered - deviceFrame_;
}

void AudioGraph::noteHeard(int64_t deviceFrame, double atSeconds) noexcept
{
    const uint32_t sequence = heardSequence_.load(std::memory_order_relaxed);
    heardSequence_.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    heardFrame_.store(deviceFrame, std::memory_order_relaxed);
    heardAt_.store(atSeconds, std::memory_order_relaxed);
    heardSequence_.store(sequence + 2, std::memory_order_release);
}

int64_t AudioGraph::heardDeviceFrame() const noexcept
{
    const int64_t rendered = deviceFrame();
    for (int attempt = 0; attempt < 4; ++attempt) {
        const uint32_t before = heardSequence_.load(std::memory_order_acquire);
        const int64_t frame = heardFrame_.load(std::memory_order_relaxed);
        const double at = heardAt_.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((before & 1u) || heardSequence_.load(std::memory_order_relaxed) != before)
            continue;
        if (frame < 0)
            return rendered;
        const double moved = std::max(0.0, steadySeconds() - at) * config_.sampleRate;
        return std::min(rendered, frame + static_cast<int64_t>(moved));
    }
    return rendered;
}

VoiceSnapshot AudioGraph::heardSnapshot(VoiceId voice) const noexcept
{
    if (heardFrame_.load(std::memory_order_acquire) < 0)
        return snapshot(voice);
    VoiceSnapshot result;
    if (history_.snapshotAt(static_cast<int>(voice), heardDeviceFrame(), result))
        return result;
    return snapshot(voice);
}

RenderHistory::VoiceRecord AudioGraph::keptRecord(std::size_t v, int64_t end) const noexcept
{
    // Blocks rendered again end where the kept ones ended; a block split inside one (at a start
    // frame) takes the position between its ends, as the history reads it.
    for (std::size_t i = 0; i < keptCount_; ++i) {
        const KeptBlock& block = keptBlocks_[i];
        if (block.end < end)
            continue;
        RenderHistory::VoiceRecord record = block.voices[v];
        if (block.end == end || i == 0)
            return record;
        const KeptBlock& before = keptBlocks_[i - 1];
        const RenderHistory::VoiceRecord& earlier = before.voices[v];
        if (earlier.state == VoiceState::playing && record.state == VoiceState::playing
            && earlier.generation == record.generation) {
            const double share = static_cast<double>(end - before.end)
                / static_cast<double>(block.end - before.end);
            record.heard = earlier.heard + (record.heard - earlier.heard) * share;
        } else {
            record = earlier;
        }
        return record;
    }
    return history_.voicesAt(end)[v];
}

int AudioGraph::framesToKeptEnd(int limit) const noexcept
{
    int64_t frames = limit;
    bool kept = false;
    for (const int64_t until : keptUntil_) {
        if (until > deviceFrame_) {
            frames = std::min(frames, until - deviceFrame_);
            kept = true;
        }
    }
    if (kept) {
        for (std::size_t i = 0; i < keptCount_; ++i) {
            if (keptBlocks_[i].end > deviceFrame_) {
                frames = std::min(frames, keptBlocks_[i].end - deviceFrame_);
                break;
            }
        }
    }
    return static_cast<int>(frames);
}

void AudioGraph::recordBlock(int frames) noexcept
{
    std::array<RenderHistory::VoiceRecord, kVoiceCount> records;
    const int64_t end = deviceFrame_ + frames;
    for (std::size_t v = 0; v < records.size(); ++v) {
        if (keptUntil_[v] >= end) {
            records[v] = keptRecord(v, end);
        } else {
            const GraphVoice& each = *voices_[v];
            records[v] = {each.generation(), each.heardPosition(), each.state(), each.busy()};
        }
        if (records[v].busy)
            lastBusyEnd_[v] = end;
    }
    history_.record(end, records, frames);
}

void AudioGraph::renderVoice(std::size_t v, int count) noexcept
{
    if (endUnsent_[v])
        reportEnd(static_cast<int>(v), endUnsentGeneration_[v]);
    float* left = voiceAudio_[v].get();
    float* right = left + RenderHistory::kAudioFrames;
    // The block's place in the voice's ring, in at most two pieces: a masked index per sample
    // keeps the compiler from vectorising the copies.
    const auto start = static_cast<int>(deviceFrame_ & (RenderHistory::kAudioFrames - 1));
    const int first = std::min<int>(count, static_cast<int>(RenderHistory::kAudioFrames) - start);
    // Each piece is the block's frames [from, to), at ring index base + i.
    const auto eachPiece = [start, first, count](auto&& piece) {
        piece(0, first, start);
        if (first < count)
            piece(first, count, start - static_cast<int>(RenderHistory::kAudioFrames));
    };
    if (keptUntil_[v] > deviceFrame_) {
        // What it had rendered here before the rewind.
        eachPiece([&](int from, int to, int base) {
            for (int i = from; i < to; ++i) {
                mixLeft_[i] += left[base + i];
                mixRight_[i] += right[base + i];
            }
        });
        return;
    }
    GraphVoice& voice = *voices_[v];
    const bool fading = oldFadeLeft_[v] > 0;
    // Four of the five voices are idle most of the time: they add nothing, so there is nothing to
    // clear for them.
    if (fading || !voice.quiet()) {
        std::fill(voiceLeft_.get(), voiceLeft_.get() + count, 0.0f);
        std::fill(voiceRight_.get(), voiceRight_.get() + count, 0.0f);
    }
    if (fading) {
        // What it had rendered here before it went back, read before this block overwrites it.
        const int frames = std::min(count, oldFadeLeft_[v]);
        for (int i = 0; i < frames; ++i) {
            const auto at
                = static_cast<std::size_t>((deviceFrame_ + i) & (RenderHistory::kAudioFrames - 1));
            const float weight = static_cast<float>(oldFadeLeft_[v] - i)
                / static_cast<float>(GraphVoice::kDeclickFrames + 1);
            voiceLeft_[i] = left[at] * weight;
            voiceRight_[i] = right[at] * weight;
        }
        oldFadeLeft_[v] -= frames;
    }
    if (voice.render(deviceFrame_, voiceLeft_.get(), voiceRight_.get(), count))
        reportEnd(static_cast<int>(v), voice.generation());
    const int64_t end = deviceFrame_ + count;
    if (!fading && !voice.busy()) {
        // A voice that neither sounded nor played out a tail added nothing. Its ring holds
        // silence once a whole ring's length has passed since it last held sound.
        if (deviceFrame_ < soundInRingUntil_[v] + RenderHistory::kAudioFrames) {
            eachPiece([&](int from, int to, int base) {
                std::fill(left + base + from, left + base + to, 0.0f);
                std::fill(right + base + from, right + base + to, 0.0f);
            });
        }
        return;
    }
    soundInRingUntil_[v] = std::max(soundInRingUntil_[v], end);
    for (int i = 0; i < count; ++i) {
        mixLeft_[i] += voiceLeft_[i];
        mixRight_[i] += voiceRight_[i];
    }
    eachPiece([&](int from, int to, int base) {
        std::copy(voiceLeft_.get() + from, voiceLeft_.get() + to, left + base + from);
        std::copy(voiceRight_.get() + from, voiceRight_.get() + to, right + base + from);
    });
}

void AudioGraph::renderBlocks(float* out, int frames, bool offline)
{
    flushDenormalsToZero();
    if (deviceFrame_ >= rewindTakesCommandsUntil_)
        takeCommands();
    for (int64_t& until : rewindWaitsUntil_) {
        if (until >= 0 && deviceFrame_ >= until)
            until = -1; // the output has stopped asking: the commands go as in render()
    }
    while (frames > 0) {
        int count = std::min(frames, config_.maxBlock);
        applyHeld(deviceFrame_);
        // A schedule that waits for its start frame starts on it, not at the next block; a voice
        // that plays what it had rendered renders again from the frame its state belongs to.
        count = framesToKeptEnd(framesToHeldStart(deviceFrame_, count));
        if (offline) {
            for (std::size_t v = 0; v < voices_.size(); ++v) {
                if (keptUntil_[v] <= deviceFrame_)
                    voices_[v]->prefetch(count);
            }
        }
        std::fill(mixLeft_.get(), mixLeft_.get() + count, 0.0f);
        std::fill(mixRight_.get(), mixRight_.get() + count, 0.0f);
        for (std::size_t v = 0; v < voices_.size(); ++v)
            renderVoice(v, count);
        // The samples' bits without their signs, or-ed together, are nonzero exactly when a
        // sample is: no branch per sample, so the loop vectorises.
        uint32_t bits = 0;
        for (int i = 0; i < count; ++i) {
            const float left = std::clamp(mixLeft_[i], -1.0f, 1.0f);
            const float right = std::clamp(mixRight_[i], -1.0f, 1.0f);
            out[2 * i] = left;
            out[2 * i + 1] = right;
            bits |= (std::bit_cast<uint32_t>(left) | std::bit_cast<uint32_t>(right)) & 0x7fffffffu;
        }
        soundedLastBlock_.store(bits != 0, std::memory_order_relaxed);
        recordBlock(count);
        out += 2 * count;
        frames -= count;
        deviceFrame_ += count;
        // After a rewind the graph renders again what it had rendered: the frame it reports
        // stays where it was until it passes it.
        if (deviceFrame_ > deviceFramePublished_.load(std::memory_order_relaxed))
            deviceFramePublished_.store(deviceFrame_, std::memory_order_release);
    }
}

void AudioGraph::reportEnd(int voice, int64_t generation) noexcept
{
    const auto slot = static_cast<std::size_t>(voice);
    endUnsent_[slot] = !events_.push(EndEvent{static_cast<VoiceId>(voice), generation});
    endUnsentGeneration_[slot] = generation;
    events_.publish();
}

void AudioGraph::render(float* out, int frames) noexcept
{
    renderBlocks(out, frames, false);
}

void AudioGraph::renderOffline(float* out, int frames)
{
    renderBlocks(out, frames, true);
}

} // namespace velvora
