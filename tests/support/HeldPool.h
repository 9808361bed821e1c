#pragma once

#include "platform/sched/WorkPool.h"

#include <QSemaphore>
#include <QThreadPool>
#include <memory>
#include <utility>

namespace velvora::test {

// Holds every thread of the program's pool, as a busy machine may keep them from running: work
// started meanwhile waits until release, since the holding tasks stand before it in the pool's
// queue and each keeps the thread it gets. Qt's global pool stays free, as it does for the
// painter's helpers.
class HeldPool final {
public:
    explicit HeldPool(bool hold = true)
        : count_(hold ? workPool().maxThreadCount() : 0)
    {
        for (int i = 0; i < count_; ++i)
            workPool().start([gate = gate_] { gate->acquire(); });
    }
    ~HeldPool() { release(); }
    HeldPool(const HeldPool&) = delete;
    HeldPool& operator=(const HeldPool&) = delete;
    void release() { gate_->release(std::exchange(count_, 0)); }

private:
    int count_ = 0;
    // Shared with the tasks: one may start only after the holder is gone.
    std::shared_ptr<QSemaphore> gate_ = std::make_shared<QSemaphore>();
};

} // namespace velvora::test
