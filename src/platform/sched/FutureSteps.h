#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <functional>
#include <vector>

namespace velvora {

// Calls `handler` with the finished future on the owner's thread. The call always comes through
// the event loop, also for a future that has finished already, so a step never goes on inside
// the call that started it. The watcher is a child of `owner`: once the owner is gone, nothing
// runs.
template <typename T, typename Handler>
void whenFinished(QObject* owner, const QFuture<T>& future, Handler handler)
{
    auto* watcher = new QFutureWatcher<T>(owner);
    QObject::connect(watcher, &QFutureWatcherBase::finished, owner,
        [watcher, handler = std::move(handler)]() mutable {
            watcher->deleteLater();
            handler(watcher->future());
        });
    watcher->setFuture(future);
}

// One step of a sequence: it calls `next(true)` when done, `next(false)` to skip the steps after
// it. `next` may be called at once or later.
using SequenceStep = std::function<void(std::function<void(bool)> next)>;

// Runs the steps one after another; after the last one, or the one that stopped the sequence,
// `atEnd` runs and the future finishes. Steps that finish at once do not nest, however many
// there are.
QFuture<void> runInSequence(std::vector<SequenceStep> steps, std::function<void()> atEnd = {});

} // namespace velvora
