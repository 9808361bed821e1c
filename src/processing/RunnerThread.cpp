#include "processing/RunnerThread.h"

#include "platform/sched/ThreadStart.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QProcess>
#include <signal.h>

namespace velvora {

namespace {

// A guardian only kills and reaps; this is far more than it takes.
constexpr int guardianLimitMilliseconds = 5000;

QList<QProcess*> running(QObject* context)
{
    QList<QProcess*> result;
    for (QProcess* process : context->findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
        if (process->state() != QProcess::NotRunning && process->processId() > 0)
            result << process;
    }
    return result;
}

} // namespace

RunnerThread& RunnerThread::shared()
{
    static RunnerThread* instance = new RunnerThread;
    return *instance;
}

QPointer<QObject> RunnerThread::context() const
{
    QMutexLocker locker(&mutex_);
    return context_;
}

void RunnerThread::endAll()
{
    const QPointer<QObject> context = this->context();
    if (!context)
        return;
    if (QThread::currentThread() == &thread_)
        endChildren(context);
    else
        QMetaObject::invokeMethod(
            context, [context] { endChildren(context); }, Qt::BlockingQueuedConnection);
}

RunnerThread::RunnerThread()
{
    thread_.setObjectName(QStringLiteral("ProcessRunner"));
    startThread(QStringLiteral("das Starten von Hilfsprogrammen"), thread_);
    auto* context = new QObject;
    context->moveToThread(&thread_);
    context_ = context;
    qAddPostRoutine([] { shared().shutDown(); });
}

void RunnerThread::endChildren(const QPointer<QObject>& context)
{
    if (!context)
        return;
    // A started process has not been reaped, so its id still names it. Its guardian's own end
    // (SIGKILL) would leave the child's tree to the system instead.
    for (QProcess* process : running(context))
        ::kill(static_cast<pid_t>(process->processId()), SIGTERM);
}

void RunnerThread::shutDown()
{
    QPointer<QObject> context;
    {
        QMutexLocker locker(&mutex_);
        context = context_;
        context_ = nullptr;
    }
    if (context) {
        // Deleting the processes (children of the context) kills and reaps them; their guardians
        // end the children's trees first.
        QMetaObject::invokeMethod(
            context,
            [context] {
                endChildren(context);
                for (QProcess* process : running(context))
                    process->waitForFinished(guardianLimitMilliseconds);
                delete context.data();
            },
            Qt::BlockingQueuedConnection);
    }
    thread_.quit();
    thread_.wait();
}

} // namespace velvora
