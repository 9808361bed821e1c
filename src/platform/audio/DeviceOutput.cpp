/*
 * Starts the first output in an ordered list that will start, and passes stop, name, errors,
 * dropouts and hold-back through to it. createDeviceOutput() orders the list as PipeWire,
 * PulseAudio, then PortAudio. createDefaultOutput() falls back to a started NullOutput when none
 * of them starts.
 */
#include "platform/audio/DeviceOutput.h"

#include "platform/audio/NullOutput.h"
#include "platform/audio/PipeWireOutput.h"
#include "platform/audio/PortAudioOutput.h"
#include "platform/audio/PulseAudioOutput.h"

namespace velvora {

DeviceOutput::DeviceOutput(std::vector<std::unique_ptr<AudioOutput>> choices)
    : choices_(std::move(choices))
{
}

DeviceOutput::~DeviceOutput()
{
    stop();
}

bool DeviceOutput::start()
{
    // A way that still runs is kept. Only a way that stopped, or none at all, leads to a new pass
    // over the list.
    if (isRunning())
        return true;
    stop(); // a way whose server went away; the servers may have changed meanwhile
    lastError_.clear();
    // Each pass starts again from the front of the list, so an earlier way wins whenever it
    // starts. The failures are collected in lastError_, one per way in list order, joined by "; ".
    for (auto& choice : choices_) {
        // The hold-back is set before start(), so a way starts already held back whenever the
        // device is.
        choice->holdBack(isHeldBack());
        if (choice->start()) {
            running_ = choice.get();
            return true;
        }
        if (!lastError_.empty())
            lastError_ += "; ";
        // A way that gives no error text is named through its name() with a fixed message.
        lastError_ += choice->lastError().empty() ? choice->name() + " startet nicht"
                                                  : choice->lastError();
    }
    return false;
}

std::string DeviceOutput::lastError() const
{
    // Once the chosen way has stopped by itself, its own error is more current than what the last
    // start() collected.
    if (running_ && !running_->isRunning())
        return running_->lastError();
    return lastError_;
}

void DeviceOutput::stop()
{
    if (!running_)
        return;
    running_->stop();
    running_ = nullptr;
}

std::string DeviceOutput::name() const
{
    return running_ ? running_->name() : std::string("device");
}

int64_t DeviceOutput::dropouts() const
{
    int64_t total = 0; // each way counts over its whole life
    for (const auto& choice : choices_)
        total += choice->dropouts();
    return total;
}

void DeviceOutput::holdBack(bool held) noexcept
{
    // The base keeps the flag as well, because start() reads isHeldBack() to pass it on to
    // whichever way it starts later.
    AudioOutput::holdBack(held);
    for (auto& choice : choices_)
        choice->holdBack(held);
}

std::unique_ptr<AudioOutput> createDeviceOutput(AudioGraph& graph)
{
    std::vector<std::unique_ptr<AudioOutput>> choices;
    choices.push_back(std::make_unique<PipeWireOutput>(graph));
    choices.push_back(std::make_unique<PulseAudioOutput>(graph));
    choices.push_back(std::make_unique<PortAudioOutput>(graph));
    return std::make_unique<DeviceOutput>(std::move(choices));
}

std::unique_ptr<AudioOutput> createDefaultOutput(AudioGraph& graph)
{
    auto device = createDeviceOutput(graph);
    if (device->start())
        return device;
    device.reset();
    auto null = std::make_unique<NullOutput>(graph);
    null->start();
    return null;
}

} // namespace velvora
