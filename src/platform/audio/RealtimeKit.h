#pragma once

#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace velvora::realtimekit {

// What the desktop's real-time service (RealtimeKit, on the system bus) grants a desktop user at
// most: its MaxRealtimePriority, MinNiceLevel and RTTimeUSecMax.
struct Limits {
    int maxRealtimePriority = 0;
    int minNiceLevel = 0;
    int64_t rttimeUsecMax = 0;
};

// The service's limits; none where no system bus answers (DBUS_SYSTEM_BUS_ADDRESS is honoured) or
// no service runs on it. Each call opens a connection of its own and closes it again: these are
// asked once per thread, before the thread does urgent work, never while it renders.
std::optional<Limits> limits();

// Asks the service to run `thread` (a thread id of this process, as gettid gives it) round-robin
// at real-time `priority`, first lowering this process's RLIMIT_RTTIME to what the service
// demands (a thread that spins longer than that without blocking is stopped by the kernel).
// `priority` must lie within `limits`. True when the service says it did.
bool makeThreadRealtime(const Limits& limits, pid_t thread, int priority);

// Asks the service to set `thread`'s nice level to `nice`, which must lie within `limits`.
bool makeThreadHighPriority(pid_t thread, int nice);

} // namespace velvora::realtimekit
