#include "platform/audio/RealtimeScheduling.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariant>
#include <algorithm>
#include <cerrno>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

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

namespace {
constexpr int kBusTimeoutMs = 1000;

bool askRealtimeKit(pid_t thread, int nice)
{
    // Without an application object Qt's bus connection is not to be made (tools, benchmarks).
    if (!QCoreApplication::instance())
        return false;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.RealtimeKit1"),
        QStringLiteral("/org/freedesktop/RealtimeKit1"),
        QStringLiteral("org.freedesktop.RealtimeKit1"), QStringLiteral("MakeThreadHighPriority"));
    call << QVariant::fromValue(static_cast<qulonglong>(thread)) << QVariant::fromValue(nice);
    return bus.call(call, QDBus::Block, kBusTimeoutMs).type() == QDBusMessage::ReplyMessage;
}
} // namespace

bool raiseThreadPriority(int nice) noexcept
{
    const auto thread = static_cast<pid_t>(syscall(SYS_gettid));
    const auto now = [thread] {
        errno = 0;
        const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
        return errno == 0 ? value : 0;
    };
    if (now() <= nice)
        return true;
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(thread), nice) == 0)
        return true;
    try {
        return askRealtimeKit(thread, nice) && now() <= nice;
    } catch (...) {
        return false; // out of memory on the way: the thread simply stays as it is
    }
}

} // namespace velvora
