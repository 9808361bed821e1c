#include "platform/audio/PulseAudioOutput.h"

#include "platform/audio/AudioGraph.h"
#include "platform/audio/RealtimeScheduling.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/proplist.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

namespace velvora {

namespace {

constexpr int kChannels = 2;
constexpr std::size_t kFrameBytes = kChannels * sizeof(float);

double secondsNow() noexcept
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint32_t bytesFor(double seconds, int sampleRate)
{
    return static_cast<uint32_t>(std::lround(seconds * sampleRate)) * kFrameBytes;
}

} // namespace

// The client library calls these on its own thread with its lock held.
struct PulseAudioOutput::Callbacks {
    static void contextState(pa_context* context, void* user)
    {
        auto& self = *static_cast<PulseAudioOutput*>(user);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
            self.noticeLoss();
        pa_threaded_mainloop_signal(self.loop_, 0);
    }

    static void streamState(pa_stream* stream, void* user)
    {
        auto& self = *static_cast<PulseAudioOutput*>(user);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
            self.noticeLoss();
        pa_threaded_mainloop_signal(self.loop_, 0);
    }

    // Runs once on the library's thread without its lock, before the stream exists.
    static void raisePriority(pa_threaded_mainloop* loop, void* user)
    {
        askForRealtime();
        pa_threaded_mainloop_lock(loop);
        static_cast<PulseAudioOutput*>(user)->priorityAsked_ = true;
        pa_threaded_mainloop_signal(loop, 0);
        pa_threaded_mainloop_unlock(loop);
    }

    // The server wants `bytes` more: the graph renders straight into the server's memory.
    static void write(pa_stream* stream, std::size_t bytes, void* user)
    {
        auto& self = *static_cast<PulseAudioOutput*>(user);
        // Held back, the output may belong to a graph that is gone: nothing of it is touched.
        const bool held = self.isHeldBack();
        self.dropouts_.onCallback(secondsNow(), static_cast<int>(bytes / kFrameBytes), self.rate_,
            false, !held && self.graph_.soundedLastBlock());
        while (bytes >= kFrameBytes) {
            void* data = nullptr;
            std::size_t size = bytes;
            if (pa_stream_begin_write(stream, &data, &size) < 0 || !data || size < kFrameBytes)
                return;
            const auto frames = static_cast<int>(size / kFrameBytes);
            auto* out = static_cast<float*>(data);
            if (held)
                std::fill(out, out + kChannels * frames, 0.0f);
            else
                self.graph_.render(out, frames);
            if (pa_stream_write(stream, data, static_cast<std::size_t>(frames) * kFrameBytes,
                    nullptr, 0, PA_SEEK_RELATIVE)
                < 0)
                return;
            bytes -= static_cast<std::size_t>(frames) * kFrameBytes;
        }
    }

    static void underflow(pa_stream*, void* user)
    {
        auto& self = *static_cast<PulseAudioOutput*>(user);
        self.dropouts_.onGap(!self.isHeldBack() && self.graph_.soundedLastBlock());
    }
};

PulseAudioOutput::PulseAudioOutput(AudioGraph& graph)
    : graph_(graph)
    , rate_(graph.sampleRate())
{
}

PulseAudioOutput::~PulseAudioOutput()
{
    stop();
}

std::string PulseAudioOutput::lastError() const
{
    if (lost_.load(std::memory_order_acquire))
        return "PulseAudio: Verbindung zum Server verloren";
    return lastError_;
}

// On the library's thread with its lock held; during start() a failure is start()'s own to report.
void PulseAudioOutput::noticeLoss()
{
    if (playing_)
        lost_.store(true, std::memory_order_release);
}

bool PulseAudioOutput::fail(const std::string& reason)
{
    lastError_ = "PulseAudio: " + reason;
    close();
    return false;
}

bool PulseAudioOutput::waitUntilReady()
{
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(context_);
        if (!PA_CONTEXT_IS_GOOD(state))
            return false;
        if (state == PA_CONTEXT_READY) {
            if (!stream_)
                return true;
            const pa_stream_state_t streamState = pa_stream_get_state(stream_);
            if (!PA_STREAM_IS_GOOD(streamState))
                return false;
            if (streamState == PA_STREAM_READY)
                return true;
        }
        pa_threaded_mainloop_wait(loop_);
    }
}

bool PulseAudioOutput::start()
{
    if (isRunning())
        return true;
    close(); // what is left of a connection whose server went away
    lastError_.clear();
    loop_ = pa_threaded_mainloop_new();
    if (!loop_)
        return fail("kein Hauptschleifen-Thread");
    if (pa_threaded_mainloop_start(loop_) < 0)
        return fail("der Hauptschleifen-Thread startet nicht");
    pa_threaded_mainloop_lock(loop_);
    // The library's thread renders the graph: it asks for real-time scheduling now, before
    // anything is due.
    priorityAsked_ = false;
    pa_threaded_mainloop_once_unlocked(loop_, &Callbacks::raisePriority, this);
    while (!priorityAsked_)
        pa_threaded_mainloop_wait(loop_);

    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Velvora");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, "velvora");
    pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "music");
    context_
        = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Velvora", properties);
    pa_proplist_free(properties);
    if (!context_) {
        pa_threaded_mainloop_unlock(loop_);
        return fail("keine Verbindung möglich");
    }
    pa_context_set_state_callback(context_, &Callbacks::contextState, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0
        || !waitUntilReady()) {
        const std::string reason = pa_strerror(pa_context_errno(context_));
        pa_threaded_mainloop_unlock(loop_);
        return fail(reason);
    }

    const int rate = rate_;
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(rate), kChannels};
    stream_ = pa_stream_new(context_, "Velvora", &spec, nullptr);
    if (!stream_) {
        const std::string reason = pa_strerror(pa_context_errno(context_));
        pa_threaded_mainloop_unlock(loop_);
        return fail(reason);
    }
    pa_stream_set_state_callback(stream_, &Callbacks::streamState, this);
    pa_stream_set_write_callback(stream_, &Callbacks::write, this);
    pa_stream_set_underflow_callback(stream_, &Callbacks::underflow, this);
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = bytesFor(kTargetLatency, rate);
    attributes.prebuf = static_cast<uint32_t>(-1);
    attributes.minreq = bytesFor(kRequestInterval, rate);
    attributes.fragsize = static_cast<uint32_t>(-1);
    dropouts_.restart(kTargetLatency);
    // Early requests keep the sink's own latency at one request and the rest of the target in
    // our stream's queue: a sink that takes a large block at once would find a late queue short
    // and play a gap as long as its block.
    if (pa_stream_connect_playback(
            stream_, nullptr, &attributes, PA_STREAM_EARLY_REQUESTS, nullptr, nullptr)
            < 0
        || !waitUntilReady()) {
        const std::string reason = pa_strerror(pa_context_errno(context_));
        pa_threaded_mainloop_unlock(loop_);
        return fail(reason);
    }
    if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_))
        dropouts_.restart(static_cast<double>(granted->tlength) / kFrameBytes / rate);
    playing_ = true;
    pa_threaded_mainloop_unlock(loop_);
    return true;
}

void PulseAudioOutput::close()
{
    if (!loop_)
        return;
    pa_threaded_mainloop_lock(loop_);
    if (stream_) {
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    playing_ = false;
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    lost_.store(false, std::memory_order_release);
}

void PulseAudioOutput::stop()
{
    close();
}

} // namespace velvora
