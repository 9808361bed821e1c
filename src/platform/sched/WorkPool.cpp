#include "platform/sched/WorkPool.h"

#include <QThread>
#include <QThreadPool>
#include <algorithm>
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

void setUp(QThreadPool& pool)
{
    pool.setObjectName(QStringLiteral("Velvora work"));
    pool.setMaxThreadCount(std::max(1, QThread::idealThreadCount() - kKeptFree));
    startEveryThread(pool, lowerCallingThread);
}

} // namespace

QThreadPool& workPool()
{
    // Like Qt's global pool, it waits for what is left of its work when the program ends.
    static QThreadPool pool;
    [[maybe_unused]] static const bool ready = (setUp(pool), true);
    return pool;
}

void waitForWorkPool()
{
    QThreadPool& pool = workPool();
    pool.waitForDone();
    startEveryThread(pool, lowerCallingThread);
}

// The latch keeps each thread busy until all are started, so that none is handed a second start.
// They never expire, so the pool starts no other thread.
void startEveryThread(QThreadPool& pool, std::function<void()> onThread)
{
    pool.setExpiryTimeout(-1);
    const int threads = pool.maxThreadCount();
    auto started = std::make_shared<std::latch>(threads);
    for (int i = 0; i < threads; ++i) {
        pool.start([started, onThread] {
            onThread();
            started->arrive_and_wait();
        });
    }
}

} // namespace velvora
