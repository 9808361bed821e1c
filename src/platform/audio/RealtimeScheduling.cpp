#include "platform/audio/RealtimeScheduling.h"

#include <algorithm>
#include <sched.h>
#include <sys/resource.h>

namespace velvora {

void askForRealtime(pthread_t thread) noexcept
{
    int policy = 0;
    sched_param current{};
    if (pthread_getschedparam(thread, &policy, &current) == 0
        && (policy == SCHED_FIFO || policy == SCHED_RR))
        return;
    int priority = 70;
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
        && limit.rlim_cur > 0)
        priority = std::min<int>(priority, static_cast<int>(limit.rlim_cur));
    sched_param wanted{};
    wanted.sched_priority = std::max(priority, sched_get_priority_min(SCHED_FIFO));
    (void)pthread_setschedparam(thread, SCHED_FIFO, &wanted);
}

} // namespace velvora
