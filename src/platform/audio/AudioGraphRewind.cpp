// Rewind planning for outputs that can replace audio they queued: what the commands held do to
// each voice, where each voice can go back to, and the going back itself. Runs on the render
// thread when the output calls rewindForCommands(); plain and allocation-free.

#include "platform/audio/AudioGraph.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velvora {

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
                plan.soundsUntil[v] = std::max(plan.soundsUntil[v], command.startDeviceFrame);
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
    const RewindPlan& plan, int64_t earliest, int64_t retuneSpacing) const noexcept
{
    std::array<int64_t, kVoiceCount> targets{};
    targets.fill(-1);
    const bool retuneDue = earliest - lastRetuneAt_ >= retuneSpacing;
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

int64_t AudioGraph::rewindForCommands(int64_t earliest, double retuneSpacing) noexcept
{
    takeCommands();
    rewindTakesCommandsUntil_ = deviceFrame_ + config_.sampleRate / 10;
    const RewindPlan plan = planRewind(earliest);
    for (std::size_t v = 0; v < plan.waits.size(); ++v)
        rewindWaitsUntil_[v] = plan.waits[v] ? deviceFrame_ + config_.sampleRate / 10 : -1;
    const auto targets
        = rewindTargets(plan, earliest, std::llround(retuneSpacing * sampleRate()));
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

} // namespace velvora
