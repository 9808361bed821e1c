// The stall watch that recording tests ask whether the machine, not the program, made a gap.
#include "support/StallWatch.h"

#include "platform/sched/ThreadPriority.h"

#include <gtest/gtest.h>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <thread>

using namespace velvora;
using test::StallWatch;

namespace {

using Clock = StallWatch::Clock;

Clock::time_point at(int milliseconds)
{
    return Clock::time_point{} + std::chrono::milliseconds(milliseconds);
}

StallWatch::Watcher watcher(bool counts, std::vector<std::pair<int, int>> stalls, int cpu = 0)
{
    StallWatch::Watcher made;
    made.cpu = cpu;
    made.counts = counts;
    for (const auto& [from, to] : stalls)
        made.stalls.push_back(StallWatch::Stall{at(from), at(to)});
    return made;
}

struct ExcuseCase {
    const char* name;
    std::vector<StallWatch::Watcher> watchers;
    int gapFrom; // ms
    int gapTo;
    double longest; // s
    std::optional<int> ranOn = std::nullopt; // the processor the gap's thread ran on; none: any
};

// The gap lies from 1000 to 1100 ms in every case.
const std::vector<ExcuseCase> kExcuseCases{
    {"inside", {watcher(true, {{1020, 1070}})}, 1000, 1100, 0.05},
    {"overItsStart", {watcher(true, {{900, 1010}})}, 1000, 1100, 0.11},
    {"overItsEnd", {watcher(true, {{1090, 1200}})}, 1000, 1100, 0.11},
    {"aroundIt", {watcher(true, {{800, 1300}})}, 1000, 1100, 0.5},
    {"touchingItsStart", {watcher(true, {{950, 1000}})}, 1000, 1100, 0.05},
    {"before", {watcher(true, {{800, 990}})}, 1000, 1100, 0.0},
    {"after", {watcher(true, {{1110, 1400}})}, 1000, 1100, 0.0},
    {"longestOfTwoWatchers", {watcher(true, {{1010, 1030}}), watcher(true, {{1040, 1090}})}, 1000,
        1100, 0.05},
    {"aWatcherWithoutPriority", {watcher(false, {{800, 1300}})}, 1000, 1100, 0.0},
    {"onlyTheCountingWatcher",
        {watcher(false, {{800, 1300}}), watcher(true, {{1050, 1060}, {500, 900}})}, 1000, 1100,
        0.01},
    {"noWatchers", {}, 1000, 1100, 0.0},
    {"aStallOfTheProcessorItRanOn",
        {watcher(true, {{1020, 1070}}, 0), watcher(true, {{900, 1200}}, 1)}, 1000, 1100, 0.05, 0},
    {"noStallOfAnotherProcessor", {watcher(true, {{900, 1200}}, 1)}, 1000, 1100, 0.0, 0},
    {"anyProcessorWhereItIsNotKnown", {watcher(true, {{1020, 1070}}, 1)}, 1000, 1100, 0.05},
};

void PrintTo(const ExcuseCase& excuse, std::ostream* out)
{
    *out << excuse.name;
}

class StallExcuseTest : public ::testing::TestWithParam<ExcuseCase> { };

INSTANTIATE_TEST_SUITE_P(Cases, StallExcuseTest, ::testing::ValuesIn(kExcuseCases),
    [](const auto& info) { return std::string(info.param.name); });

// Only a watcher that ran above the program excuses a gap, only with a stall over it, and only
// on the processor the gap's thread ran on where that is known.
TEST_P(StallExcuseTest, OnlyACountingWatchersStallOverTheGapExcusesIt)
{
    const ExcuseCase& excuse = GetParam();
    EXPECT_NEAR(test::longestStallWithin(
                    excuse.watchers, at(excuse.gapFrom), at(excuse.gapTo), excuse.ranOn),
        excuse.longest, 1e-9);
}

// Keeps one processor busy for `seconds` at FIFO `priority`; false where it may not.
bool spinOn(int cpu, int priority, double seconds)
{
    bool raised = false;
    std::thread spinner([&] {
        cpu_set_t only;
        CPU_ZERO(&only);
        CPU_SET(cpu, &only);
        sched_param wanted{};
        wanted.sched_priority = priority;
        raised = pthread_setaffinity_np(pthread_self(), sizeof(only), &only) == 0
            && pthread_setschedparam(pthread_self(), SCHED_FIFO, &wanted) == 0;
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (raised && Clock::now() < end) { }
    });
    spinner.join();
    // The watcher it held up wakes only now, and notes its stall a moment later.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return raised;
}

int firstProcessor()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0)
        return 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed))
            return cpu;
    }
    return 0;
}

// The stalls the watcher on `cpu` saw from … to, in seconds.
double stalledOn(const StallWatch& stalls, int cpu, Clock::time_point from, Clock::time_point to)
{
    return test::longestStallWithin(stalls.watchers(), from, to, cpu);
}

// A render of ours that holds a processor, at the priority the program's render threads ask for,
// holds up no watcher; the machine taking the processor from everything (a spinner above the
// watchers) does.
TEST(StallWatchTest, SeesTheMachineTakingAProcessorButNotALongRenderOfOurs)
{
    const StallWatch stalls;
    if (!stalls.prioritized())
        GTEST_SKIP() << stalls.describe();
    int renderPriority = 0;
    std::thread render([&renderPriority] {
        askForRealtime();
        int policy = 0;
        sched_param current{};
        if (pthread_getschedparam(pthread_self(), &policy, &current) == 0 && policy == SCHED_FIFO)
            renderPriority = current.sched_priority;
    });
    render.join();
    ASSERT_GT(renderPriority, 0) << "the watchers may be raised, a render thread not";
    EXPECT_LT(renderPriority, StallWatch::kPriority);

    // The machine may stall by itself during a render as well, but not during every one.
    const int cpu = firstProcessor();
    double renderStall = 1.0;
    for (int render = 0; render < 3 && renderStall >= 0.02; ++render) {
        const Clock::time_point from = Clock::now();
        ASSERT_TRUE(spinOn(cpu, renderPriority, 0.08));
        renderStall = stalledOn(stalls, cpu, from, Clock::now());
    }
    EXPECT_LT(renderStall, 0.02) << "a render of ours seen as a stall";

    const Clock::time_point from = Clock::now();
    ASSERT_TRUE(spinOn(cpu, sched_get_priority_max(SCHED_FIFO), 0.08));
    EXPECT_GT(stalledOn(stalls, cpu, from, Clock::now()), 0.06) << "the machine's stall unseen";
}

} // namespace
