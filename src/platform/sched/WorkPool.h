#pragma once

#include <functional>

class QThreadPool;

namespace velvora {

// The pool for all of the program's own background work (reads, merges, sorting keys, search
// texts, hashing, pictures, waveform scans, warm-ups), but for what the main thread waits on as it
// starts: the window's warm-up runs beside it at the main thread's level (app/Startup.cpp), as a
// lowered thread holding the font database or the address space's lock would hold up the window.
// Qt's global pool is left to Qt: its raster engine splits a large fill (scroll bars, tool bars, a
// window's background) over that pool's threads and waits on the main thread until they are
// done, so a task of ours holding one of those threads would hold up the window. Start work with
// QtConcurrent::run(&workPool(), ...) or workPool().start(...), never on
// QThreadPool::globalInstance().
//
// Its threads live as long as the pool and run below the main thread's priority. Wait for its
// work with waitForWorkPool(), never with the pool's own waitForDone(), which ends its threads.
[[nodiscard]] QThreadPool& workPool();

// How many threads the program's pool runs: fewer than it asked for where the system refused it
// some, none where it refused them all (the pool's work then never runs).
[[nodiscard]] int workPoolThreads();

// Waits until the program's pool has done every piece of its work. Qt ends a pool's threads as it
// waits for it; they are started and lowered again at once, so that work handed to the pool later
// (a second window in one run, a test's next case) runs below the main thread as the first did,
// and the thread that hands it over does not start a thread for it on the way. Where the system
// refused the pool a thread, Qt would never finish waiting for it: a task on each running thread
// then tells when they have all done what came before, and the threads stay.
void waitForWorkPool();

} // namespace velvora
