#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

class QThread;
class QThreadPool;

namespace velvora {

// Every thread of the program starts here: a thread of its own through startThread(), a pool's
// threads through startPoolThread(), startEveryThread() or makeKeptPool(). The system may refuse
// any of them (the user's limit of processes and threads, `ulimit -u`, is reached, or memory is
// short); the start then throws ThreadRefused (a pool's start tells it), and what the refusal
// does is the starter's to say, at the start: it lets the refusal go on, or catches it there.
// Threads that a library starts inside a call of ours are listed too; the library's own answer
// tells their refusal.
//
// thread                          owner                              joined by
//
// A refusal ends the program: it reaches main() or RootModel, which tell the user and end the
// process (app/ThreadRefusal.h).
// the audio graph's maker         RootModel::graphMaker_             RootModel's end
// the library file's opener       RootModel::databaseOpener_         RootModel's end, stopped
// the database queue              DatabaseQueue                      its end
// decoding: 2 steady, 4 burst,    DecodePool, the graph's            its end; at a refusal, those
//   1 disposer                                                       started end first
// the statistics' writer          LibraryCoordinator::statsWriter_   its owner's end (kept pool)
// the file openers (2)            PlaybackCoordinator::fileOpenPool_ its owner's end (kept pool)
// Qt's D-Bus thread, refused      Qt: whileQtStartsThreads()         Qt
//   before any window shows
//
// A refusal of all of them ends the start (Startup); of some, the program works on with those it
// got and logs it.
// the program's pool              workPool(): processors less two    the process's end
// the painter's helpers, refused  Qt's global pool                   Qt
//   before any window shows
//
// A refusal falls back, to what the line below the owner says.
// the sound device's start        GuardedOutput::worker_             the next try or its end (let
//                                   the try fails: null output       go while still in the device)
// PipeWire's, PulseAudio's loop,  the sound device's output          its stop()
//   PortAudio's callback            the device fails: null output
// the null output's pace          NullOutput::thread_                stop()
//                                   start() fails: nothing renders
// the system volume               PactlSystemVolume::worker_         its end
//                                   stays as the desktop has it
// the main thread's watchdog      MainThreadWatchdog::thread_        stop(), at the application's
//                                   goes without, logged             end
// the window's warm-up            Startup::warmUp_                   Startup's end, last
//                                   goes without, logged
// the priority asker              ThreadPriority.cpp's asker         nobody: it serves for good
//                                   no raise; the next one retries
// the system bus's opener         RealtimeKit.cpp's openWithin()     nobody: waited for within a
//                                   no service, as without a bus     limit
// the children's runner (an       RunnerThread                       a post routine at the
//   event loop)                     the run fails; the next retries  application's end
// the library export's parser     iTunesLibraryAdapter's read        that read
//                                   the read fails, as for a broken export
//
// A refusal has the starter do the work itself.
// the stretchers' builder         AudioGraph::stretcherBuilder_      awaitStretchers()
// a stem's opener (3)             StemPlayer's opening               that opening

// The system refused a thread. Where the program cannot do without it, it cannot go on; message()
// (and what()) tells the user so in German, and purpose() names what the thread was for. It is
// the standard library's own refusal (std::system_error), named, so that a starter that hands the
// standard library's refusal on hands this one on alike.
class ThreadRefused final : public std::system_error {
public:
    // `purpose` in German, as it ends "Velvora braucht einen Thread für …": "die Datenbank".
    explicit ThreadRefused(const QString& purpose,
        std::error_code code = std::make_error_code(std::errc::resource_unavailable_try_again));

    [[nodiscard]] const char* what() const noexcept override { return message_.constData(); }
    [[nodiscard]] QString purpose() const { return purpose_; }
    [[nodiscard]] QString message() const;

private:
    QString purpose_;
    QByteArray message_;
};

// Starts a thread (std::thread, std::jthread) running `body`, or throws ThreadRefused for
// `purpose` where the system refuses it (the standard library throws std::system_error then). A
// `body` given as an lvalue is copied, so that a starter may run it inline once refused.
template <typename Thread, typename Body>
[[nodiscard]] Thread startThread(const QString& purpose, Body&& body)
{
    try {
        return Thread(std::forward<Body>(body));
    } catch (const std::system_error& refused) {
        throw ThreadRefused(purpose, refused.code());
    }
}

// Starts a QThread made beforehand (its run(), by default its own event loop), or throws
// ThreadRefused for `purpose` where the system refuses it: Qt only warns then.
void startThread(const QString& purpose, QThread& thread);

// Starts one thread of `pool` on `task` and tells whether it started. Qt's pool tells nobody when
// the system refuses it a thread: it warns, drops the task and counts the thread as busy for good,
// so that the pool's waitForDone() (and its destructor) never return. The warning is caught as
// it is given, on this thread, during the call.
using PoolThreadStart = std::function<bool(std::function<void()> task)>;
[[nodiscard]] bool startPoolThread(QThreadPool& pool, std::function<void()> task);

// Runs `call`, in which Qt starts a thread of its own that it tells nobody about: refused it,
// Qt warns and may then wait for good for what the thread was to do (its D-Bus connection does).
// Where Qt warns during the call, on this thread, that it could not start a thread, `refused`
// runs there and then, inside Qt's call; it must not return.
void whileQtStartsThreads(const std::function<void()>& call, const std::function<void()>& refused);

// Starts `count` threads through `start`, each running `onThread` and then staying busy until
// every start has been tried, so that the pool hands no second task to a thread already started
// and starts a thread for each. Returns how many started; a refused start is not waited for.
int startEveryThread(int count, const PoolThreadStart& start, std::function<void()> onThread);

// Starts every thread `pool` may have, each running `onThread`, as startEveryThread above; Qt
// offers no hook for a pool thread's start. Give the pool no expiry first, so that its threads
// stay and it starts no other.
int startEveryThread(QThreadPool& pool, std::function<void()> onThread);

// A pool whose `threads` threads are all started now, each running `onThread` first, and kept for
// good, so that the pool never asks the system for a thread later, when a refusal would lose a
// task unseen. Throws ThreadRefused for `purpose` when any was refused; the pool, which then
// cannot be waited for, is left to the end of the process.
[[nodiscard]] std::unique_ptr<QThreadPool> makeKeptPool(
    int threads, const QString& purpose, std::function<void()> onThread = {});

// True once a pool of this process was refused a thread: Qt then never finishes waiting for it,
// so the program leaves without the application object's end, which waits for Qt's global pool.
[[nodiscard]] bool aPoolWasRefusedAThread() noexcept;
void notePoolRefusedAThread() noexcept;

} // namespace velvora
