#include "platform/audio/RealtimeScheduling.h"

#include "platform/audio/RealtimeKit.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace velvora {

namespace {
// What an output thread asks for where nothing holds it lower; the service grants less.
constexpr int kWantedRealtime = 70;

enum class Kind { output, decoding, painting };

struct Reports {
    std::mutex mutex;
    std::function<void(const std::string&)> receiver;
    std::vector<std::string> waiting; // lines that came before the receiver
    bool said[3] = {false, false, false};
};

Reports& reports()
{
    static Reports shared;
    return shared;
}

pid_t ownThreadId() noexcept
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// The kernel's id of a thread of this process. A thread's CPU-time clock carries it: the kernel
// encodes a per-thread clock as the bitwise complement of the thread id shifted by three bits,
// which is its interface for these clocks (clock_gettime takes them so).
pid_t threadIdOf(pthread_t thread) noexcept
{
    if (pthread_equal(thread, pthread_self()))
        return ownThreadId();
    clockid_t clock{};
    if (pthread_getcpuclockid(thread, &clock) != 0)
        return 0;
    return static_cast<pid_t>(~(clock >> 3));
}

int niceOf(pid_t thread) noexcept
{
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
    return errno == 0 ? nice : 0;
}

// The real-time priority the thread runs at, 0 outside the real-time policies. Asked of the kernel:
// the C library keeps what it read once, and the service changes it behind its back.
int realtimeOf(pid_t thread) noexcept
{
    const int policy = sched_getscheduler(thread) & ~SCHED_RESET_ON_FORK; // as the service sets it
    sched_param current{};
    if ((policy != SCHED_FIFO && policy != SCHED_RR) || sched_getparam(thread, &current) != 0)
        return 0;
    return current.sched_priority;
}

std::string signedNumber(int value)
{
    // The log is read by people: a real minus sign, not a hyphen.
    return value < 0 ? "\u2212" + std::to_string(-value) : std::to_string(value);
}

std::string describe(Kind kind, const SchedulingGrant& grant, int asked)
{
    std::string line = kind == Kind::output ? "Ausgabe-Thread: Echtzeit "
        : kind == Kind::decoding            ? "Dekodier-Thread: nice "
                                            : "Zeichen-Hilfsthread: nice ";
    const std::string level
        = kind == Kind::output ? std::to_string(grant.level) : signedNumber(grant.level);
    switch (grant.way) {
    case SchedulingGrant::Way::already:
        return line + level + " (schon so eingestellt)";
    case SchedulingGrant::Way::direct:
        return line + level + " direkt";
    case SchedulingGrant::Way::realtimeKit:
        return line + level + " über RealtimeKit";
    case SchedulingGrant::Way::refused:
        break;
    }
    if (kind == Kind::output)
        return line + "nicht gewährt, läuft normal";
    line += signedNumber(asked) + " nicht gewährt, läuft ";
    return line + (grant.level == 0 ? "normal" : "mit nice " + signedNumber(grant.level));
}

std::string policyName(int policy)
{
    switch (policy) {
    case SCHED_OTHER:
        return "SCHED_OTHER";
    case SCHED_FIFO:
        return "SCHED_FIFO";
    case SCHED_RR:
        return "SCHED_RR";
    case SCHED_BATCH:
        return "SCHED_BATCH";
    case SCHED_IDLE:
        return "SCHED_IDLE";
    default:
        return "Strategie " + std::to_string(policy);
    }
}

std::string describe(const ThreadScheduling& scheduling, const char* library)
{
    const bool realtime = scheduling.policy == SCHED_FIFO || scheduling.policy == SCHED_RR;
    std::string line = "Ausgabe-Thread: ";
    if (realtime)
        line += "Echtzeit " + std::to_string(scheduling.priority) + " ("
            + policyName(scheduling.policy) + ")";
    else
        line += "keine Echtzeit (" + policyName(scheduling.policy) + ", nice "
            + signedNumber(scheduling.nice) + ")";
    return line + ", von " + library + " eingestellt";
}

// Passes the line that `describe` makes to the log, unless a line of this kind was said already.
template <typename Describe> void sayOnce(Kind kind, const Describe& describe) noexcept
{
    try {
        Reports& shared = reports();
        std::function<void(const std::string&)> receiver;
        std::string line;
        {
            std::lock_guard lock(shared.mutex);
            bool& said = shared.said[static_cast<int>(kind)];
            if (said)
                return;
            said = true;
            line = describe();
            if (!shared.receiver) {
                shared.waiting.push_back(std::move(line));
                return;
            }
            receiver = shared.receiver;
        }
        receiver(line);
    } catch (...) {
        // Out of memory on the way: the log goes without the line, the thread runs on.
    }
}

void report(Kind kind, const SchedulingGrant& grant, int asked) noexcept
{
    sayOnce(kind, [&] { return describe(kind, grant, asked); });
}

SchedulingGrant realtimeFromService(pthread_t thread, int wanted)
{
    const pid_t id = threadIdOf(thread);
    const std::optional<realtimekit::Limits> limits = realtimekit::limits();
    if (id <= 0 || !limits || limits->maxRealtimePriority <= 0)
        return {};
    const int priority = std::min(wanted, limits->maxRealtimePriority);
    if (!realtimekit::makeThreadRealtime(*limits, id, priority))
        return {};
    const int now = realtimeOf(id);
    return now > 0 ? SchedulingGrant{SchedulingGrant::Way::realtimeKit, now} : SchedulingGrant{};
}

SchedulingGrant niceFromService(pid_t thread, int nice)
{
    const std::optional<realtimekit::Limits> limits = realtimekit::limits();
    const int before = niceOf(thread);
    if (!limits)
        return {SchedulingGrant::Way::refused, before};
    const int asked = std::max(nice, limits->minNiceLevel);
    if (asked >= before || !realtimekit::makeThreadHighPriority(thread, asked))
        return {SchedulingGrant::Way::refused, before};
    const int now = niceOf(thread);
    return {now < before ? SchedulingGrant::Way::realtimeKit : SchedulingGrant::Way::refused, now};
}
} // namespace

SchedulingGrant askForRealtime(pthread_t thread) noexcept
{
    SchedulingGrant grant;
    if (const int now = realtimeOf(threadIdOf(thread)); now > 0) {
        grant = {SchedulingGrant::Way::already, now};
    } else {
        int priority = kWantedRealtime;
        rlimit limit{};
        if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
            && limit.rlim_cur > 0)
            priority = std::min<int>(priority, static_cast<int>(limit.rlim_cur));
        sched_param wanted{};
        wanted.sched_priority = std::max(priority, sched_get_priority_min(SCHED_FIFO));
        if (pthread_setschedparam(thread, SCHED_FIFO, &wanted) == 0) {
            grant = {SchedulingGrant::Way::direct, wanted.sched_priority};
        } else {
            try {
                grant = realtimeFromService(thread, wanted.sched_priority);
            } catch (...) {
                grant = {}; // out of memory on the way: the thread plays at normal priority
            }
        }
    }
    report(Kind::output, grant, kWantedRealtime);
    return grant;
}

namespace {
// Asks the desktop's service too where the kernel refuses, unless `kernelOnly`; a refusal of the
// kernel alone is not reported, as the service may yet be asked.
SchedulingGrant raise(Kind kind, pid_t thread, int nice, bool kernelOnly = false) noexcept
{
    SchedulingGrant grant;
    if (const int now = niceOf(thread); now <= nice) {
        grant = {SchedulingGrant::Way::already, now};
    } else if (setpriority(PRIO_PROCESS, static_cast<id_t>(thread), nice) == 0) {
        grant = {SchedulingGrant::Way::direct, nice};
    } else if (kernelOnly) {
        return {SchedulingGrant::Way::refused, niceOf(thread)};
    } else {
        try {
            grant = niceFromService(thread, nice);
        } catch (...) {
            grant = {SchedulingGrant::Way::refused, niceOf(thread)};
        }
    }
    report(kind, grant, nice);
    return grant;
}
} // namespace

SchedulingGrant raiseThreadPriority(int nice) noexcept
{
    return raise(Kind::decoding, ownThreadId(), nice);
}

SchedulingGrant raisePainterThread(pid_t thread, int nice) noexcept
{
    return raise(Kind::painting, thread, nice);
}

SchedulingGrant raisePainterThreadAtOnce(pid_t thread, int nice) noexcept
{
    return raise(Kind::painting, thread, nice, true);
}

ThreadScheduling ownScheduling() noexcept
{
    ThreadScheduling scheduling;
    scheduling.policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    sched_param current{};
    if (sched_getparam(0, &current) == 0)
        scheduling.priority = current.sched_priority;
    scheduling.nice = niceOf(0); // the calling thread's own: nice levels are per thread
    return scheduling;
}

void reportOutputScheduling(const ThreadScheduling& scheduling, const char* library) noexcept
{
    sayOnce(Kind::output, [&] { return describe(scheduling, library); });
}

void setSchedulingReport(std::function<void(const std::string& line)> report)
{
    std::vector<std::string> waiting;
    {
        std::lock_guard lock(reports().mutex);
        reports().receiver = report;
        waiting.swap(reports().waiting);
    }
    if (report)
        for (const std::string& line : waiting)
            report(line);
}

} // namespace velvora
