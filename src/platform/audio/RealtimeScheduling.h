#pragma once

#include <functional>
#include <pthread.h>
#include <string>
#include <sys/types.h>

namespace velvora {

// What a thread of the sound got when it asked for more urgency than the desktop's other
// programs: the kernel's answer, the desktop's real-time service's (RealtimeKit), or neither.
struct SchedulingGrant {
    enum class Way { already, direct, realtimeKit, refused };
    Way way = Way::refused;
    int level = 0; // the real-time priority, or the nice level, the thread runs at now
    [[nodiscard]] bool granted() const noexcept { return way != Way::refused; }
};

// Asks for real-time scheduling of a thread that renders audio, unless it has a real-time policy
// already (as JACK's threads do): first of the kernel, within the user's real-time limit, and
// where that is refused (an ordinary user's limit is 0) of RealtimeKit, within the priority it
// grants. Refused, the thread plays at normal priority. It may wait for the system bus (up to a
// second or two): call it once, before the thread renders, from the thread itself or another.
SchedulingGrant askForRealtime(pthread_t thread = pthread_self()) noexcept;

// Raises the calling decoding thread to the nice level `nice` (below 0 is more urgent than the
// rest of the desktop), as the sound servers raise theirs: itself where the user may (the nice
// limit, or the right to it), else through RealtimeKit, at most as far as it grants. Refused,
// the thread stays as it is. Like askForRealtime() it may wait for the bus: call it once, from
// the thread itself before it does urgent work, never under a lock another thread needs.
SchedulingGrant raiseThreadPriority(int nice) noexcept;

// The same for a helper of the window's painter (a thread of Qt's global pool, which the main
// thread waits on while it paints), asked by another thread for it, so that the helper is free
// for the painter while the bus answers; said in the log as such.
SchedulingGrant raisePainterThread(pid_t thread, int nice) noexcept;

// The same where the kernel allows it alone, which never waits: a helper raises itself so as it
// starts, before the first paint needs it. Refused, it says nothing and leaves the thread as it
// is, for raisePainterThread() to ask the service.
SchedulingGrant raisePainterThreadAtOnce(pid_t thread, int nice) noexcept;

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
// thread that asked or reported (or here, for a line that came before the receiver).
void setSchedulingReport(std::function<void(const std::string& line)> report);

} // namespace velvora
