#pragma once

#include "platform/audio/AudioOutput.h"
#include "platform/audio/DropoutCounter.h"

#include <atomic>
#include <memory>
#include <string>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;

namespace velvora {

// PipeWire through its own protocol. The graph renders in the stream's process callback on
// PipeWire's real-time data thread, in step with the server's cycle, so no thread without
// real-time priority stands between the graph and the sink: PipeWire's PulseAudio server, whose
// protocol thread a busy machine starves, lost whole cycles there even for the server's own
// player. The stream asks for kLatencyFrames per cycle, the longest cycle a default server grants;
// the server runs the shortest cycle any of its clients asks for, and any call does ask for 256
// or 128 frames (5.3 or 2.7 ms). Each callback renders what that cycle requests, no more: the
// server takes one buffer per cycle, filled in that cycle's callback, so nothing can be queued
// ahead of a stall.
//
// On a busy machine the server's own real-time thread stalls now and then and runs the cycles it
// owes back to back, and a cycle it runs before a client answers plays nothing of that client: at
// a short cycle (a call's 256 or 128 frames) that is heard as gaps, in this stream and in the
// server's own player alike, while at the default cycle of 43 ms such a stall mostly fits into the
// cycle. Neither the graph's render nor the decode pool is what a short cycle lacks: a callback
// takes a small part of it. The measurements behind this, with the load they were taken at, are
// in bench/output_soak/README.md.
//
// No setting of the stream (its latency, its buffers, the real-time flag) brings back a cycle the
// server ran without it, so the stream counts each: a cycle that begins past the end of the last
// one it filled (the server's clock position, SPA_IO_Position), a callback later than twice the
// cycle (a device behind the server holds no more; a null sink, which waits, makes no gap of it),
// and a callback that finds no buffer; how that count compares with the gaps heard is in the same
// notes.
//
// The data thread's priority is PipeWire's real-time module's (client-rt.conf: of the kernel, or
// of RealtimeKit), not ours to ask for: the first callback reads what the thread runs at, and the
// debug log says it once, as the other outputs say what their thread got.
//
// start() fails within a millisecond when no PipeWire daemon listens, fails when the daemon has no
// sink to play on (so that the PulseAudio server plays), and fails after kAnswerTimeout when the
// daemon listens but does not answer. A daemon that ends or restarts while the stream plays turns
// isRunning() false, and the next start() connects afresh. Who calls what on which thread:
// AudioOutput.h.
class PipeWireOutput final : public AudioOutput {
public:
    static constexpr int kLatencyFrames = 2048; // per cycle, at the graph's rate
    static constexpr int kAnswerTimeout = 3; // seconds

    explicit PipeWireOutput(AudioGraph& graph);
    ~PipeWireOutput() override;

    // False when no daemon answers or the stream cannot be opened; lastError() then says why.
    bool start() override;
    void stop() override;
    [[nodiscard]] bool isRunning() const override
    {
        return stream_ != nullptr && !lost_.load(std::memory_order_acquire);
    }
    [[nodiscard]] std::string name() const override { return "pipewire"; }
    [[nodiscard]] std::string lastError() const override;
    [[nodiscard]] int64_t dropouts() const override { return dropouts_.count(); }

private:
    struct Callbacks;
    struct Listeners;

    // The steps of start(), in order, with the loop's lock held; each says in `reason` why it
    // failed.
    bool connectCore(std::string& reason);
    // A PipeWire that runs for screen sharing beside PulseAudio has no sink: sound goes to
    // PulseAudio there.
    bool hasSink(std::string& reason);
    bool openStream(std::string& reason);
    bool connectStream(std::string& reason);

    bool fail(const std::string& reason);
    bool waitUntilSynced();
    bool waitUntilReady();
    void close();

    AudioGraph& graph_;
    // The graph's, taken when the output is made: a start that answers late, or a held-back
    // callback, may come after the graph is gone.
    const int rate_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    std::unique_ptr<Listeners> listeners_;
    std::string lastError_;
    std::atomic<bool> lost_{false}; // the daemon went away while the stream played
    DropoutCounter dropouts_;
};

} // namespace velvora
