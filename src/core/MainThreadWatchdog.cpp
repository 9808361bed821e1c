/*
 * Runs a probe thread that, on a fixed grid of intervals, posts a tiny task to the application
 * object's thread and waits for it. On the main thread, the task compares the clock with the
 * moment the task was posted. Delays over the threshold go to the debug log, and longer ones are
 * also appended to the hang file. Start registers each watchdog in a process-wide set, and a Qt
 * post routine stops every registered watchdog before the application object is destroyed.
 */
#include "core/MainThreadWatchdog.h"

#include "core/DebugLog.h"
#include "core/PrivateFile.h"
#include "platform/sched/ThreadStart.h"

#include <QCoreApplication>
#include <QDateTime>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <semaphore>
#include <set>

namespace velvora {

struct MainThreadWatchdog::Reporter {
    Clock clock;
    QString hangFilePath;
    // Atomic because setReportThreshold may store from any thread while checkDelay reads on the
    // main thread; only the value matters, so relaxed order is enough.
    std::atomic<double> threshold{reportThresholdMs};

    // Runs on the main thread.
    void checkDelay(std::chrono::nanoseconds startedAt) const
    {
        // Example: posted at 1,000,000,000 ns and run at 1,450,000,000 ns gives 450 ms, which is
        // over the default 400 ms and is logged.
        const double delayMs = static_cast<double>((clock() - startedAt).count()) / 1'000'000.0;
        if (delayMs <= threshold.load(std::memory_order_relaxed))
            return;
        char line[128];
        std::snprintf(line, sizeof line, "⏱️ Main-Thread %.0f ms blockiert", delayMs);
        DebugLog::logOnMainActor(QString::fromUtf8(line));
        if (delayMs > hangFileThresholdMs)
            appendHangLog(delayMs);
    }

    void appendHangLog(double delayMs) const
    {
        const QByteArray time = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toUtf8();
        char line[160];
        std::snprintf(
            line, sizeof line, "%s  %.0f ms  (Build %d)\n", time.constData(), delayMs, buildNumber);
        // A hang file that cannot be written is no reason to disturb the program.
        [[maybe_unused]] const bool written
            = PrivateFile::appendPrivate(hangFilePath, QByteArray(line));
    }
};

namespace {

// Running watchdogs are stopped while the application object still exists, because their probe
// threads post to it.
std::mutex runningMutex;
std::set<MainThreadWatchdog*> running;

void stopAllRunning()
{
    // Copied so that stop(), which takes runningMutex itself to erase its entry, runs without the
    // lock held.
    std::set<MainThreadWatchdog*> watchdogs;
    {
        const std::lock_guard lock(runningMutex);
        watchdogs = running;
    }
    for (MainThreadWatchdog* watchdog : watchdogs)
        watchdog->stop();
}

} // namespace

QString MainThreadWatchdog::defaultHangFilePath()
{
    return QStringLiteral("/tmp/velvora-hangs.log");
}

MainThreadWatchdog::Clock MainThreadWatchdog::steadyClock()
{
    return [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    };
}

MainThreadWatchdog& MainThreadWatchdog::shared()
{
    static MainThreadWatchdog instance;
    return instance;
}

MainThreadWatchdog::MainThreadWatchdog()
    : MainThreadWatchdog(steadyClock(), defaultHangFilePath(), Timing{})
{
}

MainThreadWatchdog::MainThreadWatchdog(Clock clock, QString hangFilePath, Timing timing)
    : reporter_(std::make_shared<Reporter>())
    , timing_(timing)
{
    reporter_->clock = std::move(clock);
    reporter_->hangFilePath = std::move(hangFilePath);
    // run() divides by the interval, so a zero interval would divide by zero.
    timing_.interval = std::max(timing_.interval, std::chrono::milliseconds(1));
}

MainThreadWatchdog::~MainThreadWatchdog()
{
    stop();
}

void MainThreadWatchdog::start()
{
    if (!QCoreApplication::instance())
        return;
    const std::lock_guard lock(mutex_);
    // A joinable thread means probing is already running.
    if (thread_.joinable())
        return;
    {
        const std::lock_guard registry(runningMutex);
        // Registered before the thread exists, so that the post routine can stop it from then on.
        running.insert(this);
    }
    static std::once_flag registered;
    // qAddPostRoutine runs stopAllRunning while the application object is destroyed; it is
    // registered only once per process.
    std::call_once(registered, [] { qAddPostRoutine(stopAllRunning); });
    try {
        thread_ = startThread<std::jthread>(QStringLiteral("die Überwachung des Hauptthreads"),
            [this](std::stop_token stopToken) { run(stopToken); });
    } catch (const ThreadRefused&) {
        // It only watches: the program goes on without it where the system gives no thread.
        const std::lock_guard registry(runningMutex);
        running.erase(this);
        DebugLog::logOnMainActor(QStringLiteral(
            "ℹ️ Kein Thread für die Überwachung des Hauptthreads; Velvora läuft ohne sie."));
    }
}

void MainThreadWatchdog::stop()
{
    std::jthread thread;
    {
        const std::lock_guard lock(mutex_);
        // Moved out under the lock and joined outside it, so a second stop() finds nothing and
        // returns, and isRunning() is not held up by the join.
        thread = std::move(thread_);
    }
    if (!thread.joinable())
        return;
    thread.request_stop(); // wakes the waits through their stop callbacks
    thread.join();
    const std::lock_guard registry(runningMutex);
    // Erased only after the join, so stopAllRunning never misses a thread that is still live.
    running.erase(this);
}

bool MainThreadWatchdog::isRunning() const
{
    const std::lock_guard lock(mutex_);
    return thread_.joinable();
}

void MainThreadWatchdog::setReportThreshold(double milliseconds)
{
    reporter_->threshold.store(milliseconds, std::memory_order_relaxed);
}

double MainThreadWatchdog::reportThreshold() const
{
    return reporter_->threshold.load(std::memory_order_relaxed);
}

void MainThreadWatchdog::run(std::stop_token stopToken)
{
    // Probes fire on a fixed grid; firings that fall into a long wait merge into one, which then
    // runs as soon as the wait ends.
    using SteadyClock = std::chrono::steady_clock;
    auto next = SteadyClock::now() + timing_.firstProbe;
    std::mutex waitMutex;
    std::condition_variable_any wakeUp;
    for (;;) {
        {
            std::unique_lock lock(waitMutex);
            // The predicate never holds, so the wait ends only at `next` or when a stop is
            // requested.
            wakeUp.wait_until(lock, stopToken, next, [] { return false; });
        }
        if (stopToken.stop_requested())
            return;
        probe(stopToken);
        const auto now = SteadyClock::now();
        next += timing_.interval;
        // Example with a 200 ms interval: a probe at T that takes 1100 ms sets next to T+200, and
        // the gap of 900 ms holds 4 whole intervals. So next becomes T+1000, which has already
        // passed, and the merged firing runs at once.
        if (next < now)
            next += (now - next) / timing_.interval * timing_.interval;
    }
}

void MainThreadWatchdog::probe(std::stop_token stopToken)
{
    const std::chrono::nanoseconds startedAt = reporter_->clock();
    // Shared with the posted task, so a task that runs after the probe stopped waiting still
    // releases a live semaphore.
    const auto done = std::make_shared<std::counting_semaphore<>>(0);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [reporter = reporter_, done, startedAt] {
            reporter->checkDelay(startedAt);
            done->release();
        },
        Qt::QueuedConnection);
    // A stop request releases the semaphore, so the wait below ends at once instead of after
    // waitLimit.
    const std::stop_callback wakeOnStop(stopToken, [done] { done->release(); });
    [[maybe_unused]] const bool answered = done->try_acquire_for(timing_.waitLimit);
}

} // namespace velvora
