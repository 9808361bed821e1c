#include "support/StallWatch.h"

#include <chrono>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velvora::test {

namespace {
// The priorities of PipeWire's and PulseAudio's own threads: the watch on each processor runs one
// above them, so that no thread of a server or of the program (a render that takes long) can keep
// it from waking; only the machine can.
constexpr int kServerFifoPriority = 88;
constexpr int kServerNice = -11;
} // namespace

StallWatch::StallWatch()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> processors;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed))
                processors.push_back(cpu);
        }
    }
    // -1: the thread at the protocol threads' nice level, wherever the scheduler puts it.
    processors.push_back(-1);
    for (const int cpu : processors) {
        threads_.emplace_back([this, cpu] {
            if (cpu >= 0) {
                cpu_set_t only;
                CPU_ZERO(&only);
                CPU_SET(cpu, &only);
                (void)pthread_setaffinity_np(pthread_self(), sizeof(only), &only);
                sched_param priority{};
                priority.sched_priority = kServerFifoPriority + 1;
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
