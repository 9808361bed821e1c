// The render thread's side of the commands: takes them from the ring, holds back a schedule that
// waits for its start frame or its first audio (and what its voice posted behind it), applies the
// rest to the voices and tells the main thread which batches are taken. Runs on the render thread
// (and in renderOffline() on the caller's); plain and allocation-free.

#include "platform/audio/AudioGraph.h"
#include "platform/audio/DecodeCache.h"

#include <algorithm>
#include <cmath>

namespace velvora {

namespace {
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
} // namespace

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
            || decodedThroughLoop(
                *source, command.sourceStart, count, command.loopStart, command.loopCount);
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
    if (now >= std::max(command.startDeviceFrame, command.seenAt) + patience)
        return false;
    if (inRewind) {
        // The rewrite renders the queue from the start frame on at once: at 1.5 that reads half as
        // much again of the source as it plays, the stretcher reads up to a process block ahead
        // of what it gives, and a start's worth beyond that is what the voice looks ahead for when
        // it starts, and what the decoding threads have to bring the next chunk meanwhile.
        const int64_t rewritten
            = std::max<int64_t>(deviceFrame_ - std::max(now, command.startDeviceFrame), 0);
        const double rate = target.rate();
        const int64_t reads = static_cast<int64_t>(std::ceil(static_cast<double>(rewritten) * rate))
            + (rate == 1.0 ? 0 : Stretcher::kMaxProcess) + GraphVoice::kStartReadyFrames;
        return !startDecoded(command, reads);
    }
    return command.startDeviceFrame > now || !startDecoded(command, GraphVoice::kStartReadyFrames);
}

int AudioGraph::framesToHeldStart(int64_t now, int limit) const noexcept
{
    int64_t frames = limit;
    for (std::size_t i = 0; i < heldCount_; ++i) {
        const Command& command = held_[i];
        if (command.schedules() && command.startDeviceFrame > now)
            frames = std::min(frames, command.startDeviceFrame - now);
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
        static_cast<FileVoice&>(target).schedule(command.source, command.generation,
            command.sourceStart, command.frameCount, command.startDeviceFrame);
        retuneOwedUntil_[v] = 0;
        break;
    case Type::scheduleStems:
        static_cast<StemVoice&>(target).schedule(command.sources, command.counts,
            command.generation, command.sourceStart, command.startDeviceFrame);
        retuneOwedUntil_[v] = 0;
        break;
    case Type::level:
        static_cast<StemVoice&>(target).setLevel(command.levelIndex, command.value);
        break;
    case Type::loop:
        target.setLoop(command.loopStart, command.loopCount);
        break;
    case Type::pause:
        target.pause();
        break;
    case Type::resume:
        target.resume(command.startDeviceFrame);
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

} // namespace velvora
