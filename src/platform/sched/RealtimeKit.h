#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

struct DBusConnection;

namespace velvora::realtimekit {

// What the desktop's real-time service (RealtimeKit, on the system bus) grants a desktop user at
// most: its MaxRealtimePriority, MinNiceLevel and RTTimeUSecMax.
struct Limits {
    int maxRealtimePriority = 0;
    int minNiceLevel = 0;
    int64_t rttimeUsecMax = 0;
};

// The system bus's address: DBUS_SYSTEM_BUS_ADDRESS where it is set, else the system's socket.
std::string systemBusAddress();

// One conversation with the service over the bus at `address`. Every step waits at most `timeout`
// for the bus: the socket's connection (a bus that listens and takes nobody), the connection's
// handshake (a bus that takes the connection and never answers), each property read and each
// request; nothing holds up for longer. A thread's request is made
// for it by another (the service takes a thread id), so the thread itself never waits for this.
class Session final {
public:
    Session(const std::string& address, std::chrono::milliseconds timeout);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // False where no bus answered within the time: every question below is then refused at once.
    [[nodiscard]] bool connected() const noexcept { return connection_ != nullptr; }

    // The service's limits; none where it does not run on the bus or does not answer.
    std::optional<Limits> limits();

    // Asks the service to run `thread` (a thread id of this process, as gettid gives it)
    // round-robin at real-time `priority`, first lowering this process's RLIMIT_RTTIME to what the
    // service demands (a thread that spins longer than that without blocking is stopped by the
    // kernel). `priority` must lie within `limits`. True when the service says it did.
    bool makeThreadRealtime(const Limits& limits, pid_t thread, int priority);

    // Asks the service to set `thread`'s nice level to `nice`, which must lie within the limits.
    bool makeThreadHighPriority(pid_t thread, int nice);

private:
    struct Close {
        void operator()(DBusConnection* connection) const;
    };
    bool askForThread(const char* method, pid_t thread, int levelType, const void* level);

    std::unique_ptr<DBusConnection, Close> connection_;
    int timeoutMs_ = 0;
};

} // namespace velvora::realtimekit
