#include "platform/audio/PortAudioOutput.h"

#include "platform/audio/AudioGraph.h"
#include "platform/audio/SoundErrorText.h"
#include "platform/audio/SteadyClock.h"
#include "platform/sched/ThreadPriority.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <portaudio.h>
#include <thread>

namespace velvora {

namespace {

// ALSA and JACK, which PortAudio probes on every start, write dozens of lines about devices and
// servers that are not there to standard error. Their own hooks take those lines instead; the
// last one is kept, since after a failed start it is often the one that says why. The hooks are
// looked up at run time, so that neither library becomes a dependency of its own.
//
// ALSA reports an underrun from inside the audio callback, so keeping a line never waits and
// never allocates: it goes into a fixed buffer, or is dropped while a reader copies it out.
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
        while (busy_.test_and_set(std::memory_order_acquire))
            std::this_thread::yield();
        std::string last(last_, length_);
        length_ = 0;
        busy_.clear(std::memory_order_release);
        return last;
    }

private:
    static constexpr std::size_t kLineLength = 512;

    static void alsaMessage(const char*, int, const char*, int, const char* format, ...)
    {
        char line[kLineLength];
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(line, sizeof line, format, arguments);
        va_end(arguments);
        shared().keep(line);
    }
    static void jackMessage(const char* message) { shared().keep(message); }

    void keep(const char* message) noexcept
    {
        if (!message || !*message || busy_.test_and_set(std::memory_order_acquire))
            return;
        length_ = strnlen(message, kLineLength);
        std::memcpy(last_, message, length_);
        busy_.clear(std::memory_order_release);
    }

    std::once_flag installed_;
    std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
    char last_[kLineLength] = {};
    std::size_t length_ = 0;
};

std::string describe(PaError error)
{
    std::string text = Pa_GetErrorText(error);
    if (error == paUnanticipatedHostError) {
        if (const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
            host && host->errorText && *host->errorText)
            text += std::string(": ") + host->errorText;
    }
    return "PortAudio: " + portAudioErrorText(error) + libraryWords(text);
}

} // namespace

struct PortAudioCallback {
    static int run(const void*, void* output, unsigned long frames,
        const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags, void* user)
    {
        auto& self = *static_cast<PortAudioOutput*>(user);
        const int count = static_cast<int>(frames);
        // Held back, the output may belong to a graph that is gone: nothing of it is touched.
        const bool held = self.isHeldBack();
        self.dropouts_.onCallback(steadySeconds(), count, self.rate_,
            (flags & paOutputUnderflow) != 0, !held && self.graph_.soundedLastBlock());
        if (!self.callbackThreadKnown_.load(std::memory_order_relaxed)) {
            // Its scheduling is raised from the starting thread: no system call in here.
            self.callbackThread_ = pthread_self();
            self.callbackThreadKnown_.store(true, std::memory_order_release);
        }
        auto* out = static_cast<float*>(output);
        if (held) {
            std::fill(out, out + 2 * frames, 0.0f);
            return paContinue;
        }
        // The first frame rendered now reaches the device at outputBufferDacTime; some host APIs
        // leave the times at 0 or report nonsense, so only a plausible delay counts.
        const double delay = time ? time->outputBufferDacTime - time->currentTime : 0.0;
        if (delay > 0.0 && delay < 1.0) {
            self.graph_.noteHeard(
                self.graph_.deviceFrame() - std::llround(delay * self.rate_), steadySeconds());
        }
        self.graph_.render(out, count);
        return paContinue;
    }
};

PortAudioOutput::PortAudioOutput(AudioGraph& graph)
    : graph_(graph)
    , rate_(graph.sampleRate())
    , maxBlock_(graph.config().maxBlock)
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
        lastError_ += libraryWords("zuletzt gemeldet: " + library);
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
    if (const PaError error = Pa_OpenStream(&stream, nullptr, &parameters, rate_,
            static_cast<unsigned long>(maxBlock_), paNoFlag, &PortAudioCallback::run, this);
        error != paNoError)
        return fail(describe(error));
    const PaStreamInfo* opened = Pa_GetStreamInfo(stream);
    dropouts_.restart(opened ? opened->outputLatency : parameters.suggestedLatency);
    callbackThreadKnown_.store(false, std::memory_order_relaxed);
    if (const PaError error = Pa_StartStream(stream); error != paNoError) {
        Pa_CloseStream(stream);
        return fail(describe(error));
    }
    stream_ = stream;
    raiseCallbackPriority();
    return true;
}

void PortAudioOutput::raiseCallbackPriority()
{
    // The first callback comes within a period or two; one that takes longer keeps its
    // scheduling, which costs safety margin but no sound.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!callbackThreadKnown_.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() > until)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    (void)askForRealtime(callbackThread_);
}

void PortAudioOutput::stop()
{
    if (!stream_)
        return;
    Pa_StopStream(static_cast<PaStream*>(stream_));
    Pa_CloseStream(static_cast<PaStream*>(stream_));
    stream_ = nullptr;
}

} // namespace velvora
