#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/types.h>

// Who runs at what priority, and why
// ==================================
//
// thread                        priority                        why
// ----------------------------  ------------------------------  -----------------------------------
// output (renders the graph:    real time, SCHED_FIFO 70        a period that comes late is heard
// PulseAudio's loop thread,     (RealtimeKit: round-robin at    as a gap; askForRealtime(), once,
// PortAudio's callback thread)  most its MaxRealtimePriority)   before the thread renders
// PipeWire's data thread        PipeWire's real-time module     raised by the library itself; the
//                                                               log says what it got
// decoding burst threads (4)    nice kUrgentNice (-10)          the audio due within a second of
//                                                               playing (the pool: DecodePool.h);
//                                                               raiseThreadPriority()
// a steady decoding thread      kUrgentNice while it holds a    a jump waits for its chunk;
// holding urgent audio          cache whose audio is due, then  raiseWhileHeld()
//                               back to its own
// steady decoding threads (2)   nice kSteadyNice (+10)          the window far ahead never takes
//                                                               time from the sound or the window;
//                                                               they lower themselves
// file-opening threads (2)      nice kUrgentNice (-10)          a press waits for its files;
//                                                               raiseFileOpenThread()
// the painter's helpers (Qt's   nice kPainterNice (-5): a       the main thread waits on them for
// global pool)                  little above the desktop's      every large fill it paints, and a
//                               other programs                  woken helper takes a processor
//                                                               from those at once; they run only
//                                                               while the window paints;
//                                                               raisePainterHelpers()
// the program's work pool       5 steps below the main thread   background work yields to the
//                               (WorkPool.cpp)                  window and the sound
// main thread                   as started                      —
//
// How a raise is asked for: of the kernel first (root, or a user whose RLIMIT_RTPRIO or
// RLIMIT_NICE allows it), which answers at once. Where the kernel refuses (an ordinary user's
// limits are 0), of the desktop's real-time service, RealtimeKit on the system bus, within what it
// grants (MaxRealtimePriority, MinNiceLevel; RLIMIT_RTTIME set as it demands). That request is
// made by the priority asker, one thread of its own that asks for the others by their thread ids
// (the service takes a thread id), every step of the bus limited in time: the thread asked for
// never waits for the bus. It starts its work at the priority it has, and runs at the granted one
// from the moment the service sets it. A bus that never answers costs the asker its time limit and
// nobody else anything; refused, a thread runs at the priority it has. The debug log says once per
// run what each kind of thread got (setSchedulingReport).
//
// An output whose thread is refused real time keeps more queued, as the server's own player does,
// since a thread at the desktop's priority may wait longer than a short queue lasts on a busy
// machine: PulseAudio's queue grows from a third of a second to a second, and presses stay as
// prompt because the queue is written anew past the sink (PulseAudioOutput.h). PipeWire's stream
// keeps its cycle of 2048 frames and its render in the data thread's callback: without real time
// the server's own thread runs at the desktop's priority too, and the cycles it loses are lost to
// every client alike; measured so, the output lost fewer than the server's own player
// (bench/output_soak/README.md).

namespace velvora {

namespace priority {
// What an output thread asks for where nothing holds it lower; RealtimeKit grants less.
inline constexpr int kOutputRealtime = 70;
inline constexpr int kUrgentNice = -10;
inline constexpr int kSteadyNice = 10;
inline constexpr int kPainterNice = -5;
} // namespace priority

// What a thread asked for when it asked for more urgency than the desktop's other programs: the
// kernel's answer, the desktop's real-time service's (RealtimeKit), or neither.
struct SchedulingGrant {
    enum class Way { already, direct, realtimeKit, refused };
    Way way = Way::refused;
    int level = 0; // the real-time priority, or the nice level, the thread runs at now
    [[nodiscard]] bool granted() const noexcept { return way != Way::refused; }
};

// A grant that may still be on its way: the kernel's answer is there at once, RealtimeKit's once
// the priority asker has it (or gave up on the bus). Nothing in the program waits for it; tests
// and tools do.
class PendingGrant final {
public:
    PendingGrant() = default; // refused (what a raise gives where it ran out of memory)
    explicit PendingGrant(std::shared_future<SchedulingGrant> answer)
        : answer_(std::move(answer))
    {
    }
    [[nodiscard]] bool answered() const;
    [[nodiscard]] SchedulingGrant wait() const;

private:
    std::shared_future<SchedulingGrant> answer_;
};

// Asks for real-time scheduling of a thread that renders audio (kOutputRealtime), unless it has a
// real-time policy already (as JACK's threads do): of the kernel, within the user's real-time
// limit, and where that is refused of RealtimeKit through the priority asker. Never waits for the
// bus: call it once, before the thread renders, from the thread itself or another.
PendingGrant askForRealtime(pthread_t thread = pthread_self()) noexcept;

// Raises the calling decoding thread to the nice level `nice` (below 0 is more urgent than the
// rest of the desktop), as the sound servers raise theirs: itself where the user may (the nice
// limit, or the right to it), else through RealtimeKit, at most as far as it grants. Refused, the
// thread stays as it is. Never waits for the bus.
PendingGrant raiseThreadPriority(int nice) noexcept;

// Raises the calling file-opening thread as a decoding burst thread, once per thread.
void raiseFileOpenThread() noexcept;

// The same for a helper of the window's painter, asked by another thread for it; said in the log
// as such.
PendingGrant raisePainterThread(pid_t thread, int nice) noexcept;

// The same where the kernel allows it alone: a helper raises itself as it starts, before the
// first paint needs it. Refused, it says nothing and leaves the thread as it is, for
// raisePainterThread() to ask the service.
SchedulingGrant raisePainterThreadAtOnce(pid_t thread, int nice) noexcept;

// Readies Qt's global pool for the painter, once per process: the main thread waits on it for
// every large fill, line and image conversion it paints, and on a busy machine each helper it
// wakes waits for a processor behind the other programs first, so that the window sleeps through
// the slowest of them. Every thread the pool may have is started now and kept for good. Each
// calls `raiseAtOnce` with its kernel thread id as it starts (true when it got its place); a task
// of the program's pool then calls `raise` for each one that did not. Returns how many helpers
// the system gave (none leaves the painter waiting for good on the work it hands out).
[[nodiscard]] int preparePainterHelpers(
    std::function<bool(long thread)> raiseAtOnce, std::function<void(long thread)> raise);

// preparePainterHelpers() with the painter's helpers' raises, to kPainterNice; how many helpers
// there are.
int raisePainterHelpers();

// A raise of another thread of this process for as long as it holds something urgent, then back
// to where it was: of the kernel where it allows it, else of RealtimeKit through the priority
// asker. Should the thread let go before the service has answered, the asker leaves it (or puts
// it back) where it was.
class HeldRaise final {
public:
    HeldRaise(pid_t thread, int restore)
        : thread_(thread)
        , restore_(restore)
    {
    }
    // The thread has let go: back to its own level, now where it was raised, else once the
    // service has answered.
    void lower() noexcept;
    // The kernel and the service both refused: a later raise would be refused the same.
    [[nodiscard]] bool refused() const noexcept { return refused_.load(); }
    // The thread runs raised now: granted by the kernel, or by the service once it answered.
    [[nodiscard]] bool granted() const noexcept { return state_.load() == State::raised; }
    // Asked of the service, which has not answered yet, for a thread that still holds on.
    [[nodiscard]] bool unanswered() const noexcept
    {
        return state_.load() == State::asking && !refused_.load();
    }

private:
    enum class State { asking, raised, lowered };
    friend std::shared_ptr<HeldRaise> raiseWhileHeld(pid_t, int, int) noexcept;
    void answer(bool granted) noexcept;

    const pid_t thread_;
    const int restore_;
    std::atomic<State> state_{State::asking};
    std::atomic<bool> refused_{false};
};

// Raises `thread`, whose nice level is `restore`, to `nice` until the returned raise is lowered.
// Null where it ran out of memory.
std::shared_ptr<HeldRaise> raiseWhileHeld(pid_t thread, int nice, int restore) noexcept;

// How the raises are asked for; tests change it (a test runs as root, whom the kernel grants
// everything, so it turns the kernel off to see the service asked).
struct PriorityAsking {
    bool kernel = true; // asked first; off, every raise goes to RealtimeKit
    std::string busAddress; // empty: DBUS_SYSTEM_BUS_ADDRESS, else the system's
    std::chrono::milliseconds timeout{1000}; // for each step of the bus
};
void setPriorityAsking(PriorityAsking asking);

// What a thread runs at, as the kernel has it: its policy (SCHED_OTHER, SCHED_FIFO, ...), its
// real-time priority (0 outside the real-time policies) and its nice level.
struct ThreadScheduling {
    int policy = 0;
    int priority = 0;
    int nice = 0;
};

// The calling thread's: system calls alone, without allocating or locking, so that a real-time
// thread may read its own in its callback.
ThreadScheduling ownScheduling() noexcept;

// Says in the debug log, as askForRealtime() does for the threads we raise ourselves, what an
// output thread that a sound server's library starts and raises runs at; `library` names it
// ("PipeWire"). It may allocate and lock: call it off the real-time thread.
void reportOutputScheduling(const ThreadScheduling& scheduling, const char* library) noexcept;

// Receives the debug log's line on what each kind of thread got: the first output thread's
// askForRealtime() or reportOutputScheduling(), the first decoding thread's raiseThreadPriority()
// and the first painter's helper's raisePainterThread() in the process's run, once each, on the
// thread that asked, reported or (for RealtimeKit's answers) the priority asker, or here, for a
// line that came before the receiver.
void setSchedulingReport(std::function<void(const std::string& line)> report);

} // namespace velvora
