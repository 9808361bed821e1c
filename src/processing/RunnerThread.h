#pragma once

#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QThread>

namespace velvora {

// Children are started and read on one thread of their own with an event loop, so the main
// thread never reads output and no thread blocks while a child runs. Each QProcess is a direct
// child of the context object, which is how the thread finds the children that still run. Who
// ends a child, at the program's exit too: Guardian.h.
class RunnerThread final {
public:
    // Throws ThreadRefused where the system gives no thread for it; a later call tries again.
    static RunnerThread& shared();

    // The object whose thread owns every QProcess; null once the application is shutting down.
    [[nodiscard]] QPointer<QObject> context() const;

    // Has the guardian of every child that still runs end the child's whole tree; on the
    // runner's thread, where the processes live.
    void endAll();

    RunnerThread(const RunnerThread&) = delete;
    RunnerThread& operator=(const RunnerThread&) = delete;

private:
    RunnerThread();

    static void endChildren(const QPointer<QObject>& context);
    void shutDown();

    mutable QMutex mutex_;
    QThread thread_;
    QPointer<QObject> context_;
};

} // namespace velvora
