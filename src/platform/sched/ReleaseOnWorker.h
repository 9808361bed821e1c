#pragma once

#include "platform/sched/WorkPool.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

namespace velvora {

// Lets the values go on the work pool: a large library's lists and sort keys take long to
// destroy, and the window would wait for it.
template <typename... Values> void releaseOnWorker(Values... values)
{
    (void)QtConcurrent::run(
        &workPool(), [... values = std::move(values)]() mutable { ((values = {}), ...); });
}

} // namespace velvora
