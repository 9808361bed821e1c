#include "platform/sched/WorkPool.h"

#include "platform/sched/ChunkedWork.h"
#include "platform/sched/ThreadPriority.h"
#include "support/HeldPool.h"

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <latch>
#include <memory>
#include <mutex>
#include <numeric>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace velvora;

namespace {

// A blended fill and a wide line over a large image, as a window's background, scroll bars and
// tool bars are painted: Qt's raster engine splits each over the global pool's threads and waits
// on the calling thread until they are done.
void paintLargeImage()
{
    QImage image(4000, 3000, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.fillRect(image.rect(), QColor(0, 0, 255, 128));
    painter.setPen(QPen(QColor(255, 0, 0, 128), 1000));
    painter.drawLine(0, 1500, 4000, 1500);
}

// What the chunks saw, shared with any that run after the call returned.
struct Seen {
    std::atomic<int> mostGlobalThreadsActive{0};
    std::atomic<int> chunksOffTheCaller{0};
};

void noteMost(std::atomic<int>& most, int value)
{
    int known = most.load();
    while (value > known && !most.compare_exchange_weak(known, value)) { }
}

int niceOfCallingThread()
{
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    EXPECT_EQ(errno, 0);
    return nice;
}

} // namespace

// A busy machine keeps every thread of the program's pool at its work. The window's painting
// still finds the global pool free for its helpers, and the program's own work, chunked or
// queued, neither runs there nor overtakes what holds its pool. Should the painting wait all the
// same, a watchdog lets the held threads go after a while, and the test fails instead of hanging.
TEST(WorkPoolTest, TheProgramsWorkLeavesTheGlobalPoolToThePainter)
{
    test::HeldPool held;
    auto queuedRan = std::make_shared<std::atomic<bool>>(false);
    workPool().start([queuedRan] { *queuedRan = true; });

    auto seen = std::make_shared<Seen>();
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<int> expected(2000);
    std::iota(expected.begin(), expected.end(), 0);
    const std::vector<int> values
        = makeInChunks<int>(expected.size(), [seen, caller](std::size_t from, std::size_t to) {
              noteMost(seen->mostGlobalThreadsActive,
                  QThreadPool::globalInstance()->activeThreadCount());
              if (std::this_thread::get_id() != caller)
                  ++seen->chunksOffTheCaller;
              // Long enough for a free worker to take chunks of its own.
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
              std::vector<int> made(to - from);
              std::iota(made.begin(), made.end(), int(from));
              return made;
          });
    EXPECT_EQ(values, expected);
    EXPECT_EQ(seen->mostGlobalThreadsActive.load(), 0) << "program work ran on the global pool";
    EXPECT_EQ(seen->chunksOffTheCaller.load(), 0) << "a chunk ran beside the held threads";

    std::mutex mutex;
    std::condition_variable painted;
    bool done = false;
    bool watchdogReleased = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!painted.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) {
            watchdogReleased = true;
            held.release();
        }
    });
    paintLargeImage();
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    painted.notify_one();
    watchdog.join();
    EXPECT_FALSE(watchdogReleased) << "the painting waited for the program's work";
    EXPECT_FALSE(*queuedRan) << "queued work overtook the held threads";

    held.release();
    for (int i = 0; i < 6000 && !*queuedRan; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(*queuedRan) << "queued work never ran once the pool was free";
}

// Every thread of the pool runs below the thread that starts the work, so that the main thread
// and the painter's helpers win a processor that a worker wants too; so do the threads after the
// program has waited for the pool's work (as a root's end does before a second window).
TEST(WorkPoolTest, EveryWorkerRunsBelowTheMainThread)
{
    const int mainNice = niceOfCallingThread();
    const int threads = workPool().maxThreadCount();
    for (const char* round : {"first use", "after a wait for the pool"}) {
        SCOPED_TRACE(round);
        auto together = std::make_shared<std::latch>(threads);
        auto nices = std::make_shared<std::vector<std::atomic<int>>>(std::size_t(threads));
        auto next = std::make_shared<std::atomic<int>>(0);
        // Each task keeps its thread until all are running, so that each runs on one of its own.
        for (int i = 0; i < threads; ++i) {
            workPool().start([together, nices, next] {
                (*nices)[std::size_t((*next)++)] = niceOfCallingThread();
                together->arrive_and_wait();
            });
        }
        waitForWorkPool();
        for (const std::atomic<int>& nice : *nices)
            EXPECT_GT(nice.load(), std::min(mainNice, 18));
    }
}

// Each thread of Qt's global pool is readied once, however often the program starts a window in
// its run, and the pool keeps those threads: every piece of a later paint runs on a readied one.
// (The pool's waitForDone would end its threads, which only the application's end does.)
TEST(WorkPoolTest, ThePaintersHelpersAreReadiedOnceAndKept)
{
    QThreadPool& global = *QThreadPool::globalInstance();
    struct Threads {
        std::mutex mutex;
        std::vector<long> ids;
        std::size_t count()
        {
            std::lock_guard lock(mutex);
            return ids.size();
        }
        void note(long thread)
        {
            std::lock_guard lock(mutex);
            ids.push_back(thread);
        }
    };
    // Every other helper is readied as it starts, the rest by the program's pool.
    auto readied = std::make_shared<Threads>();
    auto atOnce = std::make_shared<std::atomic<int>>(0);
    auto elsewhere = std::make_shared<std::atomic<int>>(0);
    const auto raiseAtOnce = [readied, atOnce, elsewhere](long thread) {
        if (thread != syscall(SYS_gettid))
            ++*elsewhere;
        if ((*atOnce)++ % 2 == 1)
            return false;
        readied->note(thread);
        return true;
    };
    const auto raise = [readied](long thread) { readied->note(thread); };
    (void)preparePainterHelpers(raiseAtOnce, raise);
    (void)preparePainterHelpers(raiseAtOnce, raise);
    const auto threads = std::size_t(global.maxThreadCount());
    const auto until = [](const std::function<bool()>& done) {
        for (int i = 0; i < 6000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    ASSERT_TRUE(until([&] { return readied->count() >= threads; }));
    EXPECT_EQ(global.expiryTimeout(), -1) << "the pool lets its threads go";
    EXPECT_EQ(elsewhere->load(), 0) << "a helper was raised at once by another thread";

    auto together = std::make_shared<std::latch>(std::ptrdiff_t(threads));
    auto used = std::make_shared<Threads>();
    for (std::size_t i = 0; i < threads; ++i) {
        global.start([together, used] {
            used->note(syscall(SYS_gettid));
            together->arrive_and_wait();
        });
    }
    ASSERT_TRUE(until([&] { return used->count() == threads; }));
    std::lock_guard lock(readied->mutex);
    EXPECT_EQ(readied->ids.size(), threads) << "each thread readied once";
    std::lock_guard usedLock(used->mutex);
    for (const long thread : used->ids)
        EXPECT_NE(std::find(readied->ids.begin(), readied->ids.end(), thread), readied->ids.end())
            << "a piece ran on a thread that was never readied";
}
