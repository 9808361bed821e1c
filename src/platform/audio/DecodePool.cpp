#include "platform/audio/DecodePool.h"

#include "platform/audio/DecodeCache.h"

#include <algorithm>
#include <chrono>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velvora {

DecodePool::DecodePool(int threads)
{
    for (int i = 0; i < std::max(threads, 1); ++i)
        threads_.emplace_back([this] { run(); });
}

DecodePool::~DecodePool()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_)
        thread.join();
}

void DecodePool::add(DecodeCache* cache)
{
    {
        std::lock_guard lock(mutex_);
        caches_.push_back(cache);
    }
    changed_.notify_all();
}

void DecodePool::remove(DecodeCache* cache)
{
    std::unique_lock lock(mutex_);
    caches_.erase(std::remove(caches_.begin(), caches_.end(), cache), caches_.end());
    changed_.wait(
        lock, [&] { return std::find(busy_.begin(), busy_.end(), cache) == busy_.end(); });
}

void DecodePool::wake()
{
    changed_.notify_all();
}

void DecodePool::run()
{
    // Decoding must never take time from the audio thread or the interface.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
    std::unique_lock lock(mutex_);
    std::size_t idleInARow = 0;
    while (!stopping_) {
        if (caches_.empty() || idleInARow >= caches_.size()) {
            idleInARow = 0;
            // Readers do not signal (the render thread must not); a short poll is cheap.
            changed_.wait_for(lock, std::chrono::milliseconds(4));
            continue;
        }
        DecodeCache* cache = caches_[next_++ % caches_.size()];
        busy_.push_back(cache);
        lock.unlock();
        const bool worked = cache->fillNext();
        lock.lock();
        busy_.erase(std::find(busy_.begin(), busy_.end(), cache));
        changed_.notify_all();
        idleInARow = worked ? 0 : idleInARow + 1;
    }
}

} // namespace velvora
