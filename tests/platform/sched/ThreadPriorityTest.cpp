// What the threads of the sound get when they ask for urgency: as root of the kernel, as an
// ordinary user of the desktop's real-time service, and without that service nothing, quietly; a
// bus that never answers holds up no thread that asks.
#include "platform/sched/ThreadPriority.h"

#include "support/AsOtherUser.h"
#include "support/EventLoop.h"
#include "support/PrivateRealtimeKit.h"
#include "support/SilentBus.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace velvora;

namespace {

const char* wayName(SchedulingGrant::Way way)
{
    switch (way) {
    case SchedulingGrant::Way::already:
        return "already";
    case SchedulingGrant::Way::direct:
        return "direct";
    case SchedulingGrant::Way::realtimeKit:
        return "realtimekit";
    case SchedulingGrant::Way::refused:
        break;
    }
    return "refused";
}

struct Observed {
    SchedulingGrant grant;
    int policy = 0; // the thread's own, as the kernel has it afterwards
    int level = 0; // its real-time priority, or its nice level
};

// Asked by the thread itself, or (as PortAudio's callback thread is) by another for it.
Observed askOnAThreadForRealtime(bool byAnother)
{
    Observed seen;
    std::promise<void> asked;
    std::thread thread([&, done = asked.get_future()] {
        if (byAnother)
            done.wait();
        else
            seen.grant = askForRealtime().wait();
        sched_param param{};
        seen.policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
        sched_getparam(0, &param);
        seen.level = param.sched_priority;
    });
    if (byAnother)
        seen.grant = askForRealtime(thread.native_handle()).wait();
    asked.set_value();
    thread.join();
    return seen;
}

using priority::kPainterNice;

// A painter's helper first raises itself where the kernel allows it alone, as it starts, and is
// asked for by another thread where that is refused.
Observed raiseAThread(bool painter = false)
{
    Observed seen;
    std::thread([&] {
        if (painter) {
            seen.grant = raisePainterThreadAtOnce(::gettid(), kPainterNice);
            if (!seen.grant.granted())
                seen.grant = raisePainterThread(::gettid(), kPainterNice).wait();
        } else {
            seen.grant = raiseThreadPriority(priority::kUrgentNice).wait();
        }
        errno = 0;
        seen.level = getpriority(PRIO_PROCESS, 0);
    }).join();
    return seen;
}

QString userName(uid_t uid)
{
    const passwd* entry = ::getpwuid(uid);
    return entry ? QString::fromUtf8(entry->pw_name) : QString();
}

// A steady decoding thread, at kSteadyNice, raised by another while it holds urgent audio and
// lowered once it lets go: its nice level while held (once the raise is granted or refused) and
// after (once it is back).
std::pair<int, int> raiseAHolder()
{
    std::promise<pid_t> started;
    std::promise<void> letGo;
    std::thread holder([&, done = letGo.get_future()] {
        setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), priority::kSteadyNice);
        started.set_value(::gettid());
        done.wait();
    });
    const pid_t thread = started.get_future().get();
    const auto niceOf = [thread] { return getpriority(PRIO_PROCESS, static_cast<id_t>(thread)); };
    const auto held = raiseWhileHeld(thread, priority::kUrgentNice, priority::kSteadyNice);
    test::runUntil([&] { return niceOf() == priority::kUrgentNice || held->refused(); });
    const int whileHeld = niceOf();
    // The service may have set the level before the asker has its answer; then the asker puts
    // the thread back once it has.
    held->lower();
    test::runUntil([&] { return niceOf() == priority::kSteadyNice; });
    const int after = niceOf();
    letGo.set_value();
    holder.join();
    return {whileHeld, after};
}

// The child's side: as an ordinary user, whose real-time and nice limits are 0, two output
// threads (the second asked for by another), two decoding threads, two painter's helpers and a
// steady decoding thread that holds urgent audio ask; what each got and what the log was told
// goes to stderr.
void askAsAnOrdinaryUser()
{
    const rlimit none{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_RTPRIO, &none), 0);
    ASSERT_EQ(setrlimit(RLIMIT_NICE, &none), 0);
    std::mutex mutex;
    std::vector<std::string> lines;
    setSchedulingReport([&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    });
    for (int thread = 0; thread < 2; ++thread) {
        const Observed output = askOnAThreadForRealtime(thread == 1);
        std::fprintf(stderr, "output %s %s %d\n", wayName(output.grant.way),
            output.policy == SCHED_RR         ? "RR"
                : output.policy == SCHED_FIFO ? "FIFO"
                                              : "OTHER",
            output.level);
        const Observed decoding = raiseAThread();
        std::fprintf(stderr, "decoding %s %d\n", wayName(decoding.grant.way), decoding.level);
        const Observed painter = raiseAThread(true);
        std::fprintf(stderr, "painter %s %d\n", wayName(painter.grant.way), painter.level);
    }
    const auto [whileHeld, after] = raiseAHolder();
    std::fprintf(stderr, "holder %d %d\n", whileHeld, after);
    setSchedulingReport({});
    for (const std::string& line : lines)
        std::fprintf(stderr, "log %s\n", line.c_str());
}

std::string saidLines(const QString& said)
{
    return said.split(QLatin1Char('\n'), Qt::SkipEmptyParts).join(QLatin1Char('\n')).toStdString();
}

} // namespace

TEST(ThreadPriorityTest, DISABLED_AskAsAnOrdinaryUser)
{
    askAsAnOrdinaryUser();
}

// An ordinary user's limits refuse every raise; the desktop's real-time service grants them,
// within its own limits (real-time 20, nice -15), a holder's until it lets go, and the log says
// so once for each kind.
TEST(ThreadPriorityTest, AnOrdinaryUserGetsWhatTheDesktopsServiceGrants)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a private real-time service starts only as root (it changes other "
                        "processes' scheduling, and polkitd's rules are mounted for it alone)";
    const auto user = test::otherUser();
    ASSERT_TRUE(user) << "no user nobody to run as";
    const test::PrivateRealtimeKit service(userName(user->uid));
    if (service.missing())
        GTEST_SKIP() << service.error().toStdString();
    ASSERT_TRUE(service.error().isEmpty()) << service.error().toStdString();

    QString said;
    test::runAsOtherUser(*user, QStringLiteral("ThreadPriorityTest.DISABLED_AskAsAnOrdinaryUser"),
        {{QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), service.address()}}, said);
    EXPECT_EQ(saidLines(said),
        std::string("output realtimekit RR 20\n"
                    "decoding realtimekit -10\n"
                    "painter realtimekit -5\n"
                    "output realtimekit RR 20\n"
                    "decoding realtimekit -10\n"
                    "painter realtimekit -5\n"
                    "holder -10 10\n"
                    "log Ausgabe-Thread: Echtzeit 20 über RealtimeKit\n"
                    "log Dekodier-Thread: nice −10 über RealtimeKit\n"
                    "log Zeichen-Hilfsthread: nice −5 über RealtimeKit"));
}

// Without the service (no system bus answers) each thread asks once and plays on as it was; the
// log says it once per kind, not for every thread.
TEST(ThreadPriorityTest, WithoutTheServiceNothingIsGrantedAndTheLogSaysSoOnce)
{
    const auto user = test::otherUser();
    ASSERT_TRUE(user) << "no user nobody to run as";
    // The user starts at the desktop's own priority, whatever this run was started at (nice make).
    errno = 0;
    if (::getpriority(PRIO_PROCESS, 0) != 0 && errno == 0) {
        ASSERT_EQ(::setpriority(PRIO_PROCESS, 0, 0), 0) << "the run's nice level cannot be undone";
    }
    QTemporaryDir nowhere;
    QString said;
    test::runAsOtherUser(*user, QStringLiteral("ThreadPriorityTest.DISABLED_AskAsAnOrdinaryUser"),
        {{QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
            QStringLiteral("unix:path=") + nowhere.filePath(QStringLiteral("bus"))}},
        said);
    EXPECT_EQ(saidLines(said),
        std::string("output refused OTHER 0\n"
                    "decoding refused 0\n"
                    "painter refused 0\n"
                    "output refused OTHER 0\n"
                    "decoding refused 0\n"
                    "painter refused 0\n"
                    "holder 10 10\n"
                    "log Ausgabe-Thread: Echtzeit nicht gewährt, läuft normal\n"
                    "log Dekodier-Thread: nice −10 nicht gewährt, läuft normal\n"
                    "log Zeichen-Hilfsthread: nice −5 nicht gewährt, läuft normal"));
}

// Root, or a user whose limits allow it, gets both of the kernel itself.
TEST(ThreadPriorityTest, WhereTheKernelAllowsItTheThreadsGetItDirectly)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root may set real-time scheduling whatever its limits";
    const Observed output = askOnAThreadForRealtime(false);
    EXPECT_EQ(output.grant.way, SchedulingGrant::Way::direct);
    EXPECT_EQ(output.policy, SCHED_FIFO);
    EXPECT_EQ(output.level, output.grant.level);
    EXPECT_GT(output.level, 20);
    const Observed decoding = raiseAThread();
    EXPECT_EQ(decoding.grant.way, SchedulingGrant::Way::direct);
    EXPECT_EQ(decoding.level, priority::kUrgentNice);
    const Observed painter = raiseAThread(true);
    EXPECT_EQ(painter.grant.way, SchedulingGrant::Way::direct);
    EXPECT_EQ(painter.level, kPainterNice);
}

namespace {
// Whether the asker has answered within 10 s; a passing test never comes near that.
bool answeredSoon(const PendingGrant& pending)
{
    return test::runUntil([&] { return pending.answered(); });
}

// A thread raises itself as a decoding thread does, then asks for another kind of thread's raise,
// and ends: every raise goes to a bus that takes the connection and never answers, each of its
// steps limited to `timeout`.
struct AskedOfASilentBus {
    AskedOfASilentBus(std::chrono::milliseconds timeout, const std::function<PendingGrant()>& other)
    {
        EXPECT_TRUE(bus.listening());
        bus.takeEveryRaise(timeout);
        const auto asked = std::chrono::steady_clock::now();
        std::thread([&] {
            decoding = raiseThreadPriority(priority::kUrgentNice);
            second = other();
        }).join();
        took = std::chrono::steady_clock::now() - asked;
    }

    const test::SilentBus bus;
    PendingGrant decoding;
    PendingGrant second;
    std::chrono::steady_clock::duration took{};
};
} // namespace

// The threads that ask for a raise ask of the priority asker, which talks to the bus for them: a
// bus that never answers holds the asker, never a thread that asked.
TEST(ThreadPriorityTest, ABusThatNeverAnswersHoldsUpNoThreadThatAsks)
{
    const AskedOfASilentBus asked(std::chrono::minutes(1), [] { return askForRealtime(); });
    EXPECT_LT(asked.took, std::chrono::seconds(2));
    ASSERT_TRUE(test::runUntil([&] { return asked.bus.taken() > 0; })) << "the asker never asked";
    EXPECT_FALSE(asked.decoding.answered());
    EXPECT_FALSE(asked.second.answered());
}

// The connection's handshake is limited in time like every question on it: a bus that never
// greets costs the asker its limit, and then the raise is refused.
TEST(ThreadPriorityTest, ABusThatNeverAnswersRefusesWithinTheTimeLimit)
{
    const AskedOfASilentBus asked(std::chrono::milliseconds(200),
        [] { return raisePainterThread(::gettid(), kPainterNice); });
    ASSERT_TRUE(answeredSoon(asked.decoding));
    ASSERT_TRUE(answeredSoon(asked.second));
    EXPECT_EQ(asked.decoding.wait().way, SchedulingGrant::Way::refused);
    EXPECT_EQ(asked.second.wait().way, SchedulingGrant::Way::refused);
}

namespace {
int threadsOfThisProcess()
{
    int threads = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++threads;
    }
    return threads;
}
} // namespace

// A bus that listens and takes nobody holds the socket's connection itself, which libdbus would
// wait for without end: that step is limited like every other. A raise asked meanwhile is refused
// at once, and a raise held while the first connection still hangs is answered too: nothing waits
// for good, and the tries do not pile up as threads or requests.
TEST(ThreadPriorityTest, ABusThatTakesNobodyRefusesWithinTheTimeLimit)
{
    const test::SilentBus bus(test::SilentBus::Takes::nobody);
    ASSERT_TRUE(bus.listening());
    bus.takeEveryRaise(std::chrono::milliseconds(200));
    PendingGrant first;
    std::thread([&] { first = raiseThreadPriority(priority::kUrgentNice); }).join();
    ASSERT_TRUE(answeredSoon(first)) << "the connection to the bus waits without a limit";
    EXPECT_EQ(first.wait().way, SchedulingGrant::Way::refused);

    const int threads = threadsOfThisProcess();
    for (int hold = 0; hold < 5; ++hold) {
        const auto held = raiseWhileHeld(::gettid(), priority::kUrgentNice, 0);
        ASSERT_TRUE(held);
        ASSERT_TRUE(test::runUntil([&] { return held->refused(); }))
            << "hold " << hold << " was never answered";
        held->lower();
        PendingGrant again;
        std::thread([&] { again = raisePainterThread(::gettid(), kPainterNice); }).join();
        ASSERT_TRUE(answeredSoon(again));
        EXPECT_EQ(again.wait().way, SchedulingGrant::Way::refused);
    }
    EXPECT_LE(threadsOfThisProcess(), threads);
}
