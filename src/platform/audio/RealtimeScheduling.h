#pragma once

#include <functional>
#include <pthread.h>
#include <string>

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

// Receives the debug log's line on what each kind of thread got: the first output thread's
// askForRealtime() and the first decoding thread's raiseThreadPriority() in the process's run,
// once each, on the thread that asked (or here, for a line that came before the receiver).
void setSchedulingReport(std::function<void(const std::string& line)> report);

} // namespace velvora
