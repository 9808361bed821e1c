/*
 * Plays silence into a PipeWire stream on a thread loop of its own. Each time the server's cycle
 * calls the stream, it compares the monotonic time of that call with the cycle's start from the
 * graph's position area. A cycle counts as late when the call comes more than one cycle after its
 * start, or when the graph position jumped past what the last cycle covered. The counts and the
 * longest delay are atomics for other threads to read.
 */
#include "support/ServerClockWatch.h"

#include "support/PipeWirePlayback.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pipewire/pipewire.h>

namespace velvora::test {

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;

// onProcess subtracts PipeWire's cycle nsec from this directly, so both are taken as
// CLOCK_MONOTONIC seconds.
double monotonicSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace

struct ServerClockWatch::Hooks {
    ServerClockWatch* self = nullptr;
    spa_hook streamHook{};
    std::atomic<spa_io_position*> position{nullptr};

    // Keeps the position area only when it is large enough, otherwise null, which onProcess takes
    // as no clock; the release store pairs with onProcess's acquire load.
    static void ioChanged(void* user, uint32_t id, void* area, uint32_t size)
    {
        auto& hooks = *static_cast<Hooks*>(user);
        if (id == SPA_IO_Position)
            hooks.position.store(area && size >= sizeof(spa_io_position)
                    ? static_cast<spa_io_position*>(area)
                    : nullptr,
                std::memory_order_release);
    }

    static void process(void* user) { static_cast<Hooks*>(user)->self->onProcess(); }
};

ServerClockWatch::ServerClockWatch()
{
    static std::once_flag once;
    // pw_init runs once per process however many watches are made.
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
    loop_ = pw_thread_loop_new("clock-watch", nullptr);
    if (!loop_)
        return;
    hooks_ = std::make_unique<Hooks>();
    hooks_->self = this;
    // The loop stays locked while the context, core and stream are built, so its callbacks cannot
    // run against a half-made watch; every path below unlocks it.
    pw_thread_loop_lock(loop_);
    if (pw_thread_loop_start(loop_) < 0) {
        pw_thread_loop_unlock(loop_);
        return;
    }
    // Real-time, as a player's stream is, so that the watch is started as soon as the server's
    // cycle begins.
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
        pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (context_)
        core_ = pw_context_connect(context_, nullptr, 0);
    if (core_) {
        // No shorter cycle than the players under test ask for.
        stream_ = pw_stream_new(core_, "clock-watch",
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                PW_KEY_NODE_LATENCY, "2048/48000", nullptr));
    }
    // events is static and built once; the hook in hooks_ ties this watch to the stream until the
    // stream is destroyed.
    if (stream_) {
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.io_changed = &Hooks::ioChanged;
            e.process = &Hooks::process;
            return e;
        }();
        pw_stream_add_listener(stream_, &hooks_->streamHook, &events, hooks_.get());
        // A stream that fails to connect is dropped, and the watch then gets no cycles at all.
        if (!connectStereoFloatPlayback(stream_, kRate)) {
            pw_stream_destroy(stream_);
            stream_ = nullptr;
        }
    }
    pw_thread_loop_unlock(loop_);
}

ServerClockWatch::~ServerClockWatch()
{
    if (!loop_)
        return;
    // Stream and core go under the lock; the loop thread is stopped before the context is
    // destroyed.
    pw_thread_loop_lock(loop_);
    if (stream_)
        pw_stream_destroy(stream_);
    if (core_)
        pw_core_disconnect(core_);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    if (context_)
        pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
}

void ServerClockWatch::onProcess()
{
    // Taken before any buffer work, so filling the buffer does not count as lateness.
    const double arrival = monotonicSeconds();
    if (pw_buffer* buffer = pw_stream_dequeue_buffer(stream_)) {
        spa_data& data = buffer->buffer->datas[0];
        if (data.data && data.chunk) {
            constexpr uint32_t kFrameBytes = kChannels * sizeof(float);
            // As many whole frames as fit, cut to what the server requested: a 16384-byte buffer
            // holds 2048 frames, and a request for 1024 makes 8192 bytes of silence.
            uint32_t frames = data.maxsize / kFrameBytes;
            if (buffer->requested > 0)
                frames = std::min(frames, static_cast<uint32_t>(buffer->requested));
            std::memset(data.data, 0, frames * kFrameBytes);
            data.chunk->offset = 0;
            data.chunk->stride = kFrameBytes;
            data.chunk->size = frames * kFrameBytes;
        }
        pw_stream_queue_buffer(stream_, buffer);
    }
    const spa_io_position* position = hooks_->position.load(std::memory_order_acquire);
    if (!position || position->clock.rate.denom == 0 || position->clock.duration == 0)
        return;
    const spa_io_clock& clock = position->clock;
    // Cycle length in seconds: 2048 frames at rate 1/48000 give about 42.7 ms.
    const double cycleSeconds
        = static_cast<double>(clock.duration) * clock.rate.num / clock.rate.denom;
    const double late = arrival - static_cast<double>(clock.nsec) / 1e9;
    // A cycle that follows without a gap begins where the last one ended, by its old length or
    // its new one.
    const bool skipped = known_ && clock.position > position_ + std::max(duration_, clock.duration);
    known_ = true;
    position_ = clock.position;
    duration_ = clock.duration;
    // From position 4096 with duration 2048, a next position of 6144 is in step and 8192 skips a
    // cycle; a skip, or a delay beyond one cycle, adds a late cycle.
    if (skipped || late > cycleSeconds)
        late_.fetch_add(1);
    // longest_ keeps the largest delay seen, whether it counted as late or not.
    if (late > longest_.load(std::memory_order_relaxed))
        longest_.store(late, std::memory_order_relaxed);
    // Only cycles with a usable clock are counted.
    cycles_.fetch_add(1);
}

} // namespace velvora::test
