#include "platform/sched/ChunkedWork.h"

#include "platform/sched/WorkPool.h"
#include "support/HeldPool.h"

#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <numeric>
#include <thread>

using namespace velvora;

namespace {

constexpr std::size_t count = 1000;

std::vector<int> numbers()
{
    std::vector<int> expected(count);
    std::iota(expected.begin(), expected.end(), 0);
    return expected;
}

std::vector<int> numbersOf(std::size_t from, std::size_t to)
{
    std::vector<int> values;
    for (std::size_t i = from; i < to; ++i)
        values.push_back(int(i));
    return values;
}

// What the workers did, shared with chunks that run after the test's call returned.
struct Workers {
    QSemaphore entered; // a worker took a chunk
    QSemaphore gate; // lets the workers' chunks finish
    std::atomic<int> finished{0}; // chunks the workers finished
};

// A worker takes a chunk, and the machine does not run it again for as long as the test likes:
// the caller makes that chunk itself instead of waiting, and the worker's late copy is dropped.
// Should the caller wait all the same, a watchdog lets the worker go on after a while, and the
// test fails instead of hanging.
TEST(ChunkedWorkTest, TheCallerMakesWhatAStalledWorkerTookInsteadOfWaitingForIt)
{
    auto workers = std::make_shared<Workers>();
    QThread* const caller = QThread::currentThread();
    std::atomic<bool> returned{false};
    std::atomic<bool> watchdogReleased{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 200 && !returned; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!returned) {
            watchdogReleased = true;
            workers->gate.release(1000);
        }
    });
    bool callerWaitedForAWorker = false;
    const std::vector<int> values = makeInChunks<int>(
        count, [workers, caller, &callerWaitedForAWorker](std::size_t from, std::size_t to) {
            if (QThread::currentThread() != caller) {
                workers->entered.release();
                workers->gate.acquire();
                ++workers->finished;
            } else if (!std::exchange(callerWaitedForAWorker, true)) {
                // The test needs a worker in a chunk before the caller runs out of chunks.
                EXPECT_TRUE(workers->entered.tryAcquire(1, 10'000));
            }
            return numbersOf(from, to);
        });
    returned = true;
    watchdog.join();
    EXPECT_FALSE(watchdogReleased) << "the caller waited for a worker's chunk";
    EXPECT_EQ(values, numbers());

    // The stalled workers go on later; their chunks are dropped, and what they read is still
    // theirs.
    workers->gate.release(1000);
    waitForWorkPool();
    EXPECT_GE(workers->finished.load(), 1);
    EXPECT_EQ(values, numbers());
}

// With no worker free at all the caller makes every chunk; work left queued for the pool finds
// nothing to do once it runs.
TEST(ChunkedWorkTest, WithTheWholePoolHeldTheCallerMakesEveryChunk)
{
    test::HeldPool held;
    std::atomic<int> chunks{0};
    EXPECT_EQ(makeInChunks<int>(count,
                  [&chunks](std::size_t from, std::size_t to) {
                      ++chunks;
                      return numbersOf(from, to);
                  }),
        numbers());
    const int madeByCaller = chunks.load();
    held.release();
    waitForWorkPool();
    EXPECT_EQ(chunks.load(), madeByCaller);
    EXPECT_TRUE(
        makeInChunks<int>(0, [](std::size_t, std::size_t) { return std::vector<int>{}; }).empty());
}

} // namespace
