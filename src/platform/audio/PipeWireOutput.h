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
// Measured on a virtual machine with every core busy (load 35-50), another client holding the
// server at 256 frames: the callback took 7 us on average and 0.64 ms at most (1868 cycles), and
// no callback found no buffer, so neither the graph's render nor the decode pool is what a short
// cycle lacks. Gaps came all the same, one to four a second, each of one cycle or a few: the
// server's own real-time thread stalled for 5-20 ms (it woke the stream that much after its cycle
// began) and then ran the cycles it owed back to back, and a cycle it runs before a client answers
// plays nothing of that client. The server's own player lost as many or more: 30 s of a tone had
// 18-107 gaps here and 93-130 from pw-play; with `stress-ng --cpu 8` beside it 43 here and 1850
// from pw-play (whose stream is filled off the real-time thread); at 128 frames 21 and 118.
// Recorded together on one sink, left and right: in 19 s beside pw-play, 13 gaps were in this
// stream alone, 26 in pw-play's alone and 23 in both; in five runs of 18 s beside a stream set up
// as this one that only writes a sine, 45 were this stream's alone and 41 the sine's alone. At the
// default cycle of 43 ms such a stall fits into the cycle and nothing is lost.
//
// Not so under four busy loops per core and an eight-job compile (load 34-46): there the 43 ms
// cycle too is lost now and then, to this stream and to pw-play at the same cycle alike. The four
// stems stretched at 1.12, a minute each, lost 2, 9, 3, 2 and 2 cycles, none of them at the start
// (the stream itself counted 17 of the 18 as cycles run without it; no voice ran dry; the data
// thread ran at SCHED_FIFO 88); pw-play in turn with them lost 7, 22, 14, 2 and 5, twice in a
// burst in its first seconds (its stream is filled off the real-time thread, on its main loop).
// Once pw-play lost none against one here: its luck, not a lead.
//
// No setting of the stream (its latency, its buffers, the real-time flag) brings back a cycle the
// server ran without it, so the stream counts each: a cycle that begins past the end of the last
// one it filled (the server's clock position, SPA_IO_Position), a callback later than twice the
// cycle (a device behind the server holds no more; a null sink, which waits, makes no gap of it),
// and a callback that finds no buffer. At 256 frames the count was at or a little above the gaps
// heard on a null sink (11 for 11, 24 for 18, 50 for 43, 118 for 107); at 128 frames the late
// callbacks count five times the null sink's gaps.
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
