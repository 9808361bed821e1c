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
// player. The stream asks for kLatencyFrames per cycle, the longest cycle a default server grants
// (the server may choose fewer when another client asks for less). Measured on a virtual machine
// with every core busy and a parallel compile, over three minutes: the render never took more
// than 0.3 ms of a 43 ms cycle, and 3 to 5 cycles went silent, each where PipeWire's own clock
// stood still for 60-140 ms (the daemon's timer, not this client, was late); the PulseAudio
// protocol on the same server lost about as many (3).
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
