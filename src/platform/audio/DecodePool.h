#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace velvora {

class DecodeCache;

// A few low-priority threads that keep every registered cache filled ahead of its reader.
class DecodePool final {
public:
    explicit DecodePool(int threads = 2);
    ~DecodePool();
    DecodePool(const DecodePool&) = delete;
    DecodePool& operator=(const DecodePool&) = delete;

    void add(DecodeCache* cache);
    // Returns once no thread works on the cache any more.
    void remove(DecodeCache* cache);
    // Not for the render thread: a reader that jumped wants its audio before the next poll.
    void wake();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<DecodeCache*> caches_;
    std::vector<DecodeCache*> busy_;
    std::size_t next_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace velvora
