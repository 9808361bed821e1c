#pragma once

#include <pthread.h>

namespace velvora {

// Asks for FIFO scheduling of a thread that renders audio, unless it has a real-time policy
// already (as JACK's threads do), within the real-time limit the user has. Without the right to
// it the thread simply stays as it is. Called from a thread that is not rendering yet, or from
// another thread: it is a system call.
void askForRealtime(pthread_t thread = pthread_self()) noexcept;

// Raises the calling thread's priority to the nice level `nice` (below 0 is more urgent than the
// rest of the desktop), as the sound servers raise theirs: itself where the user may (the nice
// limit, or the right to it), else through the desktop's real-time service (RealtimeKit, over the
// system bus; only in a process with a Qt application object). Refused, the thread stays as it
// is, without a word: true only when the thread now runs at `nice` or more urgently. It may wait
// for the bus (up to a second): call it from the thread itself before it does urgent work.
bool raiseThreadPriority(int nice) noexcept;

} // namespace velvora
