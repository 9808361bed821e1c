#include "platform/sched/WorkPool.h"

#include "platform/sched/ThreadStart.h"

#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <latch>
#include <memory>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velvora {

namespace {

// Processors the pool leaves to others: one for the main thread, which paints and answers, and
// one for the sound's threads and the painter's helpers in Qt's global pool. With more workers
// than that, a long merge or hash would take every processor and the window and the sound would
// queue behind it on a machine that is busy anyway.
constexpr int kKeptFree = 2;

// How far below the program's own priority the workers run (nice steps; the scheduler weighs a
// thread about a quarter less per step, so five steps give a worker a third of the share of the
// main thread). The main thread and the painter's helpers then win a processor that a worker
// wants too, while the work still goes on at a fair pace beside other programs on a busy machine,
// where the idle class would not run it at all and leave the library unread.
constexpr int kLowerBy = 5;
constexpr int kLowestNice = 19;

// Linux keeps a nice value per thread; a thread may always lower its own.
void lowerCallingThread()
{
    const auto thread = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, thread);
    if (errno == 0)
        (void)setpriority(PRIO_PROCESS, thread, std::min(nice + kLowerBy, kLowestNice));
}

// The work pool's threads that run, and whether the system refused it one: Qt then never
// finishes waiting for the pool, and waitForWorkPool() waits for its work another way.
std::atomic<int> workThreads{0};
std::atomic<bool> workThreadRefused{false};

void noteWorkThreads(const QThreadPool& pool, int started)
{
    workThreads = started;
    if (started < pool.maxThreadCount())
        workThreadRefused = true;
}

void setUp(QThreadPool& pool)
{
    pool.setObjectName(QStringLiteral("Velvora work"));
    pool.setMaxThreadCount(std::max(1, QThread::idealThreadCount() - kKeptFree));
    pool.setExpiryTimeout(-1);
    noteWorkThreads(pool, startEveryThread(pool, lowerCallingThread));
}

} // namespace

QThreadPool& workPool()
{
    // Like Qt's global pool, it waits for what is left of its work when the program ends.
    static QThreadPool pool;
    [[maybe_unused]] static const bool ready = (setUp(pool), true);
    return pool;
}

int workPoolThreads()
{
    (void)workPool();
    return workThreads;
}

void waitForWorkPool()
{
    QThreadPool& pool = workPool();
    if (workThreadRefused) {
        // Each running thread takes one of these once it is done with what it had and with
        // everything queued before, and holds it until all have theirs.
        const int threads = workThreads;
        auto done = std::make_shared<std::latch>(threads + 1);
        for (int i = 0; i < threads; ++i)
            pool.start([done] { done->arrive_and_wait(); });
        done->arrive_and_wait();
        return;
    }
    pool.waitForDone();
    noteWorkThreads(pool, startEveryThread(pool, lowerCallingThread));
}

} // namespace velvora
