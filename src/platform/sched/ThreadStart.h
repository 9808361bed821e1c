#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

class QThreadPool;

namespace velvora {

// The system refused a thread the program cannot do without: the user's limit of processes and
// threads (`ulimit -u`) is reached, or memory is short. The program cannot go on; message() (and
// what()) tells the user so in German, and purpose() names what the thread was for.
class ThreadRefused final : public std::runtime_error {
public:
    // `purpose` in German, as it ends "Velvora braucht einen Thread für …": "die Datenbank".
    explicit ThreadRefused(const QString& purpose);

    [[nodiscard]] QString purpose() const { return purpose_; }
    [[nodiscard]] QString message() const;

private:
    QString purpose_;
};

// Starts a thread (std::thread, std::jthread) running `body`, or throws ThreadRefused for
// `purpose` where the system refuses it (the standard library throws std::system_error then).
template <typename Thread, typename Body>
[[nodiscard]] Thread startThread(const QString& purpose, Body&& body)
{
    try {
        return Thread(std::forward<Body>(body));
    } catch (const std::system_error&) {
        throw ThreadRefused(purpose);
    }
}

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
