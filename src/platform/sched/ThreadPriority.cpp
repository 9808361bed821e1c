#include "platform/sched/ThreadPriority.h"

#include "platform/sched/RealtimeKit.h"
#include "platform/sched/ThreadStart.h"
#include "platform/sched/WorkPool.h"

#include <QThreadPool>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <latch>
#include <mutex>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velvora {

namespace {
using priority::kOutputRealtime;

enum class Kind { output, decoding, painting };

struct Reports {
    std::mutex mutex;
    std::function<void(const std::string&)> receiver;
    std::vector<std::string> waiting; // lines that came before the receiver
    bool said[3] = {false, false, false};
};

// A raise the kernel refused, for the priority asker to ask RealtimeKit for.
struct Request {
    pid_t thread = 0;
    bool realtime = false; // a real-time priority, else a nice level
    int level = 0;
    std::function<bool()> stillWanted; // asked just before the bus is; empty: always
    std::function<void(const SchedulingGrant&)> answered; // on the asker's thread
};

// The priority asker's state, and the log's: shared with the asker's thread, which holds it for as
// long as it runs (it may be inside a bus request as the program ends, and is never joined).
struct Asker {
    std::mutex mutex;
    std::condition_variable requested;
    std::deque<Request> requests;
    bool running = false;
    PriorityAsking asking;
    std::atomic<bool> kernel{true};
    Reports reports;
};

const std::shared_ptr<Asker>& asker()
{
    static const auto shared = std::make_shared<Asker>();
    return shared;
}

Reports& reports()
{
    return asker()->reports;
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

SchedulingGrant realtimeFromService(realtimekit::Session& session,
    const std::optional<realtimekit::Limits>& limits, pid_t thread, int wanted)
{
    if (thread <= 0 || !limits || limits->maxRealtimePriority <= 0)
        return {};
    const int priority = std::min(wanted, limits->maxRealtimePriority);
    if (!session.makeThreadRealtime(*limits, thread, priority))
        return {};
    const int now = realtimeOf(thread);
    return now > 0 ? SchedulingGrant{SchedulingGrant::Way::realtimeKit, now} : SchedulingGrant{};
}

SchedulingGrant niceFromService(realtimekit::Session& session,
    const std::optional<realtimekit::Limits>& limits, pid_t thread, int nice)
{
    const int before = niceOf(thread);
    if (!limits)
        return {SchedulingGrant::Way::refused, before};
    const int asked = std::max(nice, limits->minNiceLevel);
    if (asked >= before || !session.makeThreadHighPriority(thread, asked))
        return {SchedulingGrant::Way::refused, before};
    const int now = niceOf(thread);
    return {now < before ? SchedulingGrant::Way::realtimeKit : SchedulingGrant::Way::refused, now};
}

// Answers the requests that came together over one conversation with the service, which is
// opened for the first one still wanted: a bus that does not answer refuses them all within one
// time limit.
void answerAll(std::deque<Request>& requests, const PriorityAsking& asking)
{
    std::optional<realtimekit::Session> session;
    std::optional<realtimekit::Limits> limits;
    for (Request& request : requests) {
        SchedulingGrant grant{SchedulingGrant::Way::refused,
            request.realtime ? realtimeOf(request.thread) : niceOf(request.thread)};
        try {
            if (!request.stillWanted || request.stillWanted()) {
                if (!session) {
                    session.emplace(asking.busAddress.empty() ? realtimekit::systemBusAddress()
                                                              : asking.busAddress,
                        asking.timeout);
                    limits = session->limits();
                }
                grant = request.realtime
                    ? realtimeFromService(*session, limits, request.thread, request.level)
                    : niceFromService(*session, limits, request.thread, request.level);
            }
        } catch (...) {
            // Out of memory on the way: refused, the thread runs on as it is.
        }
        request.answered(grant);
    }
}

void serve(const std::shared_ptr<Asker>& shared)
{
    std::unique_lock lock(shared->mutex);
    for (;;) {
        shared->requested.wait(lock, [&] { return !shared->requests.empty(); });
        std::deque<Request> requests;
        requests.swap(shared->requests);
        const PriorityAsking asking = shared->asking;
        lock.unlock();
        answerAll(requests, asking);
        requests.clear(); // what the answers hold goes before the lock is taken again
        lock.lock();
    }
}

// Hands a raise the kernel refused to the priority asker, started with the first one; `then` runs
// on the asker with RealtimeKit's answer before the returned grant has it.
PendingGrant ask(pid_t thread, bool realtime, int level,
    std::function<void(const SchedulingGrant&)> then, std::function<bool()> stillWanted = {})
{
    auto promise = std::make_shared<std::promise<SchedulingGrant>>();
    PendingGrant pending(promise->get_future().share());
    Request request{thread, realtime, level, std::move(stillWanted),
        [promise, then = std::move(then)](const SchedulingGrant& grant) {
            if (then)
                then(grant);
            promise->set_value(grant);
        }};
    const std::shared_ptr<Asker>& shared = asker();
    {
        std::lock_guard lock(shared->mutex);
        shared->requests.push_back(std::move(request));
        if (!shared->running) {
            startThread<std::thread>(QStringLiteral("das Erhöhen der Priorität"), [shared] {
                pthread_setname_np(pthread_self(), "Velvora prio");
                serve(shared);
            }).detach();
            shared->running = true;
        }
    }
    shared->requested.notify_one();
    return pending;
}

PendingGrant answeredAt(const SchedulingGrant& grant)
{
    std::promise<SchedulingGrant> promise;
    promise.set_value(grant);
    return PendingGrant(promise.get_future().share());
}

bool kernelFirst() noexcept
{
    return asker()->kernel.load();
}
} // namespace

bool PendingGrant::answered() const
{
    return !answer_.valid()
        || answer_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

SchedulingGrant PendingGrant::wait() const
{
    return answer_.valid() ? answer_.get() : SchedulingGrant{};
}

PendingGrant askForRealtime(pthread_t thread) noexcept
{
    try {
        const pid_t id = threadIdOf(thread);
        if (const int now = realtimeOf(id); now > 0) {
            report(Kind::output, {SchedulingGrant::Way::already, now}, kOutputRealtime);
            return answeredAt({SchedulingGrant::Way::already, now});
        }
        int priority = kOutputRealtime;
        rlimit limit{};
        if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
            && limit.rlim_cur > 0)
            priority = std::min<int>(priority, static_cast<int>(limit.rlim_cur));
        sched_param wanted{};
        wanted.sched_priority = std::max(priority, sched_get_priority_min(SCHED_FIFO));
        if (kernelFirst() && pthread_setschedparam(thread, SCHED_FIFO, &wanted) == 0) {
            report(Kind::output, {SchedulingGrant::Way::direct, wanted.sched_priority},
                kOutputRealtime);
            return answeredAt({SchedulingGrant::Way::direct, wanted.sched_priority});
        }
        return ask(id, true, wanted.sched_priority,
            [](const SchedulingGrant& grant) { report(Kind::output, grant, kOutputRealtime); });
    } catch (...) {
        return {}; // out of memory on the way: the thread plays at normal priority
    }
}

namespace {
// The kernel's answer where it grants the raise (or it is there already); none where it refuses.
std::optional<SchedulingGrant> raiseOfKernel(pid_t thread, int nice) noexcept
{
    if (const int now = niceOf(thread); now <= nice)
        return SchedulingGrant{SchedulingGrant::Way::already, now};
    if (kernelFirst() && setpriority(PRIO_PROCESS, static_cast<id_t>(thread), nice) == 0)
        return SchedulingGrant{SchedulingGrant::Way::direct, nice};
    return std::nullopt;
}

// Asks the desktop's service too, through the priority asker, where the kernel refuses.
PendingGrant raise(Kind kind, pid_t thread, int nice) noexcept
{
    try {
        if (const auto grant = raiseOfKernel(thread, nice)) {
            report(kind, *grant, nice);
            return answeredAt(*grant);
        }
        return ask(thread, false, nice,
            [kind, nice](const SchedulingGrant& grant) { report(kind, grant, nice); });
    } catch (...) {
        return {};
    }
}
} // namespace

PendingGrant raiseThreadPriority(int nice) noexcept
{
    return raise(Kind::decoding, ownThreadId(), nice);
}

void raiseFileOpenThread() noexcept
{
    thread_local bool raised = false;
    if (raised)
        return;
    raised = true;
    (void)raiseThreadPriority(priority::kUrgentNice);
}

PendingGrant raisePainterThread(pid_t thread, int nice) noexcept
{
    return raise(Kind::painting, thread, nice);
}

SchedulingGrant raisePainterThreadAtOnce(pid_t thread, int nice) noexcept
{
    // A refusal of the kernel alone is not reported, as the service may yet be asked.
    const auto grant = raiseOfKernel(thread, nice);
    if (!grant)
        return {SchedulingGrant::Way::refused, niceOf(thread)};
    report(Kind::painting, *grant, nice);
    return *grant;
}

int preparePainterHelpers(
    std::function<bool(long thread)> raiseAtOnce, std::function<void(long thread)> raise)
{
    static std::once_flag prepared;
    static int started = 0;
    std::call_once(prepared, [&] {
        QThreadPool& helpers = *QThreadPool::globalInstance();
        helpers.setExpiryTimeout(-1);
        struct Refused {
            std::mutex mutex;
            std::vector<long> threads;
        };
        auto refused = std::make_shared<Refused>();
        const int wanted = helpers.maxThreadCount();
        auto all = std::make_shared<std::latch>(wanted);
        started = startEveryThread(helpers, [refused, all, raiseAtOnce = std::move(raiseAtOnce)] {
            const long thread = syscall(SYS_gettid);
            if (!raiseAtOnce(thread)) {
                std::lock_guard lock(refused->mutex);
                refused->threads.push_back(thread);
            }
            all->count_down();
        });
        // The threads the system refused never count down.
        all->count_down(wanted - started);
        workPool().start([refused, all, raise = std::move(raise)] {
            all->wait();
            for (const long thread : refused->threads)
                raise(thread);
        });
    });
    return started;
}

int raisePainterHelpers()
{
    return preparePainterHelpers(
        [](long thread) {
            return raisePainterThreadAtOnce(pid_t(thread), priority::kPainterNice).granted();
        },
        [](long thread) { (void)raisePainterThread(pid_t(thread), priority::kPainterNice); });
}

void HeldRaise::answer(bool granted) noexcept
{
    State asking = State::asking;
    if (!granted) {
        if (state_.load() == State::asking)
            refused_.store(true);
    } else if (!state_.compare_exchange_strong(asking, State::raised)) {
        // The thread let go while the service raised it.
        (void)setpriority(PRIO_PROCESS, static_cast<id_t>(thread_), restore_);
    }
}

void HeldRaise::lower() noexcept
{
    if (state_.exchange(State::lowered) == State::raised)
        (void)setpriority(PRIO_PROCESS, static_cast<id_t>(thread_), restore_);
}

std::shared_ptr<HeldRaise> raiseWhileHeld(pid_t thread, int nice, int restore) noexcept
{
    try {
        auto held = std::make_shared<HeldRaise>(thread, restore);
        if (kernelFirst() && setpriority(PRIO_PROCESS, static_cast<id_t>(thread), nice) == 0) {
            held->state_.store(HeldRaise::State::raised);
            return held;
        }
        (void)ask(
            thread, false, nice,
            [held](const SchedulingGrant& grant) { held->answer(grant.granted()); },
            [held] { return held->state_.load() == HeldRaise::State::asking; });
        return held;
    } catch (...) {
        return nullptr;
    }
}

void setPriorityAsking(PriorityAsking asking)
{
    const std::shared_ptr<Asker>& shared = asker();
    std::lock_guard lock(shared->mutex);
    shared->kernel.store(asking.kernel);
    shared->asking = std::move(asking);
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
