/*
 * Plays a reference tone into the sound server, either over the PulseAudio protocol or as a native
 * PipeWire stream, each driven by its own server thread loop. start() creates the loop, connects,
 * opens a stereo float stream and waits up to kOpenLimit seconds for it to be ready, holding the
 * loop's lock except during short sleeps. Any failure stores error_ and tears everything down
 * through close(). The server's callback (write or process) asks fill() for frames and, while
 * changePending() reports a change, passes an estimate of the steady-clock second at which those
 * frames will play. fill() records each switch of sounding with that time under mutex_, and
 * changes() copies the records out.
 */
#include "heard_latency/ReferenceStream.h"

#include "heard_latency/StampedMonitor.h"
#include "support/PipeWirePlayback.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <pipewire/pipewire.h>
#include <pulse/context.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <thread>

namespace velvora::bench {

namespace {

// Marks a change whose play time could not be measured; fill() stores it as it is.
constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();
constexpr double kOpenLimit = 5.0; // seconds
// One stereo frame of 32-bit floats, 8 bytes; both callbacks count their buffers in it.
constexpr std::size_t kFrameBytes = 2 * sizeof(float);

// Waits, with `lock` held and released around each short sleep, until `done` holds; false when it
// fails or the time is up.
bool waitWithLock(const std::function<int()>& done, const std::function<void()>& unlock,
    const std::function<void()>& lock)
{
    // The deadline is fixed once, so the whole wait lasts at most 5000 ms however many rounds it
    // takes.
    const auto until = std::chrono::steady_clock::now()
        + std::chrono::milliseconds(static_cast<int>(kOpenLimit * 1000));
    for (;;) {
        // `done` answers in three ways: above 0 ready, 0 still pending, below 0 failed.
        const int state = done();
        if (state != 0)
            return state > 0;
        if (std::chrono::steady_clock::now() > until)
            return false;
        // Releasing the lock lets the server thread run its callbacks and move the state on. It is
        // taken again before the next check, so every return leaves the caller holding it.
        unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        lock();
    }
}

// Asks the server for a buffer of latency_ seconds in all, queue and sink together.
class PulseAudioReference final : public ReferenceStream {
public:
    explicit PulseAudioReference(double latency)
        : latency_(latency)
    {
    }
    ~PulseAudioReference() override { close(); }

    bool start() override
    {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_ || pa_threaded_mainloop_start(loop_) < 0)
            return fail("no main loop");
        // From here the lock is held; each exit below unlocks first, and close() then takes it on
        // its own.
        pa_threaded_mainloop_lock(loop_);
        const auto unlock = [this] { pa_threaded_mainloop_unlock(loop_); };
        const auto lock = [this] { pa_threaded_mainloop_lock(loop_); };
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "heard-latency reference");
        // NOAUTOSPAWN connects only to a server already running. Ready gives 1, a good state not
        // yet ready gives 0, and a failed or terminated one gives -1.
        if (!context_ || pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0
            || !waitWithLock(
                [this] {
                    const pa_context_state_t state = pa_context_get_state(context_);
                    return state == PA_CONTEXT_READY ? 1 : PA_CONTEXT_IS_GOOD(state) ? 0 : -1;
                },
                unlock, lock)) {
            unlock();
            return fail("no server");
        }
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
        stream_ = pa_stream_new(context_, "reference", &spec, nullptr);
        pa_stream_set_write_callback(stream_, &PulseAudioReference::write, this);
        // tlength is the whole latency in bytes, and minreq asks for refills a quarter of it at a
        // time; -1 leaves a field to the server.
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<uint32_t>(-1);
        attributes.tlength = bytesFor(latency_);
        attributes.prebuf = static_cast<uint32_t>(-1);
        attributes.minreq = bytesFor(latency_ / 4);
        attributes.fragsize = static_cast<uint32_t>(-1);
        // Interpolated timing with automatic updates lets write() ask pa_stream_get_latency
        // without a round trip to the server.
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_playback(stream_, nullptr, &attributes, flags, nullptr, nullptr) < 0
            || !waitWithLock(
                [this] {
                    const pa_stream_state_t state = pa_stream_get_state(stream_);
                    return state == PA_STREAM_READY ? 1 : PA_STREAM_IS_GOOD(state) ? 0 : -1;
                },
                unlock, lock)) {
            unlock();
            return fail("the stream does not open");
        }
        unlock();
        return true;
    }

    [[nodiscard]] std::string describe() const override
    {
        return "PulseAudio protocol raw stream, " + std::to_string(std::lround(latency_ * 1000))
            + " ms in all";
    }

private:
    // The seconds are rounded to whole frames before they are turned into bytes, so every size is
    // a multiple of 8.
    static uint32_t bytesFor(double seconds)
    {
        return static_cast<uint32_t>(std::lround(seconds * kRate) * kFrameBytes);
    }

    // Runs on the loop's thread. It keeps writing until fewer than a frame's bytes are wanted,
    // because the server may hand out less memory than was asked for.
    static void write(pa_stream* stream, std::size_t bytes, void* user)
    {
        auto& self = *static_cast<PulseAudioReference*>(user);
        while (bytes >= kFrameBytes) {
            // The latency is only queried while a change waits to be written; otherwise the time
            // stays NaN.
            double playsAt = kUnknown;
            if (self.changePending()) {
                // The time until what is written next plays: the queue and the sink's latency.
                pa_usec_t latency = 0;
                int negative = 0;
                // The sign flag turns a negative latency into an earlier play time.
                if (pa_stream_get_latency(stream, &latency, &negative) == 0)
                    playsAt = steadySeconds()
                        + (negative ? -1.0 : 1.0) * static_cast<double>(latency) / 1e6;
            }
            void* data = nullptr;
            std::size_t size = bytes;
            // When the server's memory is missing or smaller than a frame, the rest is left for
            // the next callback.
            if (pa_stream_begin_write(stream, &data, &size) < 0 || !data || size < kFrameBytes)
                return;
            // A partial frame at the end of the server's memory is left unwritten.
            const auto frames = static_cast<int>(size / kFrameBytes);
            self.fill(static_cast<float*>(data), frames, playsAt);
            if (pa_stream_write(stream, data, static_cast<std::size_t>(frames) * kFrameBytes,
                    nullptr, 0, PA_SEEK_RELATIVE)
                < 0)
                return;
            bytes -= static_cast<std::size_t>(frames) * kFrameBytes;
        }
    }

    bool fail(const std::string& reason)
    {
        error_ = "PulseAudio reference: " + reason;
        close();
        return false;
    }

    // Returns at once when nothing was started, so it may run after a failed start() and again
    // from the destructor. The write callback is cleared first so that no later callback reaches
    // this object.
    void close()
    {
        if (!loop_)
            return;
        pa_threaded_mainloop_lock(loop_);
        if (stream_) {
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }

    double latency_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
};

// Asks the graph to run this node with a cycle of quantum_ frames at kRate.
class PipeWireReference final : public ReferenceStream {
public:
    explicit PipeWireReference(int quantum)
        : quantum_(quantum)
    {
    }
    ~PipeWireReference() override { close(); }

    bool start() override
    {
        // PipeWire must be initialised before any other call to it.
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new("heard-latency-reference", nullptr);
        if (!loop_ || pw_thread_loop_start(loop_) < 0)
            return fail("no main loop");
        pw_thread_loop_lock(loop_);
        const auto unlock = [this] { pw_thread_loop_unlock(loop_); };
        const auto lock = [this] { pw_thread_loop_lock(loop_); };
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
            pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
        core_ = context_ ? pw_context_connect(context_, nullptr, 0) : nullptr;
        if (!core_) {
            unlock();
            return fail("no server");
        }
        const std::string latency = std::to_string(quantum_) + "/" + std::to_string(kRate);
        stream_ = pw_stream_new(core_, "reference",
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                PW_KEY_MEDIA_ROLE, "Music", PW_KEY_NODE_LATENCY, latency.c_str(), nullptr));
        // One static table serves every instance, and only process is set; `this` reaches
        // process() as user data.
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = &PipeWireReference::process;
            return e;
        }();
        // hook_ is a member because the listener keeps using it until the stream is destroyed.
        pw_stream_add_listener(stream_, &hook_, &events, this);
        if (!test::connectStereoFloatPlayback(stream_, kRate)
            || !waitWithLock(
                [this] {
                    const pw_stream_state state = pw_stream_get_state(stream_, nullptr);
                    // Streaming gives 1, an error gives -1, and every other state keeps waiting.
                    return state == PW_STREAM_STATE_STREAMING ? 1
                        : state == PW_STREAM_STATE_ERROR      ? -1
                                                              : 0;
                },
                unlock, lock)) {
            unlock();
            return fail("the stream does not open");
        }
        unlock();
        return true;
    }

    [[nodiscard]] std::string describe() const override
    {
        return "PipeWire raw stream, cycle " + std::to_string(quantum_) + " frames";
    }

private:
    // Runs on the loop's thread once per graph cycle.
    static void process(void* user)
    {
        auto& self = *static_cast<PipeWireReference*>(user);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self.stream_);
        if (!buffer)
            return;
        spa_data& data = buffer->buffer->datas[0];
        // A buffer without memory or chunk is handed back unwritten so the stream does not lose
        // it.
        if (!data.data || !data.chunk) {
            pw_stream_queue_buffer(self.stream_, buffer);
            return;
        }
        // Fills the whole buffer unless the server names how many frames it wants this cycle.
        uint32_t frames = data.maxsize / kFrameBytes;
        if (buffer->requested > 0)
            frames = std::min(frames, static_cast<uint32_t>(buffer->requested));
        double playsAt = kUnknown;
        if (self.changePending()) {
            // The cycle's time, the delay to the sink and what is queued ahead of this buffer.
            pw_time time{};
            if (pw_stream_get_time_n(self.stream_, &time, sizeof time) == 0
                && time.rate.denom > 0) {
                // Seconds per unit of delay. For example, a delay of 1024 at a rate of 1/48000
                // adds 1024 / 48000 ≈ 0.0213 s. The buffered frames and the queued bytes (divided
                // by 8 to give frames) are added on top.
                const double tick = static_cast<double>(time.rate.num) / time.rate.denom;
                playsAt = static_cast<double>(time.now) / 1e9
                    + static_cast<double>(time.delay) * tick
                    + static_cast<double>(time.buffered) / kRate
                    + static_cast<double>(time.queued) / kFrameBytes / kRate;
            }
        }
        self.fill(static_cast<float*>(data.data), static_cast<int>(frames), playsAt);
        // Tells the server that the frames written start at the buffer's start.
        data.chunk->offset = 0;
        data.chunk->stride = kFrameBytes;
        data.chunk->size = frames * kFrameBytes;
        pw_stream_queue_buffer(self.stream_, buffer);
    }

    bool fail(const std::string& reason)
    {
        error_ = "PipeWire reference: " + reason;
        close();
        return false;
    }

    // The stream and the core go under the loop's lock, the context only after the loop has
    // stopped, and the loop last.
    void close()
    {
        if (!loop_)
            return;
        pw_thread_loop_lock(loop_);
        if (stream_) {
            pw_stream_destroy(stream_);
            stream_ = nullptr;
        }
        if (core_) {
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
    }

    int quantum_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook hook_{};
};

} // namespace

// A copy under mutex_, so the caller can read while fill() appends on the server thread.
std::vector<ReferenceStream::Change> ReferenceStream::changes()
{
    std::lock_guard lock(mutex_);
    return changes_;
}

void ReferenceStream::fill(float* out, int frames, double playsAt)
{
    const bool sounding = sounding_.load();
    // written_ holds what was last written. A switch is recorded once, with its play time, and
    // resets the phase so that the tone starts at cos(0), its peak.
    if (sounding != written_) {
        written_ = sounding;
        phase_ = 0.0;
        std::lock_guard lock(mutex_);
        changes_.push_back({sounding, playsAt});
    }
    // When rightOnly_ is set the left channel stays silent; otherwise both channels carry the same
    // tone.
    const bool rightOnly = rightOnly_.load();
    for (int i = 0; i < frames; ++i) {
        // A cosine, so that the first sample of the tone is already loud.
        const float value = sounding ? static_cast<float>(0.3 * std::cos(phase_)) : 0.0f;
        out[kChannels * i] = rightOnly ? 0.0f : value;
        out[kChannels * i + 1] = value;
        phase_ += 2 * M_PI * 440.0 / kRate;
    }
}

// The stream is only built here; nothing plays until start() succeeds.
std::unique_ptr<ReferenceStream> ReferenceStream::pulseAudio(double latencySeconds)
{
    return std::make_unique<PulseAudioReference>(latencySeconds);
}

std::unique_ptr<ReferenceStream> ReferenceStream::pipeWire(int quantumFrames)
{
    return std::make_unique<PipeWireReference>(quantumFrames);
}

} // namespace velvora::bench
