// What PipeWire's data thread runs at, said in the debug log: the thread is the library's, raised
// by its own real-time module. A test executable of its own: the log says it once in a process's
// run, and another output's test would have said it first.
#include "platform/audio/AudioGraph.h"
#include "platform/audio/PipeWireOutput.h"
#include "platform/sched/ThreadPriority.h"
#include "support/AudioFixtures.h"
#include "support/PrivateSoundServer.h"
#include "support/TestSoundServer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <vector>

using namespace velvora;

namespace {

constexpr int kRate = 48000;

QStringList threadsOfThisProcess()
{
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}

// The log's line on what PipeWire's data thread runs at, made here from what the kernel says of
// it, looked at from outside: the one thread that came with the output's start (`before`: the
// threads there were) other than the loop's, which is named. Empty when there is not just one.
std::string dataThreadAsTheKernelHasIt(const QStringList& before)
{
    std::vector<pid_t> found;
    for (const QString& task : threadsOfThisProcess()) {
        QFile name(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (!before.contains(task) && name.open(QIODevice::ReadOnly)
            && !name.readAll().startsWith("velvora-pipewir"))
            found.push_back(task.toInt());
    }
    if (found.size() != 1)
        return {};
    const pid_t thread = found.front();
    const int policy = ::sched_getscheduler(thread) & ~SCHED_RESET_ON_FORK;
    sched_param parameter{};
    ::sched_getparam(thread, &parameter);
    if (policy == SCHED_FIFO || policy == SCHED_RR)
        return "Ausgabe-Thread: Echtzeit " + std::to_string(parameter.sched_priority) + " ("
            + (policy == SCHED_FIFO ? "SCHED_FIFO" : "SCHED_RR") + "), von PipeWire eingestellt";
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
    return std::string("Ausgabe-Thread: keine Echtzeit (SCHED_OTHER, nice ")
        + (nice < 0 ? "\u2212" + std::to_string(-nice) : std::to_string(nice))
        + "), von PipeWire eingestellt";
}

// The output does not raise PipeWire's data thread, on which the graph renders: the library's
// real-time module does, as far as the desktop lets it. The debug log says what the thread got,
// read by the thread itself, once in the run however often the output starts.
TEST(PipeWireSchedulingTest, TheLogSaysOnceWhatTheDataThreadRunsAt)
{
    test::ServerVariables keep;
    QTemporaryDir dir;
    std::optional<test::PrivateSoundServer> server;
    START_TEST_SOUND_SERVER(server, QStringLiteral("pipewire"), dir.path());
    std::mutex mutex;
    std::vector<std::string> said;
    setSchedulingReport([&](const std::string& line) {
        std::lock_guard lock(mutex);
        if (line.starts_with("Ausgabe-Thread"))
            said.push_back(line);
    });
    const auto lines = [&] {
        std::lock_guard lock(mutex);
        return said;
    };
    AudioGraph graph(AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, false});
    std::string expected;
    for (int start = 0; start < 2; ++start) {
        const QStringList before = threadsOfThisProcess();
        PipeWireOutput output(graph);
        ASSERT_TRUE(output.start()) << output.lastError();
        for (int i = 0; i < 300 && lines().empty(); ++i)
            test::waitWithEvents(10);
        if (start == 0)
            expected = dataThreadAsTheKernelHasIt(before);

        test::waitWithEvents(200);
        output.stop();
    }
    setSchedulingReport({});
    ASSERT_FALSE(expected.empty()) << "the data thread was not found";
    EXPECT_EQ(lines(), std::vector<std::string>{expected});
}

} // namespace
