#pragma once

#include "platform/audio/AudioOutput.h"
#include "platform/audio/DropoutCounter.h"
#include "platform/sched/ThreadPriority.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_operation;
struct pa_defer_event;

namespace velvora {

// The desktop's sound server through its own protocol (PulseAudio, or PipeWire's PulseAudio
// server). The server holds kTargetLatency of our audio and asks for more every
// kRequestInterval, so a stretch in which a busy machine starves the server's protocol thread (or
// ours) is bridged by the queue rather than heard as a gap. What a press changes need not wait for
// the whole queue: at each refill the graph may go back to a frame the sink has not yet taken, and
// the output writes the queue anew from there (see AudioGraph::rewindForCommands). On a machine
// with every core busy a shorter queue gave gaps (bench/output_soak/README.md); a player can
// afford a third of a second before a pause or a seek is heard, a live instrument could not. The
// client library's thread, on which the graph renders, asks for real-time scheduling before the
// stream starts. Where that is refused (an ordinary user without the desktop's real-time service)
// and the server takes rewrites, the queue grows to kLatencyWithoutRealtime: a thread at the
// desktop's own priority may wait longer than a third of a second on a machine with every core
// busy, and the rewrite keeps presses as prompt as before. (PipeWire's PulseAudio server, which
// takes no rewrite, keeps the short queue: there a press waits for the whole of it.)
//
// A server that ends or restarts while the stream plays turns isRunning() false, and the next
// start() connects afresh. Who calls what on which thread: AudioOutput.h.
class PulseAudioOutput final : public AudioOutput {
public:
    static constexpr double kTargetLatency = 0.3; // seconds the server holds
    // Seconds the server holds where the library's thread runs without real time.
    static constexpr double kLatencyWithoutRealtime = 1.0;
    static constexpr double kRequestInterval = 0.02; // seconds between refills
    // Seconds past the frame the sink has taken up to before which the queue is not written
    // anew: the sink goes on taking while the new audio is on its way.
    static constexpr double kRewriteMargin = 0.02;
    // The server, which need not run in real time, may take a rewrite tens of milliseconds late
    // on a busy machine, while the sink goes on taking: whatever the sink took first is dropped
    // from the rewrite and the old sound jumps into the middle of its fade. After each rewrite the
    // server says where the sink had read to; the margin stays at least the lateness so learnt,
    // plus kLatenessHeadroom, for kLatenessMemory seconds.
    static constexpr double kLatenessHeadroom = 0.01;
    static constexpr double kLatenessMemory = 5.0;
    // The most the margin grows to, however late the server is learnt to be: with the sink's own
    // buffer and the wait for the next refill, a press is then heard within a quarter of a second
    // on a busy machine. A server later than this cuts into the start of the fade, and each such
    // cut is counted as a dropout.
    static constexpr double kMostMargin = 0.15;
    // The most where the queue grew to kLatencyWithoutRealtime: a server at the desktop's own
    // priority on a machine with every core busy took rewrites up to 0.3 s late (the margin stood
    // at the lesser cap for most of a bridge, and the sink ran dry where the server's own player
    // did not; bench/output_soak/README.md). A press is then heard up to that much later.
    static constexpr double kMostMarginWithoutRealtime = 0.3;
    // Seconds the server must want before the output adds to a queue grown to
    // kLatencyWithoutRealtime, in place of each request's worth: a busy server takes fewer,
    // longer writes sooner, and the queue stays within that much of its length.
    static constexpr double kLeastRefillWithoutRealtime = 0.085;
    // The frames of a rewrite that go to the server before the rest is rendered: rendered in a
    // few milliseconds, and long enough that the next piece is there before the sink has taken it.
    static constexpr int64_t kFirstRewriteFrames = 1024;
    // The frames of what it sent that the output keeps, to fill the blocks of a rewrite's pieces
    // with the old sound past them: more than the longest queue.
    static constexpr int64_t kKeptFrames = int64_t{1} << 16;

    // The two calls that hand audio to the server, in place of which tests put calls that fail.
    struct StreamWrites {
        int (*beginWrite)(pa_stream* stream, void** data, std::size_t* bytes);
        // Writes `bytes` from `data` at `offset` bytes from the stream's write index.
        int (*write)(pa_stream* stream, const void* data, std::size_t bytes, int64_t offset);
    };
    static const StreamWrites kServerWrites;

    explicit PulseAudioOutput(AudioGraph& graph, const StreamWrites& writes = kServerWrites);
    ~PulseAudioOutput() override;

    // False when no server answers or the stream cannot be opened; lastError() then says why.
    bool start() override;
    void stop() override;
    [[nodiscard]] bool isRunning() const override
    {
        return stream_ != nullptr && !lost_.load(std::memory_order_acquire);
    }
    [[nodiscard]] std::string name() const override { return "pulseaudio"; }
    [[nodiscard]] std::string lastError() const override;
    [[nodiscard]] int64_t dropouts() const override { return dropouts_.count(); }

    // The library's thread (also a StreamWrites call's, which runs there): the margin in frames
    // that a rewrite leaves past what the sink takes.
    [[nodiscard]] int64_t rewriteMargin() const;

private:
    struct Callbacks;

    bool fail(const std::string& reason);
    // start()'s steps, each with the library's lock held. One that fails lets go of the lock and
    // closes what start() has opened (failLocked), and returns false.
    bool connectContext();
    void askServerInfo();
    bool connectStream();
    bool failLocked(const std::string& reason);
    [[nodiscard]] std::string contextError() const;
    bool waitUntilReady();
    // The library's thread, after a rewrite from stream frame `from` with `margin` (or a refill
    // that would have rewritten from there, `written` false): asks the server where the sink had
    // read to when it took the write (learnLateness).
    void checkRewrite(pa_stream* stream, int64_t from, int64_t margin, bool written);
    void learnLateness(pa_stream* stream);
    void noticeLoss();
    // The library's thread, at each request until the thread's raise is answered: a refused raise
    // lengthens a writable queue to kLatencyWithoutRealtime.
    void settleQueueLength(pa_stream* stream);
    // The library's thread: keeps `frames` of stereo `audio` sent for stream frame `at` on, and
    // copies what it keeps of frames [at, at + frames) into `into`.
    void keep(const float* audio, int64_t at, int64_t frames);
    void copyKept(int64_t at, int64_t frames, float* into) const;
    void close();

    AudioGraph& graph_;
    // The graph's, taken when the output is made: a start that answers late, or a held-back
    // callback, may come after the graph is gone.
    const int rate_;
    const StreamWrites writes_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool playing_ = false; // guarded by the library's lock: start() has succeeded
    std::atomic<bool> lost_{false}; // the server went away while the stream played
    std::string lastError_;
    DropoutCounter dropouts_;
    // The library's thread's own: the device frame from which the server's queue holds what the
    // graph rendered (-1 while it holds silence written when held back).
    int64_t renderedFrom_ = -1;
    bool queueWritable_ = false; // the server takes audio written back into its queue
    // The library's thread's own: how many frames the graph's frame count is ahead of the
    // server's write index (behind when less than 0), as long as a write that failed leaves them
    // apart, or the graph has gone back into the queue or renders behind a rewrite's filled
    // block; the next writes bring them together.
    int64_t unsent_ = 0;
    // The library's thread's own: what was sent for the last kKeptFrames stream frames (stereo),
    // and the frame past the last one ever sent: a rewrite is written until the graph is there.
    std::vector<float> sent_;
    int64_t sentUntil_ = 0;
    // The library's thread's own: the most the next piece of a rewrite or a request renders, and
    // the turn of its loop that writes on (writeOn()), which first lets the loop send what was
    // written.
    int64_t pieceFrames_ = 0;
    pa_defer_event* writeOnEvent_ = nullptr;
    bool writingOn_ = false; // more of a request is yet to be written
    bool sendFirst_ = false;
    // The library's thread's own: when the rewrite being written began, and how long the last one
    // took to write, its pieces included.
    bool rewriting_ = false;
    double rewriteStartedAt_ = 0.0;
    double rewriteSeconds_ = 0.0;
    // The library's thread's own: the latest rewrite whose landing the server is asked about, and
    // the largest lateness lately learnt (frames), with when it was learnt.
    pa_operation* rewriteCheck_ = nullptr;
    int64_t checkedFrom_ = 0;
    int64_t checkedMargin_ = 0;
    bool checkedWritten_ = false;
    int64_t lateness_ = 0;
    double latenessAt_ = 0.0;
    double mostMargin_ = kMostMargin; // seconds; kMostMarginWithoutRealtime once the queue grew
    int64_t leastRefillFrames_ = 0; // kLeastRefillWithoutRealtime's frames once the queue grew
    // The library's thread's own: its raise to real time, until settleQueueLength() has read it.
    PendingGrant realtime_;
    bool queueSettled_ = false;
};

} // namespace velvora
