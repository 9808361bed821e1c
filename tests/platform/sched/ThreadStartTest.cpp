#include "platform/sched/ThreadStart.h"

#include "platform/sched/WorkPool.h"
#include "support/AsOtherUser.h"

#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <semaphore>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <vector>

using namespace velvora;

namespace {

// Counts the threads that got through, shared with threads that may outlive a failed test.
struct Through {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;

    void arrive()
    {
        std::lock_guard lock(mutex);
        ++count;
        changed.notify_all();
    }
    bool waitFor(int expected)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return count >= expected; });
    }
};

} // namespace

// The system refuses some of the threads a pool asks for: those it gave run their start and go
// on to their work, instead of waiting for the others for good.
TEST(ThreadStartTest, ThreadsThatStartedDoNotWaitForThoseTheSystemRefused)
{
    const struct {
        const char* name;
        std::vector<bool> given;
    } cases[] = {
        {"all", {true, true, true, true}},
        {"some", {false, true, false, true}},
        {"the last", {true, true, true, false}},
        {"none", {false, false, false}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        auto through = std::make_shared<Through>();
        auto ranStart = std::make_shared<std::atomic<int>>(0);
        std::size_t asked = 0;
        const int started = startEveryThread(
            static_cast<int>(each.given.size()),
            [&](std::function<void()> task) {
                if (!each.given[asked++])
                    return false;
                std::thread([task = std::move(task), through] {
                    task();
                    through->arrive();
                }).detach();
                return true;
            },
            [ranStart] { ++*ranStart; });
        const int given = static_cast<int>(std::count(each.given.begin(), each.given.end(), true));
        EXPECT_EQ(asked, each.given.size());
        EXPECT_EQ(started, given);
        EXPECT_TRUE(through->waitFor(given)) << through->count << " of " << given << " got through";
        EXPECT_EQ(*ranStart, given);
    }
}

// The child's side: with its user's limit of threads reached, Qt's pool is refused threads, which
// is seen; the program's pool runs on the threads it got and its work is waited for. Qt never
// finishes waiting for a pool that was refused a thread, so the child leaves without the
// process's end.
TEST(ThreadStartTest, DISABLED_RefusedByTheSystem)
{
    // Threads take every place the user's limit leaves, all but two.
    test::ThreadsHeldBack held(2);

    const int threads = workPoolThreads();
    std::fprintf(stderr, "work pool %d of %d\n", threads, workPool().maxThreadCount());
    std::atomic<int> done{0};
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 20; ++i)
            workPool().start([&done] { ++done; });
        waitForWorkPool();
        std::fprintf(stderr, "round %d: %d done\n", round, done.load());
    }
    std::fprintf(stderr, "pool refused: %s\n", aPoolWasRefusedAThread() ? "yes" : "no");

    held.release();
    // Nothing left for a thread: a kept pool and a thread of the program's own are refused.
    const rlimit none{0, 0};
    ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &none), 0);
    try {
        (void)makeKeptPool(2, QStringLiteral("die Probe"));
        std::fprintf(stderr, "kept pool started\n");
    } catch (const ThreadRefused& refused) {
        std::fprintf(stderr, "kept pool refused for %s\n", qPrintable(refused.purpose()));
    }
    try {
        startThread<std::thread>(QStringLiteral("den Faden"), [] {}).join();
        std::fprintf(stderr, "thread started\n");
    } catch (const ThreadRefused& refused) {
        std::fprintf(stderr, "thread refused for %s\n", qPrintable(refused.purpose()));
    }
    std::fflush(stderr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

// RLIMIT_NPROC holds for an ordinary user only, so the child runs as one.
TEST(ThreadStartTest, APoolRefusedThreadsByTheSystemWorksOnWithThoseItGot)
{
    const auto user = test::otherUser();
    ASSERT_TRUE(user) << "no user nobody to run as";
    if (QThread::idealThreadCount() < 5)
        GTEST_SKIP() << "the program's pool asks for too few threads to be given only some";
    QString said;
    test::runAsOtherUser(
        *user, QStringLiteral("ThreadStartTest.DISABLED_RefusedByTheSystem"), {}, said);
    EXPECT_TRUE(said.contains(QStringLiteral("work pool 2 of "))
        || said.contains(QStringLiteral("work pool 1 of ")))
        << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("round 0: 20 done"))) << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("round 1: 40 done"))) << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("pool refused: yes"))) << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("kept pool refused for die Probe")))
        << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("thread refused for den Faden")))
        << said.toStdString();
}

// A refusal is the standard library's own, named: a starter that hands the standard library's
// refusal on hands it on alike, and what it says is the user's German message.
TEST(ThreadStartTest, ARefusalIsTheStandardLibrarysOwnAndTellsTheUserWhatFor)
{
    try {
        throw ThreadRefused(QStringLiteral("die Probe"));
    } catch (const std::system_error& refused) {
        EXPECT_EQ(refused.code(), std::errc::resource_unavailable_try_again);
        const QString said = QString::fromUtf8(refused.what());
        EXPECT_TRUE(said.startsWith(QStringLiteral("Velvora kann nicht weiterlaufen")))
            << said.toStdString();
        EXPECT_TRUE(said.contains(QStringLiteral("für die Probe braucht"))) << said.toStdString();
    }
}

// The child's side: nothing left for a thread, a QThread's start is refused, which Qt only warns
// about.
TEST(ThreadStartTest, DISABLED_QThreadRefusedByTheSystem)
{
    const rlimit none{0, 0};
    ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &none), 0);
    QThread loop;
    try {
        startThread(QStringLiteral("die Schleife"), loop);
        std::fprintf(stderr, "loop started\n");
    } catch (const ThreadRefused& refused) {
        std::fprintf(stderr, "loop refused for %s\n", qPrintable(refused.purpose()));
    }
    std::fflush(stderr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(ThreadStartTest, AQThreadTheSystemRefusesIsToldAsARefusal)
{
    const auto user = test::otherUser();
    ASSERT_TRUE(user) << "no user nobody to run as";
    QString said;
    test::runAsOtherUser(
        *user, QStringLiteral("ThreadStartTest.DISABLED_QThreadRefusedByTheSystem"), {}, said);
    EXPECT_TRUE(said.contains(QStringLiteral("loop refused for die Schleife")))
        << said.toStdString();
}
