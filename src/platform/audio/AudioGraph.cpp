#include "platform/audio/AudioGraph.h"

#include "platform/audio/AudioOutput.h"
#include "platform/audio/DecodeCache.h"
#include "platform/audio/DecodePool.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace velvora {

namespace {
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
}

void AudioGraph::ensureOutputRunning()
{
    if (output_ && !output_->isRunning())
        (void)output_->start();
}

void AudioGraph::decodeAhead(DecodeCache* source, int64_t sourceStart)
{
    // Decoding may start before the render thread gets to the schedule.
    if (source) {
        source->setReadHint(std::max<int64_t>(0, sourceStart - 8192));
        source->hurry();
    }
}

void AudioGraph::post(const Command& command)
{
    if (!overflow_.empty() || !commands_.push(command))
        overflow_.push_back(command);
    if (batchDepth_ == 0 && command.type != Command::Type::batchEnd)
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
    for (DecodeCache* source : sources)
        decodeAhead(source, sourceStart);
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
    post({.type = Command::Type::loop, .voice = voice, .a = start, .b = count});
}

void AudioGraph::pause(VoiceId voice)
{
    post({.type = Command::Type::pause, .voice = voice});
}

void AudioGraph::resume(VoiceId voice, int64_t startDeviceFrame)
{
    post({.type = Command::Type::resume, .voice = voice, .c = startDeviceFrame});
}

void AudioGraph::stop(VoiceId voice)
{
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
    Command end;
    end.type = Command::Type::batchEnd;
    end.generation = ++publishedBatches_;
    if (!overflow_.empty() || !commands_.push(end))
        overflow_.push_back(end);
    while (!overflow_.empty() && commands_.freeSpace() > 0) {
        (void)commands_.push(overflow_.front());
        overflow_.pop_front();
    }
    commands_.publish();
    collectRetired();
}

void AudioGraph::collectRetired()
{
    const int64_t applied = appliedBatches_.load(std::memory_order_acquire);
    std::erase_if(retired_, [applied](const auto& entry) { return entry.first <= applied; });
}

void AudioGraph::setEndHandler(VoiceId voice, std::function<void(int64_t)> handler)
{
    endHandlers_[static_cast<std::size_t>(voice)] = std::move(handler);
}

void AudioGraph::dispatchEvents()
{
    while (auto event = events_.pop()) {
        const auto& handler = endHandlers_[static_cast<std::size_t>(event->voice)];
        if (handler)
            handler(event->generation);
    }
    collectRetired();
}

VoiceSnapshot AudioGraph::snapshot(VoiceId voice) const noexcept
{
    return voices_[static_cast<std::size_t>(voice)]->snapshot();
}

void AudioGraph::applyCommands() noexcept
{
    while (auto command = commands_.pop()) {
        if (command->type == Command::Type::batchEnd) {
            appliedBatches_.store(command->generation, std::memory_order_release);
            continue;
        }
        GraphVoice& target = voice(command->voice);
        switch (command->type) {
        case Command::Type::schedule:
            static_cast<FileVoice&>(target).schedule(
                command->source, command->generation, command->a, command->b, command->c);
            break;
        case Command::Type::scheduleStems:
            static_cast<StemVoice&>(target).schedule(
                command->sources, command->counts, command->generation, command->a, command->c);
            break;
        case Command::Type::level:
            static_cast<StemVoice&>(target).setLevel(static_cast<int>(command->a), command->value);
            break;
        case Command::Type::loop:
            target.setLoop(command->a, command->b);
            break;
        case Command::Type::pause:
            target.pause();
            break;
        case Command::Type::resume:
            target.resume(command->c);
            break;
        case Command::Type::stop:
            target.stop();
            break;
        case Command::Type::rate:
            target.setRate(command->value);
            break;
        case Command::Type::gain:
            target.setGain(command->value);
            break;
        case Command::Type::batchEnd:
            break;
        }
    }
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
        for (int v = 0; v < kVoiceCount; ++v) {
            GraphVoice& voice = *voices_[static_cast<std::size_t>(v)];
            if (voice.render(deviceFrame_, mixLeft_.get(), mixRight_.get(), count)) {
                (void)events_.push(EndEvent{static_cast<VoiceId>(v), voice.generation()});
                events_.publish();
            }
        }
        for (int i = 0; i < count; ++i) {
            out[2 * i] = std::clamp(mixLeft_[i], -1.0f, 1.0f);
            out[2 * i + 1] = std::clamp(mixRight_[i], -1.0f, 1.0f);
        }
        out += 2 * count;
        frames -= count;
        deviceFrame_ += count;
        deviceFramePublished_.store(deviceFrame_, std::memory_order_release);
    }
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
