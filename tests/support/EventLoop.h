#pragma once

#include "support/VirtualClock.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <chrono>
#include <functional>

namespace velvora::test {

// Runs the event loop until `condition` holds (work finished on other threads reports through
// queued calls) or `limit` has passed, and says whether it holds. The limit only keeps a broken
// test from hanging the suite; a passing test never comes near it.
inline bool runUntil(const std::function<bool()>& condition,
    std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < limit.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return condition();
}

// The same for a model on a virtual clock: what the model posts to run next (an import's slices)
// runs at each pass, as the program's event loop runs it.
inline bool runUntil(VirtualClock& clock, const std::function<bool()>& condition,
    std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    return runUntil(
        [&] {
            clock.runPending();
            return condition();
        },
        limit);
}

} // namespace velvora::test
