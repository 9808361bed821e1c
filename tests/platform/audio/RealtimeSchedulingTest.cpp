// What the threads of the sound get when they ask for urgency: as root of the kernel, as an
// ordinary user of the desktop's real-time service, and without that service nothing, quietly.
#include "platform/audio/RealtimeScheduling.h"

#include "platform/audio/DecodePool.h"
#include "support/AsOtherUser.h"
#include "support/PrivateRealtimeKit.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <cerrno>
#include <cstdio>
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
            seen.grant = askForRealtime();
        sched_param param{};
        seen.policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
        sched_getparam(0, &param);
        seen.level = param.sched_priority;
    });
    if (byAnother)
        seen.grant = askForRealtime(thread.native_handle());
    asked.set_value();
    thread.join();
    return seen;
}

// A painter's helper asks for less than a decoding thread: a place above the other programs.
constexpr int kPainterNice = -5;

// A painter's helper first raises itself where the kernel allows it alone, as it starts, and is
// asked for by another thread where that is refused.
Observed raiseAThread(bool painter = false)
{
    Observed seen;
    std::thread([&] {
        if (painter) {
            seen.grant = raisePainterThreadAtOnce(::gettid(), kPainterNice);
            if (!seen.grant.granted())
                seen.grant = raisePainterThread(::gettid(), kPainterNice);
        } else {
            seen.grant = raiseThreadPriority(DecodePool::kUrgentNice);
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

// The child's side: as an ordinary user, whose real-time and nice limits are 0, two output
// threads (the second asked for by another), two decoding threads and two painter's helpers ask;
// what each got and what the log was told goes to stderr.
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
    setSchedulingReport({});
    for (const std::string& line : lines)
        std::fprintf(stderr, "log %s\n", line.c_str());
}

std::string saidLines(const QString& said)
{
    return said.split(QLatin1Char('\n'), Qt::SkipEmptyParts).join(QLatin1Char('\n')).toStdString();
}

} // namespace

TEST(RealtimeSchedulingTest, DISABLED_AskAsAnOrdinaryUser)
{
    askAsAnOrdinaryUser();
}

// An ordinary user's limits refuse both raises; the desktop's real-time service grants them,
// within its own limits (real-time 20, nice -15), and the log says so once for each kind.
TEST(RealtimeSchedulingTest, AnOrdinaryUserGetsWhatTheDesktopsServiceGrants)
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
    test::runAsOtherUser(*user,
        QStringLiteral("RealtimeSchedulingTest.DISABLED_AskAsAnOrdinaryUser"),
        {{QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), service.address()}}, said);
    EXPECT_EQ(saidLines(said),
        std::string("output realtimekit RR 20\n"
                    "decoding realtimekit -10\n"
                    "painter realtimekit -5\n"
                    "output realtimekit RR 20\n"
                    "decoding realtimekit -10\n"
                    "painter realtimekit -5\n"
                    "log Ausgabe-Thread: Echtzeit 20 über RealtimeKit\n"
                    "log Dekodier-Thread: nice −10 über RealtimeKit\n"
                    "log Zeichen-Hilfsthread: nice −5 über RealtimeKit"));
}

// Without the service (no system bus answers) each thread asks once and plays on as it was; the
// log says it once per kind, not for every thread.
TEST(RealtimeSchedulingTest, WithoutTheServiceNothingIsGrantedAndTheLogSaysSoOnce)
{
    const auto user = test::otherUser();
    ASSERT_TRUE(user) << "no user nobody to run as";
    QTemporaryDir nowhere;
    QString said;
    test::runAsOtherUser(*user,
        QStringLiteral("RealtimeSchedulingTest.DISABLED_AskAsAnOrdinaryUser"),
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
                    "log Ausgabe-Thread: Echtzeit nicht gewährt, läuft normal\n"
                    "log Dekodier-Thread: nice −10 nicht gewährt, läuft normal\n"
                    "log Zeichen-Hilfsthread: nice −5 nicht gewährt, läuft normal"));
}

// Root, or a user whose limits allow it, gets both of the kernel itself.
TEST(RealtimeSchedulingTest, WhereTheKernelAllowsItTheThreadsGetItDirectly)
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
    EXPECT_EQ(decoding.level, DecodePool::kUrgentNice);
    const Observed painter = raiseAThread(true);
    EXPECT_EQ(painter.grant.way, SchedulingGrant::Way::direct);
    EXPECT_EQ(painter.level, kPainterNice);
}
