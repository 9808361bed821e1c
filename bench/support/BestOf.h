#pragma once

#include <QElapsedTimer>
#include <algorithm>
#include <functional>

namespace velvora::bench {

// The shortest of `count` runs of `work`, in seconds, so that a busy machine does not decide a
// ratio.
inline double bestOf(int count, const std::function<void()>& work)
{
    double best = 1e300;
    for (int i = 0; i < count; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        best = std::min(best, static_cast<double>(timer.nsecsElapsed()) / 1e9);
    }
    return best;
}

} // namespace velvora::bench
