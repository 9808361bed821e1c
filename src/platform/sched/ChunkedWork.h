#pragma once

#include "platform/sched/WorkPool.h"

#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

namespace velvora {

// Makes `count` values in chunks, on the calling thread and on the program pool's threads at
// once, and returns them in order. The caller never waits for a worker: it takes chunks as the
// workers do, and once none is left to take, it makes those still in a worker's hands itself;
// whichever copy of a chunk is done first counts. A busy machine may leave a worker unscheduled
// for a long while; the caller then does the work that worker took, rather than sleep until the
// worker runs again.
//
// `makeChunk(from, to)` makes the values of [from, to). A worker may still run it after the call
// returned, its chunk then being dropped: whatever it reads has to be its own (captured copies of
// implicitly shared lists, shared pointers), never a reference to the caller's data.
template <typename T>
[[nodiscard]] std::vector<T> makeInChunks(
    std::size_t count, std::function<std::vector<T>(std::size_t from, std::size_t to)> makeChunk)
{
    struct Work {
        std::function<std::vector<T>(std::size_t, std::size_t)> make;
        std::size_t count = 0;
        std::size_t chunkCount = 0;
        std::atomic<std::size_t> next{0};
        std::unique_ptr<std::atomic<std::vector<T>*>[]> done;

        ~Work()
        {
            for (std::size_t c = 0; c < chunkCount; ++c)
                delete done[c].load();
        }
        [[nodiscard]] std::vector<T> makeChunk(std::size_t c) const
        {
            return make(count * c / chunkCount, count * (c + 1) / chunkCount);
        }
        // Returns whether this copy is the one that counts.
        bool publish(std::size_t c, std::vector<T> values)
        {
            auto* made = new std::vector<T>(std::move(values));
            std::vector<T>* none = nullptr;
            if (done[c].compare_exchange_strong(none, made, std::memory_order_acq_rel))
                return true;
            delete made;
            return false;
        }
        void takeChunks()
        {
            for (std::size_t c = next++; c < chunkCount; c = next++)
                publish(c, makeChunk(c));
        }
    };

    QThreadPool& pool = workPool();
    const auto threads = static_cast<std::size_t>(std::max(1, pool.maxThreadCount()));
    auto work = std::make_shared<Work>();
    work->make = std::move(makeChunk);
    work->count = count;
    // Small chunks: what the caller makes again for a worker that stalls is a chunk at most.
    work->chunkCount = std::max<std::size_t>(1, std::min(count, 4 * threads));
    work->done = std::make_unique<std::atomic<std::vector<T>*>[]>(work->chunkCount);
    for (std::size_t t = 0; t < std::min(threads, work->chunkCount - 1); ++t) {
        pool.start([work] {
            // A chunk that fails here is made again by the caller, whose failure then counts.
            try {
                work->takeChunks();
            } catch (...) {
            }
        });
    }
    work->takeChunks();
    std::vector<T> values;
    values.reserve(count);
    for (std::size_t c = 0; c < work->chunkCount; ++c) {
        if (work->done[c].load(std::memory_order_acquire) == nullptr)
            work->publish(c, work->makeChunk(c));
        std::vector<T>& chunk = *work->done[c].load(std::memory_order_acquire);
        std::move(chunk.begin(), chunk.end(), std::back_inserter(values));
    }
    return values;
}

} // namespace velvora
