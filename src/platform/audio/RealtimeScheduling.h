#pragma once

#include <pthread.h>

namespace velvora {

// Asks for FIFO scheduling of a thread that renders audio, unless it has a real-time policy
// already (as JACK's threads do), within the real-time limit the user has. Without the right to
// it the thread simply stays as it is. Called from a thread that is not rendering yet, or from
// another thread: it is a system call.
void askForRealtime(pthread_t thread = pthread_self()) noexcept;

} // namespace velvora
