#pragma once

#include "platform/sched/Scheduler.h"

#include <QObject>
#include <QPointer>
#include <utility>

namespace velvora {

// Hands a completion to the main thread on a later turn of the event loop, and only while its
// context object still exists. Every music-service answer goes through here, so that a caller
// never sees its completion run inside the request and never after it is gone. A null context
// means nobody is waiting: the completion is dropped.
template <class Completion>
void deliverLater(Scheduler& scheduler, QObject* context, Completion completion)
{
    scheduler.post(
        [guard = QPointer<QObject>(context), completion = std::move(completion)]() mutable {
            if (guard)
                completion();
        });
}

} // namespace velvora
