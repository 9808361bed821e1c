#include "platform/audio/AudioGraph.h"

#include "platform/audio/AudioOutput.h"
#include "platform/audio/DecodeCache.h"
#include "platform/audio/DecodePool.h"
#include "platform/audio/SteadyClock.h"
#include "platform/sched/ScopedSteps.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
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
// Commands one rewind can take; the rest wait for the next render, where they apply anyway.
constexpr std::size_t kRewindCommands = 1024;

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
    if (config_.decodeThreads)
        pool_ = std::make_unique<DecodePool>(2);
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
    taken_ = std::make_unique<Command[]>(kRewindCommands);
}

AudioGraph::~AudioGraph()
{
    if (output_)
        output_->stop();
}

void AudioGraph::setOutput(std::unique_ptr<AudioOutput> output)
{
    if (output_)
        output_->stop();
    output_ = std::move(output);
    dropoutsReported_ = 0;
    dropoutsEverReported_ = false;
}

void AudioGraph::ensureOutputRunning()
{
    if (output_ && !output_->isRunning())
        (void)output_->start();
}

void AudioGraph::decodeAhead(DecodeCache* source, int64_t sourceStart)
{
    // Decoding may start before the render thread gets to the schedule.
    if (source)
        source->expectJump(sourceStart);
}

void AudioGraph::post(const Command& command)
{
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
            return earlier.type == Type::schedule || earlier.type == Type::scheduleStems
                || earlier.type == Type::loop || earlier.type == Type::pause
                || earlier.type == Type::resume;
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
    decodeAhead(source, sourceStart);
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
        decodeAhead(sources[stem], sourceStart);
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
    post({.type = Command::Type::loop, .voice = voice, .a = start, .b = count});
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
    for (const Command& command : pending_) {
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
    std::erase_if(retired_, [this, applied](const auto& entry) {
        return entry.first <= applied || !mayBeReferenced(entry.second.get());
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
    onDropouts_ = std::move(handler);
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
    if (!onDropouts_ || !output_ || !pumpScheduler_)
        return;
    const int64_t total = output_->dropouts();
    if (total <= dropoutsReported_)
        return;
    const double now = pumpScheduler_->now();
    if (dropoutsEverReported_ && now - dropoutsReportedAt_ < kDropoutReportInterval)
        return;
    dropoutsReported_ = total;
    dropoutsReportedAt_ = now;
    dropoutsEverReported_ = true;
    onDropouts_(total);
}

VoiceSnapshot AudioGraph::snapshot(VoiceId voice) const noexcept
{
    return voices_[static_cast<std::size_t>(voice)]->snapshot();
}

void AudioGraph::applyCommands() noexcept
{
    while (auto command = commands_.pop())
        apply(*command);
}

void AudioGraph::apply(const Command& command) noexcept
{
    if (command.type == Command::Type::batchEnd) {
        appliedBatches_.store(command.generation, std::memory_order_release);
        return;
    }
    lastCommandAt_[static_cast<std::size_t>(command.voice)] = deviceFrame_;
    GraphVoice& target = voice(command.voice);
    switch (command.type) {
    case Command::Type::schedule:
        static_cast<FileVoice&>(target).schedule(
            command.source, command.generation, command.a, command.b, command.c);
        break;
    case Command::Type::scheduleStems:
        static_cast<StemVoice&>(target).schedule(
            command.sources, command.counts, command.generation, command.a, command.c);
        break;
    case Command::Type::level:
        static_cast<StemVoice&>(target).setLevel(static_cast<int>(command.a), command.value);
        break;
    case Command::Type::loop:
        target.setLoop(command.a, command.b);
        break;
    case Command::Type::pause:
        target.pause();
        break;
    case Command::Type::resume:
        target.resume(command.c);
        break;
    case Command::Type::stop:
        target.stop();
        break;
    case Command::Type::rate:
        target.setRate(command.value);
        break;
    case Command::Type::gain:
        target.setGain(command.value);
        break;
    case Command::Type::batchEnd:
        break;
    }
}

int64_t AudioGraph::rewindTarget(int64_t earliest, const std::array<bool, kVoiceCount>& replaced,
    const std::array<bool, kVoiceCount>& paused) const noexcept
{
    int64_t from = earliest;
    for (std::size_t v = 0; v < replaced.size(); ++v) {
        if (!replaced[v])
            from = std::max(from, lastBusyEnd_[v]); // it must sound on as it did
        else if (paused[v])
            from = std::max(from, lastCommandAt_[v]); // it holds where its schedule was then
    }
    if (from >= deviceFrame_)
        return -1;
    return history_.boundaryAtOrAfter(from);
}

int64_t AudioGraph::rewindForCommands(int64_t earliest) noexcept
{
    std::size_t count = 0;
    while (count < kRewindCommands) {
        auto command = commands_.pop();
        if (!command)
            break;
        taken_[count++] = *command;
    }
    // Which voices the commands silence where they were: a schedule or stop replaces what a
    // voice that plays on would have played; a pause holds it at the position it had then. A
    // voice whose schedule has run out keeps what it rendered up to its end: the end of a track
    // is heard to the last frame, whatever follows it.
    std::array<bool, kVoiceCount> replaced{};
    std::array<bool, kVoiceCount> paused{};
    bool changes = false;
    for (std::size_t i = 0; i < count; ++i) {
        const Command& command = taken_[i];
        const auto v = static_cast<std::size_t>(command.voice);
        const VoiceState state = voices_[v]->state();
        const bool live = state == VoiceState::playing || state == VoiceState::waiting;
        switch (command.type) {
        case Command::Type::schedule:
        case Command::Type::scheduleStems:
        case Command::Type::stop:
            replaced[v] = replaced[v] || live;
            paused[v] = false;
            changes = true;
            break;
        case Command::Type::pause:
            if (!replaced[v] && live) {
                replaced[v] = true;
                paused[v] = true;
            }
            changes = true;
            break;
        case Command::Type::resume:
            changes = true;
            break;
        default:
            break;
        }
    }
    int64_t back = 0;
    const int64_t target = changes ? rewindTarget(earliest, replaced, paused) : -1;
    if (target >= 0 && target < deviceFrame_) {
        const auto& then = history_.voicesAt(target);
        for (std::size_t v = 0; v < replaced.size(); ++v) {
            if (paused[v])
                voices_[v]->rewindTo(then[v].heard, then[v].state);
            else if (replaced[v])
                voices_[v]->silence();
            lastBusyEnd_[v] = std::min(lastBusyEnd_[v], target);
        }
        back = deviceFrame_ - target;
        deviceFrame_ = target;
        history_.truncate(target);
        oldFadeLeft_ = GraphVoice::kDeclickFrames;
    }
    for (std::size_t i = 0; i < count; ++i)
        apply(taken_[i]);
    return back;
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

void AudioGraph::recordBlock(const float* out, int frames) noexcept
{
    std::array<RenderHistory::VoiceRecord, kVoiceCount> records;
    const int64_t end = deviceFrame_ + frames;
    for (std::size_t v = 0; v < records.size(); ++v) {
        const GraphVoice& each = *voices_[v];
        records[v] = {each.generation(), each.heardPosition(), each.state(), each.busy()};
        if (each.busy())
            lastBusyEnd_[v] = end;
    }
    history_.record(end, records, out, frames);
}

void AudioGraph::renderBlocks(float* out, int frames, bool offline)
{
    flushDenormalsToZero();
    applyCommands();
    while (frames > 0) {
        const int count = std::min(frames, config_.maxBlock);
        if (offline) {
            for (auto& voice : voices_)
                voice->prefetch(count);
        }
        std::fill(mixLeft_.get(), mixLeft_.get() + count, 0.0f);
        std::fill(mixRight_.get(), mixRight_.get() + count, 0.0f);
        if (oldFadeLeft_ > 0) {
            // What was rendered here before the rewind, read before this block overwrites it.
            const int fading = std::min(count, oldFadeLeft_);
            for (int i = 0; i < fading; ++i) {
                const float weight = static_cast<float>(oldFadeLeft_ - i)
                    / static_cast<float>(GraphVoice::kDeclickFrames + 1);
                mixLeft_[i] += history_.audio(deviceFrame_ + i, 0) * weight;
                mixRight_[i] += history_.audio(deviceFrame_ + i, 1) * weight;
            }
            oldFadeLeft_ -= fading;
        }
        for (int v = 0; v < kVoiceCount; ++v) {
            if (endUnsent_[static_cast<std::size_t>(v)])
                reportEnd(v, endUnsentGeneration_[static_cast<std::size_t>(v)]);
            GraphVoice& voice = *voices_[static_cast<std::size_t>(v)];
            if (voice.render(deviceFrame_, mixLeft_.get(), mixRight_.get(), count))
                reportEnd(v, voice.generation());
        }
        bool sounded = false;
        for (int i = 0; i < count; ++i) {
            out[2 * i] = std::clamp(mixLeft_[i], -1.0f, 1.0f);
            out[2 * i + 1] = std::clamp(mixRight_[i], -1.0f, 1.0f);
            sounded = sounded || out[2 * i] != 0.0f || out[2 * i + 1] != 0.0f;
        }
        soundedLastBlock_.store(sounded, std::memory_order_relaxed);
        recordBlock(out, count);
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
