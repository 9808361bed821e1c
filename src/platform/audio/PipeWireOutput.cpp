#include "platform/audio/PipeWireOutput.h"

#include "platform/audio/AudioGraph.h"
#include "platform/audio/SoundErrorText.h"
#include "platform/audio/SteadyClock.h"
#include "platform/sched/ThreadPriority.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/stat.h>

namespace velvora {

namespace {

// A failed call's errno as the user reads it, with the system's words for the debug log.
std::string systemFailure(int error)
{
    return soundSystemErrorText(error) + libraryWords(std::strerror(error));
}

constexpr int kChannels = 2;
constexpr uint32_t kFrameBytes = kChannels * sizeof(float);

// The daemon's socket where the library looks for it. Building the library's context alone costs
// tens of milliseconds on a busy machine, so a desktop without PipeWire is told apart by the socket
// first; a name the library resolves in another way is left to it.
bool daemonSocketMayExist(std::string& path)
{
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    const std::string name = remote && *remote ? remote : "pipewire-0";
    if (name.front() == '/') {
        path = name;
    } else {
        const char* folder = nullptr;
        for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"}) {
            folder = std::getenv(variable);
            if (folder && *folder)
                break;
        }
        if (!folder || !*folder || name.find('/') != std::string::npos)
            return true;
        path = std::string(folder) + "/" + name;
    }
    struct stat status { };
    return ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

void initialiseOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

} // namespace

// What the library's callbacks need; they run on the loop's thread with its lock held, except
// process(), which runs on the real-time data thread.
struct PipeWireOutput::Listeners {
    PipeWireOutput* self = nullptr;
    pw_stream* stream = nullptr;
    spa_hook coreHook{};
    spa_hook streamHook{};
    spa_hook registryHook{};
    int syncSequence = -1;
    bool synced = false;
    bool sinkSeen = false;
    bool playing = false; // start() has succeeded
    // The graph's position, where the server says when each cycle begins and how long it is; set
    // on the loop thread, read by process().
    std::atomic<spa_io_position*> position{nullptr};
    pw_stream_state state = PW_STREAM_STATE_CONNECTING;
    std::string error;
    // What the data thread runs at, as PipeWire's real-time module left it: read there in the
    // first callback (dataThread is written before dataThreadRead is set) and said in the log on
    // the loop thread, which the event wakes.
    ThreadScheduling dataThread;
    std::atomic<bool> dataThreadRead{false};
    pw_loop* loop = nullptr;
    spa_source* dataThreadReadEvent = nullptr;
};

struct PipeWireOutput::Callbacks {
    // During start() a failure is start()'s own to report.
    static void noticeLoss(Listeners& listeners)
    {
        if (listeners.playing)
            listeners.self->lost_.store(true, std::memory_order_release);
    }

    static void coreError(void* user, uint32_t id, int, int result, const char* message)
    {
        auto& listeners = *static_cast<Listeners*>(user);
        if (id != PW_ID_CORE)
            return;
        listeners.error = soundSystemErrorText(-result)
            + libraryWords(message ? message : std::strerror(-result));
        listeners.state = PW_STREAM_STATE_ERROR;
        noticeLoss(listeners);
        pw_thread_loop_signal(listeners.self->loop_, false);
    }

    static void coreDone(void* user, uint32_t id, int sequence)
    {
        auto& listeners = *static_cast<Listeners*>(user);
        if (id == PW_ID_CORE && sequence == listeners.syncSequence) {
            listeners.synced = true;
            pw_thread_loop_signal(listeners.self->loop_, false);
        }
    }

    static void global(
        void* user, uint32_t, uint32_t, const char* type, uint32_t, const spa_dict* properties)
    {
        auto& listeners = *static_cast<Listeners*>(user);
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || !properties)
            return;
        const char* kind = spa_dict_lookup(properties, PW_KEY_MEDIA_CLASS);
        if (kind
            && (std::strncmp(kind, "Audio/Sink", 10) == 0
                || std::strcmp(kind, "Audio/Duplex") == 0))
            listeners.sinkSeen = true;
    }

    static void stateChanged(void* user, pw_stream_state, pw_stream_state state, const char* error)
    {
        auto& listeners = *static_cast<Listeners*>(user);
        listeners.state = state;
        if (error)
            listeners.error = error;
        if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED)
            noticeLoss(listeners);
        pw_thread_loop_signal(listeners.self->loop_, false);
    }

    static void ioChanged(void* user, uint32_t id, void* area, uint32_t size)
    {
        auto& listeners = *static_cast<Listeners*>(user);
        if (id == SPA_IO_Position)
            listeners.position.store(area && size >= sizeof(spa_io_position)
                    ? static_cast<spa_io_position*>(area)
                    : nullptr,
                std::memory_order_release);
    }

    // The first frame rendered now is heard the graph's delay (the sink's cycle and the device
    // behind it) and the stream's converter later than the server's last cycle began.
    static void noteHeard(AudioGraph& graph, pw_stream* stream)
    {
        pw_time time{};
        if (pw_stream_get_time_n(stream, &time, sizeof(time)) < 0 || time.rate.denom == 0
            || time.now <= 0)
            return;
        const int rate = graph.sampleRate();
        const double delay = static_cast<double>(time.delay) * time.rate.num / time.rate.denom
            + static_cast<double>(time.buffered) / rate;
        // time.now is on CLOCK_MONOTONIC, the steady clock's.
        graph.noteHeard(
            graph.deviceFrame() - std::llround(delay * rate), static_cast<double>(time.now) / 1e9);
    }

    // A cycle that the server ran without this stream, or one that finds no buffer to fill, is a
    // gap the sink played in place of the stream's sound.
    static void countGaps(Listeners& listeners, bool noBuffer, bool sounding)
    {
        DropoutCounter& dropouts = listeners.self->dropouts_;
        const double now = steadySeconds();
        const spa_io_position* position = listeners.position.load(std::memory_order_acquire);
        if (position && position->clock.rate.denom > 0) {
            const spa_io_clock& clock = position->clock;
            dropouts.onCycle(now, clock.id, clock.position, clock.duration,
                static_cast<int>(clock.rate.denom / std::max(clock.rate.num, 1u)), noBuffer,
                sounding);
        } else {
            dropouts.onCallback(now, kLatencyFrames, listeners.self->rate_, noBuffer, sounding);
        }
    }

    // On the data thread: system calls and an event's write, nothing that allocates or locks.
    static void readDataThreadScheduling(Listeners& listeners)
    {
        listeners.dataThread = ownScheduling();
        listeners.dataThreadRead.store(true, std::memory_order_release);
        pw_loop_signal_event(listeners.loop, listeners.dataThreadReadEvent);
    }

    // On the loop thread, once the data thread has read what it runs at.
    static void sayDataThreadScheduling(void* user, uint64_t)
    {
        auto& listeners = *static_cast<Listeners*>(user);
        if (listeners.dataThreadRead.load(std::memory_order_acquire))
            reportOutputScheduling(listeners.dataThread, "PipeWire");
    }

    // The server's cycle wants a buffer: the graph renders straight into the shared memory.
    static void process(void* user)
    {
        auto& listeners = *static_cast<Listeners*>(user);
        PipeWireOutput& self = *listeners.self;
        if (!listeners.dataThreadRead.load(std::memory_order_relaxed))
            readDataThreadScheduling(listeners);
        // Held back, the output may belong to a graph that is gone: nothing of it is touched.
        const bool held = self.isHeldBack();
        const bool sounding = !held && self.graph_.soundedLastBlock();
        pw_buffer* buffer = pw_stream_dequeue_buffer(listeners.stream);
        countGaps(listeners, buffer == nullptr, sounding);
        if (!buffer)
            return;
        spa_data& data = buffer->buffer->datas[0];
        if (!data.data || !data.chunk) {
            pw_stream_queue_buffer(listeners.stream, buffer);
            return;
        }
        uint32_t frames = data.maxsize / kFrameBytes;
        if (buffer->requested > 0)
            frames = std::min(frames, static_cast<uint32_t>(buffer->requested));
        auto* out = static_cast<float*>(data.data);
        if (held) {
            std::fill(out, out + kChannels * frames, 0.0f);
        } else {
            noteHeard(self.graph_, listeners.stream);
            self.graph_.render(out, static_cast<int>(frames));
        }
        data.chunk->offset = 0;
        data.chunk->stride = kFrameBytes;
        data.chunk->size = frames * kFrameBytes;
        pw_stream_queue_buffer(listeners.stream, buffer);
    }
};

PipeWireOutput::PipeWireOutput(AudioGraph& graph)
    : graph_(graph)
    , rate_(graph.sampleRate())
{
}

PipeWireOutput::~PipeWireOutput()
{
    stop();
}

std::string PipeWireOutput::lastError() const
{
    if (lost_.load(std::memory_order_acquire))
        return "PipeWire: Verbindung zum Server verloren";
    return lastError_;
}

bool PipeWireOutput::fail(const std::string& reason)
{
    lastError_ = "PipeWire: " + reason;
    close();
    return false;
}

bool PipeWireOutput::waitUntilSynced()
{
    timespec deadline{};
    pw_thread_loop_get_time(loop_, &deadline, int64_t{kAnswerTimeout} * SPA_NSEC_PER_SEC);
    while (!listeners_->synced) {
        if (listeners_->state == PW_STREAM_STATE_ERROR)
            return false;
        if (pw_thread_loop_timed_wait_full(loop_, &deadline) == -ETIMEDOUT) {
            listeners_->error = "der Server antwortet nicht";
            return false;
        }
    }
    return true;
}

bool PipeWireOutput::hasSink(std::string& reason)
{
    pw_registry* registry = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    if (!registry) {
        reason = listeners_->error;
        return false;
    }
    static const pw_registry_events registryEvents = [] {
        pw_registry_events events{};
        events.version = PW_VERSION_REGISTRY_EVENTS;
        events.global = &Callbacks::global;
        return events;
    }();
    pw_registry_add_listener(
        registry, &listeners_->registryHook, &registryEvents, listeners_.get());
    // The server lists every object it has before it answers the sync.
    listeners_->syncSequence = pw_core_sync(core_, PW_ID_CORE, 0);
    const bool answered = waitUntilSynced();
    spa_hook_remove(&listeners_->registryHook);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    if (answered && !listeners_->sinkSeen)
        listeners_->error = "kein Ausgabegerät";
    if (answered && listeners_->sinkSeen)
        return true;
    reason = listeners_->error;
    return false;
}

bool PipeWireOutput::waitUntilReady()
{
    timespec deadline{};
    pw_thread_loop_get_time(loop_, &deadline, int64_t{kAnswerTimeout} * SPA_NSEC_PER_SEC);
    for (;;) {
        switch (listeners_->state) {
        case PW_STREAM_STATE_PAUSED:
        case PW_STREAM_STATE_STREAMING:
            return true;
        case PW_STREAM_STATE_ERROR:
            return false;
        default:
            break;
        }
        if (pw_thread_loop_timed_wait_full(loop_, &deadline) == -ETIMEDOUT) {
            listeners_->error = "der Server antwortet nicht";
            return false;
        }
    }
}

bool PipeWireOutput::start()
{
    if (isRunning())
        return true;
    close(); // what is left of a connection whose daemon went away
    lastError_.clear();
    if (std::string socket; !daemonSocketMayExist(socket))
        return fail("kein Server antwortet (" + socket + " fehlt)");
    initialiseOnce();
    loop_ = pw_thread_loop_new("velvora-pipewire", nullptr);
    if (!loop_)
        return fail("kein Hauptschleifen-Thread");
    if (pw_thread_loop_start(loop_) < 0)
        return fail("der Hauptschleifen-Thread startet nicht");
    pw_thread_loop_lock(loop_);
    std::string reason;
    const bool opened
        = connectCore(reason) && hasSink(reason) && openStream(reason) && connectStream(reason);
    if (opened)
        listeners_->playing = true;
    pw_thread_loop_unlock(loop_);
    return opened || fail(reason);
}

bool PipeWireOutput::connectCore(std::string& reason)
{
    // The real-time configuration raises the data thread, on which the graph renders, to
    // real-time priority where the user may have it.
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
        pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (!context_) {
        reason = systemFailure(errno);
        return false;
    }
    core_ = pw_context_connect(context_, nullptr, 0);
    if (!core_) {
        reason = "kein Server antwortet" + libraryWords(std::strerror(errno));
        return false;
    }
    listeners_ = std::make_unique<Listeners>();
    listeners_->self = this;
    static const pw_core_events coreEvents = [] {
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.error = &Callbacks::coreError;
        events.done = &Callbacks::coreDone;
        return events;
    }();
    pw_core_add_listener(core_, &listeners_->coreHook, &coreEvents, listeners_.get());
    return true;
}

bool PipeWireOutput::openStream(std::string& reason)
{
    const std::string latency = std::to_string(kLatencyFrames) + "/" + std::to_string(rate_);
    stream_ = pw_stream_new(core_, "Velvora",
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
            PW_KEY_MEDIA_ROLE, "Music", PW_KEY_APP_NAME, "Velvora", PW_KEY_APP_ICON_NAME, "velvora",
            PW_KEY_NODE_LATENCY, latency.c_str(), nullptr));
    if (!stream_) {
        reason = systemFailure(errno);
        return false;
    }
    listeners_->stream = stream_;
    listeners_->loop = pw_thread_loop_get_loop(loop_);
    listeners_->dataThreadReadEvent = pw_loop_add_event(
        listeners_->loop, &Callbacks::sayDataThreadScheduling, listeners_.get());
    if (!listeners_->dataThreadReadEvent) {
        reason = systemFailure(errno);
        return false;
    }
    static const pw_stream_events streamEvents = [] {
        pw_stream_events events{};
        events.version = PW_VERSION_STREAM_EVENTS;
        events.state_changed = &Callbacks::stateChanged;
        events.process = &Callbacks::process;
        events.io_changed = &Callbacks::ioChanged;
        return events;
    }();
    pw_stream_add_listener(stream_, &listeners_->streamHook, &streamEvents, listeners_.get());
    return true;
}

bool PipeWireOutput::connectStream(std::string& reason)
{
    spa_audio_info_raw format{};
    format.format = SPA_AUDIO_FORMAT_F32;
    format.rate = static_cast<uint32_t>(rate_);
    format.channels = kChannels;
    format.position[0] = SPA_AUDIO_CHANNEL_FL;
    format.position[1] = SPA_AUDIO_CHANNEL_FR;
    uint8_t space[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, space, sizeof space);
    const spa_pod* parameters[]
        = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
    // Two cycles without a callback mean the sink played one without us.
    dropouts_.restart(2.0 * kLatencyFrames / rate_);
    const auto flags = static_cast<pw_stream_flags>(
        PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    if (pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, parameters, 1) < 0
        || !waitUntilReady()) {
        reason = listeners_->error.empty() ? "der Datenstrom öffnet sich nicht" : listeners_->error;
        return false;
    }
    return true;
}

void PipeWireOutput::close()
{
    if (!loop_)
        return;
    pw_thread_loop_lock(loop_);
    if (stream_) {
        // Destroying the stream stops its process callbacks before it returns.
        pw_stream_destroy(stream_);
        stream_ = nullptr;
    }
    if (listeners_ && listeners_->dataThreadReadEvent) {
        pw_loop_destroy_source(listeners_->loop, listeners_->dataThreadReadEvent);
        listeners_->dataThreadReadEvent = nullptr;
    }
    if (core_) {
        spa_hook_remove(&listeners_->coreHook);
        pw_core_disconnect(core_);
        core_ = nullptr;
    }
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    if (context_) {
        pw_context_destroy(context_);
        context_ = nullptr;
    }
    pw_thread_loop_destroy(loop_);
    loop_ = nullptr;
    listeners_.reset();
    lost_.store(false, std::memory_order_release);
}

void PipeWireOutput::stop()
{
    close();
}

} // namespace velvora
