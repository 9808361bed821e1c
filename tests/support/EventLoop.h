#pragma once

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

} // namespace velvora::test
