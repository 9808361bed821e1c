#include "support/StallWatch.h"

#include <chrono>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velvora::test {

namespace {
// The priorities of PipeWire's and PulseAudio's own threads.
constexpr int kServerFifoPriority = 88;
constexpr int kServerNice = -11;
} // namespace

StallWatch::StallWatch()
{
    for (const bool fifo : {true, false}) {
        threads_.emplace_back([this, fifo] {
            if (fifo) {
                sched_param priority{};
                priority.sched_priority = kServerFifoPriority;
                (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
            } else {
                (void)setpriority(
                    PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kServerNice);
            }
            using Clock = std::chrono::steady_clock;
            constexpr auto kNap = std::chrono::milliseconds(1);
            while (!stopping_.load(std::memory_order_relaxed)) {
                const auto before = Clock::now();
                std::this_thread::sleep_for(kNap);
                const double late
                    = std::chrono::duration<double>(Clock::now() - before - kNap).count();
                double longest = longest_.load(std::memory_order_relaxed);
                while (late > longest && !longest_.compare_exchange_weak(longest, late)) { }
            }
        });
    }
}

StallWatch::~StallWatch()
{
    stopping_.store(true, std::memory_order_relaxed);
    for (std::thread& thread : threads_)
        thread.join();
}

double StallWatch::longestSeconds() const noexcept
{
    return longest_.load(std::memory_order_relaxed);
}

} // namespace velvora::test
