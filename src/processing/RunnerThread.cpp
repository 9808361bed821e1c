#include "processing/RunnerThread.h"

#include "processing/ChildWatcher.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QProcess>
#include <QSocketNotifier>
#include <cerrno>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velvora {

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
        killGroups(context);
    else
        QMetaObject::invokeMethod(
            context, [context] { killGroups(context); }, Qt::BlockingQueuedConnection);
}

int RunnerThread::watcherSocket(QObject* context)
{
    if (watcherSocket_ < 0)
        startWatcher(context);
    return watcherSocket_;
}

RunnerThread::RunnerThread()
{
    thread_.setObjectName(QStringLiteral("ProcessRunner"));
    auto* context = new QObject;
    context->moveToThread(&thread_);
    context_ = context;
    thread_.start();
    qAddPostRoutine([] { shared().shutDown(); });
}

// On the runner's thread. A new watcher learns the children that still run from the
// program, which has not reaped them, so their ids still name them.
void RunnerThread::startWatcher(QObject* context)
{
    const auto started = ChildWatcher::spawn();
    if (!started)
        return;
    watcherSocket_ = started->socket;
    watcherId_ = started->id;
    watcherReady_ = false;
    // The watcher writes one byte once it runs, and nothing else: after that the socket
    // turns readable when the watcher's end closes, that is when the watcher has ended.
    auto* notifier = new QSocketNotifier(watcherSocket_, QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [this, notifier, context] {
        char byte = 0;
        const ssize_t length = ::recv(watcherSocket_, &byte, sizeof byte, MSG_DONTWAIT);
        if (length > 0) {
            watcherReady_ = true;
            return;
        }
        if (length < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        notifier->setEnabled(false);
        notifier->deleteLater();
        watcherEnded(context);
    });
    for (QProcess* process : context->findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
        const auto pid = static_cast<pid_t>(process->processId());
        if (process->state() != QProcess::NotRunning && pid > 0)
            ChildWatcher::announce(watcherSocket_, pid);
    }
}

void RunnerThread::watcherEnded(QObject* context)
{
    ::close(watcherSocket_);
    watcherSocket_ = -1;
    // Closing its socket is the watcher's last act; it is reaped a moment later.
    while (::waitpid(watcherId_, nullptr, 0) < 0 && errno == EINTR) { }
    watcherId_ = -1;
    // One that never came up is tried again at the next child's start only.
    if (watcherReady_)
        startWatcher(context);
}

void RunnerThread::killGroups(const QPointer<QObject>& context)
{
    if (!context)
        return;
    for (QProcess* process : context->findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
        // A child that was started has not been reaped, so its id still names it and its
        // group. One that has not made its group yet has started nothing either.
        const auto pid = static_cast<pid_t>(process->processId());
        if (process->state() != QProcess::NotRunning && pid > 0 && ::kill(-pid, SIGKILL) != 0)
            ::kill(pid, SIGKILL);
    }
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
        // Deleting the processes (children of the context) reaps them; their groups go first,
        // so that nothing they started outlives the program.
        QMetaObject::invokeMethod(
            context,
            [context] {
                killGroups(context);
                delete context.data();
            },
            Qt::BlockingQueuedConnection);
    }
    thread_.quit();
    thread_.wait();
}

} // namespace velvora
