#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace velvora {

class AudioGraph;

// The sound's threads: who calls what on which, and what may wait. This is the one page on it;
// the headers of the outputs, the voices and the graph add only what is theirs alone.
//
// main     Qt's event loop. The graph's commands and its step (ends, dropouts()); the graph's
//          ensureOutputRunning() (on every play, and once when RootModel opens the output) calls
//          isRunning() and start(), setOutput() and ~AudioGraph() call stop(). GuardedOutput's
//          steps (time limit, watch, retry) and its null output's start and stop run here too.
// worker   GuardedOutput's start worker, one thread per try of the device. It posts the outcome
//          to main (Scheduler::post, the one scheduler call any thread may make). The device is
//          the worker's while a try is out and main's between tries, never both at once.
// render   the thread on which the sound library asks for audio (second table). It reads
//          isHeldBack() before it touches the graph, renders the graph, notes what is heard and
//          counts gaps (DropoutCounter); it never allocates, decodes or logs.
// decode   DecodePool's threads keep the caches decoded ahead of the readers: DecodePool.h.
// output   the output thread asks for real time once before it renders (askForRealtime: the
//          kernel, else RealtimeKit at its MaxRealtimePriority, with RLIMIT_RTTIME set as it
//          demands, asked by the priority asker, which neither the thread nor the start waits
//          for); PipeWire's own real-time module does the same for its data thread. The
//          debug log says once per run what the output and the decoding threads got.
// caller   OfflineOutput and AudioGraph::renderOffline(): tests and tools render on their own
//          thread, which decodes in step. createDefaultOutput() starts a device on it too.
//
// In the program the graph's output is GuardedOutput, whose device is DeviceOutput, whose ways
// are PipeWire, PulseAudio and PortAudio (or NullOutput alone, or nothing when offline):
//
//   call             GuardedOutput    the device (DeviceOutput, and the way it tries or plays on)
//   start            main             worker
//   stop             main             main between tries; worker at a try's start (what is
//                                     left of a lost way) and after a try whose guard has gone
//   isRunning        main             main (the guard's watch, every kWatchInterval); worker
//   holdBack         -                main: on before a try's worker exists and at a fallback,
//                                     off when a try's answer is taken; worker: DeviceOutput
//                                     hands it to each way before starting it
//   lastError, name  main             main, worker
//   dropouts         main             main (any thread may)
//   status handler   main (in start() or a step)
//   loss notice      -                the library's loop thread sets it; isRunning() reads it
//
//   output       render thread                        start may wait for     stop waits for
//   PipeWire     PipeWire's real-time data thread     the daemon, up to      a callback under
//                (process()); its state, error and    kAnswerTimeout twice   way; the loop
//                io callbacks run on the loop thread  (objects, stream)      thread's end
//   PulseAudio   the client library's loop thread,    the server, with no    the library's
//                holding the library's lock, which    limit of its own       lock; the loop
//                start() and stop() take as well                             thread's end
//   PortAudio    PortAudio's callback thread          the host APIs' probe;  the device's
//                                                     0.5 s for the first    buffer to play
//                                                     callback at most       out
//   Device       the way's that started               each way in turn       the way's stop
//   Guarded      the device's, or the null output's   never                  the null output;
//                                                                            a device that plays
//   Null         its own thread, paced by sleeping;   nothing                one block (~10 ms)
//                it ignores holdBack
//   Offline      the caller's (not an AudioOutput)    -                      -
//
// Gaps: the render thread counts what its library reports and every callback later than the
// device could bridge (DropoutCounter); the graph's step logs the count when it rises. PipeWire
// runs the shortest cycle any of its clients asks for (5.3 ms or less while a call is open), takes
// from each client one cycle's buffer per cycle and nothing ahead, and plays nothing of a client
// in a cycle that it ran before the client answered, as it does after its own thread stalled on a
// busy machine. So there the count comes from the server's own clock, and such gaps are the
// server's, not the render's (PipeWireOutput.h has the figures); the PulseAudio server's 0.3 s
// queue bridges the same stalls.
//
// Commands and queues: render() applies the commands the main thread published at the frame it
// renders, except that a schedule replacing a sounding voice waits for its start frame and its
// first decoded audio (the old sound plays until then). The PulseAudio server holds 0.3 s of ours,
// so that a busy machine cannot empty it, and a press would be heard that late. So before each
// refill, on the render thread and before it renders, its output calls
// AudioGraph::rewindForCommands() with the first frame past what the sink has taken (and
// kRewriteMargin), counted from the server's write index (the graph's next frame less what a
// refused write left unsent), and writes anew what the graph takes back; the old sound fades out
// there over GraphVoice::kDeclickFrames. That call takes the commands in render()'s stead: render()
// takes none until it has rendered 0.1 s past the output's last call, so that a command published
// while a refill renders waits for the next refill's rewrite rather than for the whole queue (once
// applied where render() stands, at the queue's end, nothing would take it back). The output sends
// the first piece of what it writes anew before it renders the rest, which follows in pieces, each
// sent in a block filled with the old sound past it; meanwhile retunes wait (the retune spacing it
// passes), and a press goes back again at once. PipeWire's PulseAudio server misplaces audio
// written back, and PipeWire's own queue is short: there nothing goes back.
//
// Each voice goes back on its own, so that commands for one voice never wait for another. The graph
// renders again from the earliest block boundary of its RenderHistory that some voice goes back
// to; the history records each voice's position and state at the end of every block but not its
// schedule, loop or sources, and the graph keeps each voice's own share of the mix as long. Every
// rewind keeps this invariant: each voice that sounded, moved or played out a tail after the
// boundary is silenced, held or rendered again from its own boundary by the commands taken, or
// plays on what it had rendered up to where its state stands (keptUntil_), its records kept with
// it; and a voice that is held or rendered again is not taken back past its last schedule, loop,
// pause, resume or stop (lastCommandAt_), or it would play its current schedule from a position
// of the one before. rewindTargets() finds each voice's earliest boundary that keeps it; a voice
// for which none is left in the queue and the history, or whose audio to render it again is no
// longer decoded, plays on what it had rendered and takes its commands after the queue, as from
// render(), while the others go back. RenderHistory keeps 1.37 s, more than the longest
// PulseAudio queue (a static_assert in PulseAudioOutput.cpp ties the two), and DecodeCache keeps
// two chunks behind its reader, so that a voice can be rendered again from there. What each
// command does to a voice that plays or waits for its start:
//
//   command             the voice from its boundary                   goes back
//   schedule, stems     silenced; one that sounds only from the new   at once (structural)
//                       start frame, the old sound playing up to it
//   stop                silenced                                      at once (structural)
//   pause               held where it was                             at once (structural)
//   loop                rendered again                                at once (structural)
//   resume              untouched: a paused voice has been silent     at once (structural)
//   gain, rate, level   rendered again with the new setting           beside a structural one at
//                                                                     once, else at most once
//                                                                     per kRetuneSpacing (retune)
//   none                plays on what it had rendered                 never
//
// A voice's old sound fades out at its boundary over GraphVoice::kDeclickFrames while the new one
// begins; a voice that plays on what it had rendered is not faded. A voice that neither plays nor
// waits (idle, paused, ended) sounds on whatever its commands: its boundary lies past its last
// sound (a track's last frame, a pause's fade-out), and its commands apply from there. What one
// batch (a press) starts follows what it ends: its voices go back from no earlier than the latest
// such last sound, or new start frame, among them. Retunes come 60 times a second in a ramp and
// each rewind renders the voice again, so alone they go back at most once per kRetuneSpacing; a
// voice's retune left over is owed (retuneOwedUntil_) and taken back by a later call while the
// queue still holds its old sound. The queue is written anew in one go, so a schedule holds back
// the rest of its batch (one press: a new track on another voice must not leave a hole where the
// old one stopped) and every later command of their voices until what the rewrite renders of it at
// once is decoded: the queue from its start frame on, read at its voice's rate, with what the
// stretcher reads ahead and GraphVoice::kStartReadyFrames beyond (kStartPatience past its start at
// most), or its voice would run dry inside the rewrite and leave a hole after its first chunks; a
// later pause, stop or schedule of its voice lets it go at once. render() applies none of the held
// ones meanwhile, until it has rendered 0.1 s past the output's last call. The commands of every
// other voice go back meanwhile, so a pause or stop is heard past the sink whatever another voice
// waits for or cannot render again.
//
// A command kind the graph does not know fails safe. Every switch over the kinds names each one,
// so a kind added without its case draws -Wswitch. One that gets through anyway counts as neither
// structural nor retune and gives its voice no effect: alone it takes nothing back, beside others
// it adds nothing to what they do, and apply() does nothing with it but note it as the voice's
// last command, which can only keep a later rewind later.
//
// A start that answers late may come after the graph is gone, so a sound device takes what it
// needs of the graph when it is made, and a held-back output touches nothing of it.
class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    virtual bool start() = 0;
    virtual void stop() = 0;
    [[nodiscard]] virtual bool isRunning() const = 0;
    [[nodiscard]] virtual std::string name() const = 0;
    // Why the last start failed, in words for the debug log; empty when it did not.
    [[nodiscard]] virtual std::string lastError() const { return {}; }
    // Gaps in the delivered audio since the output was made; any thread.
    [[nodiscard]] virtual int64_t dropouts() const { return 0; }

    // While held back, a running output writes silence and touches nothing of the graph, so that
    // an output that starts late never renders beside the one that stands in for it, nor into a
    // graph that went while its start hung.
    virtual void holdBack(bool held) noexcept { heldBack_.store(held, std::memory_order_release); }
    [[nodiscard]] bool isHeldBack() const noexcept
    {
        return heldBack_.load(std::memory_order_acquire);
    }

protected:
    AudioOutput() = default;

private:
    std::atomic<bool> heldBack_{false};
};

// The sound device when there is one, else the paced null output, started on the calling thread
// (which may wait for the sound system); for tools. The program opens its output through
// GuardedOutput instead.
[[nodiscard]] std::unique_ptr<AudioOutput> createDefaultOutput(AudioGraph& graph);
// The sound device, not yet started: PipeWire when its daemon answers, else the desktop's
// PulseAudio server (or PipeWire's), else PortAudio's default device.
[[nodiscard]] std::unique_ptr<AudioOutput> createDeviceOutput(AudioGraph& graph);

} // namespace velvora
