#include "platform/audio/PortAudioOutput.h"

#include "platform/audio/AudioGraph.h"
#include "platform/audio/NullOutput.h"

#include <portaudio.h>

namespace velvora {

namespace {
int renderCallback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
    PaStreamCallbackFlags, void* user)
{
    static_cast<AudioGraph*>(user)->render(static_cast<float*>(output), static_cast<int>(frames));
    return paContinue;
}
} // namespace

PortAudioOutput::PortAudioOutput(AudioGraph& graph)
    : graph_(graph)
{
}

PortAudioOutput::~PortAudioOutput()
{
    stop();
    if (initialized_)
        Pa_Terminate();
}

bool PortAudioOutput::start()
{
    if (stream_)
        return true;
    if (!initialized_) {
        if (Pa_Initialize() != paNoError)
            return false;
        initialized_ = true;
    }
    const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
    if (device == paNoDevice)
        return false;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    PaStreamParameters parameters{};
    parameters.device = device;
    parameters.channelCount = 2;
    parameters.sampleFormat = paFloat32;
    parameters.suggestedLatency = info ? info->defaultLowOutputLatency : 0.02;
    PaStream* stream = nullptr;
    if (Pa_OpenStream(&stream, nullptr, &parameters, graph_.sampleRate(),
            static_cast<unsigned long>(graph_.config().maxBlock), paNoFlag, &renderCallback,
            &graph_)
        != paNoError)
        return false;
    if (Pa_StartStream(stream) != paNoError) {
        Pa_CloseStream(stream);
        return false;
    }
    stream_ = stream;
    return true;
}

void PortAudioOutput::stop()
{
    if (!stream_)
        return;
    Pa_StopStream(static_cast<PaStream*>(stream_));
    Pa_CloseStream(static_cast<PaStream*>(stream_));
    stream_ = nullptr;
}

std::unique_ptr<AudioOutput> createDefaultOutput(AudioGraph& graph)
{
    auto device = std::make_unique<PortAudioOutput>(graph);
    if (device->start())
        return device;
    device.reset();
    auto null = std::make_unique<NullOutput>(graph);
    null->start();
    return null;
}

} // namespace velvora
