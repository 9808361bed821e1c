#include "platform/audio/PortAudioOutput.h"

#include "platform/audio/AudioGraph.h"
#include "platform/audio/NullOutput.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <portaudio.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

namespace velvora {

namespace {

// ALSA and JACK, which PortAudio probes on every start, write dozens of lines about devices and
// servers that are not there to standard error. Their own hooks take those lines instead; the
// last one is kept, since after a failed start it is often the one that says why. The hooks are
// looked up at run time, so that neither library becomes a dependency of its own.
class LibraryMessages final {
public:
    static LibraryMessages& shared()
    {
        static LibraryMessages messages;
        return messages;
    }

    void install()
    {
        std::call_once(installed_, [] {
            using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
            using SetAlsaHandler = int (*)(AlsaHandler);
            using JackHandler = void (*)(const char*);
            using SetJackHandler = void (*)(JackHandler);
            if (auto set = reinterpret_cast<SetAlsaHandler>(
                    dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler")))
                set(&alsaMessage);
            for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
                if (auto set = reinterpret_cast<SetJackHandler>(dlsym(RTLD_DEFAULT, name)))
                    set(&jackMessage);
            }
        });
    }

    // The last message since the last call.
    std::string take()
    {
        std::lock_guard lock(mutex_);
        std::string last = last_;
        last_.clear();
        return last;
    }

private:
    static void alsaMessage(const char*, int, const char*, int, const char* format, ...)
    {
        char line[512];
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(line, sizeof line, format, arguments);
        va_end(arguments);
        shared().keep(line);
    }
    static void jackMessage(const char* message) { shared().keep(message); }

    void keep(const char* message)
    {
        // May come from an audio thread: never wait for the lock, rather lose the line.
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (lock.owns_lock() && message && *message)
            last_.assign(message, strnlen(message, 512));
    }

    std::once_flag installed_;
    std::mutex mutex_;
    std::string last_;
};

double secondsNow() noexcept
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Asks for FIFO scheduling of the calling thread unless it has a real-time policy already (as
// JACK's threads do). Without the right to it the thread simply stays as it is.
void askForRealtime() noexcept
{
    int policy = 0;
    sched_param current{};
    if (pthread_getschedparam(pthread_self(), &policy, &current) == 0
        && (policy == SCHED_FIFO || policy == SCHED_RR))
        return;
    int priority = 70;
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
        && limit.rlim_cur > 0)
        priority = std::min<int>(priority, static_cast<int>(limit.rlim_cur));
    sched_param wanted{};
    wanted.sched_priority = std::max(priority, sched_get_priority_min(SCHED_FIFO));
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &wanted);
}

std::string describe(PaError error)
{
    std::string text = Pa_GetErrorText(error);
    if (error == paUnanticipatedHostError) {
        if (const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
            host && host->errorText && *host->errorText)
            text += std::string(": ") + host->errorText;
    }
    return "PortAudio: " + text;
}

} // namespace

struct PortAudioCallback {
    static int run(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
        PaStreamCallbackFlags flags, void* user)
    {
        auto& self = *static_cast<PortAudioOutput*>(user);
        const int count = static_cast<int>(frames);
        self.dropouts_.onCallback(
            secondsNow(), count, self.graph_.sampleRate(), (flags & paOutputUnderflow) != 0);
        if (!self.realtimeAsked_.exchange(true, std::memory_order_relaxed))
            askForRealtime();
        auto* out = static_cast<float*>(output);
        if (self.isHeldBack())
            std::fill(out, out + 2 * frames, 0.0f);
        else
            self.graph_.render(out, count);
        return paContinue;
    }
};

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

bool PortAudioOutput::fail(const std::string& reason)
{
    lastError_ = reason;
    if (std::string library = LibraryMessages::shared().take(); !library.empty())
        lastError_ += "; zuletzt gemeldet: " + library;
    // PortAudio lists the devices once, when it is initialised: the next start looks afresh for
    // a device that was plugged in or a server that came back.
    if (initialized_) {
        Pa_Terminate();
        initialized_ = false;
    }
    return false;
}

bool PortAudioOutput::start()
{
    if (stream_)
        return true;
    lastError_.clear();
    LibraryMessages::shared().install();
    (void)LibraryMessages::shared().take();
    if (!initialized_) {
        if (const PaError error = Pa_Initialize(); error != paNoError)
            return fail(describe(error));
        initialized_ = true;
    }
    const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
    if (device == paNoDevice)
        return fail("kein Ausgabegerät gefunden");
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    PaStreamParameters parameters{};
    parameters.device = device;
    parameters.channelCount = 2;
    parameters.sampleFormat = paFloat32;
    parameters.suggestedLatency
        = std::max(kSuggestedLatency, info ? info->defaultLowOutputLatency : 0.0);
    PaStream* stream = nullptr;
    if (const PaError error = Pa_OpenStream(&stream, nullptr, &parameters, graph_.sampleRate(),
            static_cast<unsigned long>(graph_.config().maxBlock), paNoFlag, &PortAudioCallback::run,
            this);
        error != paNoError)
        return fail(describe(error));
    const PaStreamInfo* opened = Pa_GetStreamInfo(stream);
    dropouts_.restart(opened ? opened->outputLatency : parameters.suggestedLatency);
    realtimeAsked_.store(false, std::memory_order_relaxed);
    if (const PaError error = Pa_StartStream(stream); error != paNoError) {
        Pa_CloseStream(stream);
        return fail(describe(error));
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

std::unique_ptr<AudioOutput> createDeviceOutput(AudioGraph& graph)
{
    return std::make_unique<PortAudioOutput>(graph);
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
