#pragma once

#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <sys/types.h>

namespace velvora {

// Children are started and read on one thread of their own with an event loop, so the main
// thread never reads output and no thread blocks while a child runs. The object is never
// destroyed: the thread is stopped when the application object goes away (before static
// destruction), killing and reaping children that still run. Each QProcess is a direct child of
// the context object, which is how the thread finds the children that still run.
class RunnerThread final {
public:
    static RunnerThread& shared();

    // The object whose thread owns every QProcess; null once the application is shutting down.
    [[nodiscard]] QPointer<QObject> context() const;

    // Kills the process group of every child that still runs; on the runner's thread, where the
    // processes live.
    void endAll();

    // On the runner's thread: the socket through which a starting child announces itself to the
    // watcher, starting a watcher first when none runs (the first child, or one whose start
    // failed before); -1 when none can be started.
    int watcherSocket(QObject* context);

    RunnerThread(const RunnerThread&) = delete;
    RunnerThread& operator=(const RunnerThread&) = delete;

private:
    RunnerThread();

    void startWatcher(QObject* context);
    void watcherEnded(QObject* context);
    static void killGroups(const QPointer<QObject>& context);
    void shutDown();

    mutable QMutex mutex_;
    QThread thread_;
    QPointer<QObject> context_;
    // Only touched on the runner's thread.
    int watcherSocket_ = -1;
    pid_t watcherId_ = -1;
    bool watcherReady_ = false;
};

} // namespace velvora
