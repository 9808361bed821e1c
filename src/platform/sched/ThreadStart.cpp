#include "platform/sched/ThreadStart.h"

#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <latch>
#include <mutex>

namespace velvora {

namespace {

std::atomic<bool> poolRefused{false};

// Set while this thread asks a pool for a thread; Qt's warning, given on the asking thread as
// the start fails, marks the refusal.
thread_local bool* refusalSeen = nullptr;
// Set while this thread runs a call in which Qt starts a thread of its own; run on its refusal.
thread_local const std::function<void()>* refusalEnds = nullptr;
QtMessageHandler otherHandler = nullptr;

void watchForRefusal(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const bool warned = type == QtWarningMsg || type == QtCriticalMsg;
    if (refusalSeen && warned)
        *refusalSeen = true;
    if (otherHandler)
        otherHandler(type, context, message);
    // QThread's own words for a start the system refused.
    if (refusalEnds && warned && message.startsWith(u"QThread::start"))
        (*refusalEnds)();
}

// Installed once and for good: a handler put back after each start could, with two threads
// starting at once, be left calling itself.
void installRefusalWatch()
{
    static std::once_flag installed;
    std::call_once(installed, [] { otherHandler = qInstallMessageHandler(watchForRefusal); });
}

} // namespace

namespace {

QString refusalMessage(const QString& purpose)
{
    return QStringLiteral(
        "Velvora kann nicht weiterlaufen: Das System lässt keinen weiteren Thread zu, den Velvora "
        "für %1 braucht. Meist laufen zu viele Programme auf einmal, oder die Grenze für "
        "Prozesse dieses Benutzers (ulimit -u) ist zu niedrig. Beende andere Programme und "
        "starte Velvora dann neu.")
        .arg(purpose);
}

} // namespace

ThreadRefused::ThreadRefused(const QString& purpose, std::error_code code)
    : std::system_error(code)
    , purpose_(purpose)
    , message_(refusalMessage(purpose).toUtf8())
{
}

QString ThreadRefused::message() const
{
    return QString::fromUtf8(message_);
}

void startThread(const QString& purpose, QThread& thread)
{
    thread.start();
    if (!thread.isRunning())
        throw ThreadRefused(purpose);
}

bool startPoolThread(QThreadPool& pool, std::function<void()> task)
{
    installRefusalWatch();
    bool refused = false;
    refusalSeen = &refused;
    pool.start(std::move(task));
    refusalSeen = nullptr;
    if (refused)
        notePoolRefusedAThread();
    return !refused;
}

void whileQtStartsThreads(const std::function<void()>& call, const std::function<void()>& refused)
{
    installRefusalWatch();
    refusalEnds = &refused;
    call();
    refusalEnds = nullptr;
}

int startEveryThread(int count, const PoolThreadStart& start, std::function<void()> onThread)
{
    auto tried = std::make_shared<std::latch>(count);
    int started = 0;
    for (int i = 0; i < count; ++i) {
        if (start([tried, onThread] {
                if (onThread)
                    onThread();
                tried->arrive_and_wait();
            }))
            ++started;
        else
            tried->count_down();
    }
    return started;
}

int startEveryThread(QThreadPool& pool, std::function<void()> onThread)
{
    return startEveryThread(
        pool.maxThreadCount(),
        [&pool](std::function<void()> task) { return startPoolThread(pool, std::move(task)); },
        std::move(onThread));
}

std::unique_ptr<QThreadPool> makeKeptPool(
    int threads, const QString& purpose, std::function<void()> onThread)
{
    auto pool = std::make_unique<QThreadPool>();
    pool->setMaxThreadCount(threads);
    pool->setExpiryTimeout(-1);
    const int started = startEveryThread(*pool, std::move(onThread));
    if (started < threads) {
        (void)pool.release();
        throw ThreadRefused(purpose);
    }
    return pool;
}

bool aPoolWasRefusedAThread() noexcept
{
    return poolRefused.load();
}

void notePoolRefusedAThread() noexcept
{
    poolRefused.store(true);
}

} // namespace velvora
