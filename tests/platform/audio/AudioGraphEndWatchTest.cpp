// The graph's own step that hands ends to the main thread, and what it reports about dropouts.
#include "platform/audio/AudioDecoder.h"
#include "platform/audio/AudioGraph.h"
#include "platform/audio/AudioOutput.h"
#include "platform/audio/DecodeCache.h"
#include "platform/audio/DropoutCounter.h"
#include "platform/audio/OfflineOutput.h"
#include "support/AudioFixtures.h"
#include "support/VirtualClock.h"

#include <QTemporaryDir>
#include <cmath>
#include <gtest/gtest.h>

using namespace velvora;
using Voice = AudioGraph::VoiceId;

namespace {

// Sample rate of the test tone, the decoder and the output; the render hook also uses it to turn
// clock seconds into frames.
constexpr int kRate = 48000;

// A virtual clock drives an offline output that renders the graph, and the single voice's end
// handler records each ended generation in ends_.
class AudioGraphEndWatchTest : public testing::Test {
protected:
    AudioGraphEndWatchTest()
    {
        // Rounds both ends of each step rather than its length, so consecutive advances add up
        // exactly: 0.1 s then another 0.1 s renders 4800 and then 4800 frames, and any split of
        // one second renders 48000 in total.
        clock_.setRenderHook([this](double from, double to) {
            (void)output_.render(std::llround(to * kRate) - std::llround(from * kRate));
        });
        // The handler is tied to clock_, and the tests see the graph's end watch as pending work
        // on that clock.
        graph_.setEndHandler(
            Voice::single, clock_, [this](int64_t generation) { ends_.push_back(generation); });
    }

    std::shared_ptr<DecodeCache> load(double seconds)
    {
        // Every call writes the same file name, so a second load in one test replaces the earlier
        // tone on disk.
        const QString path = dir_.filePath(QStringLiteral("tone.wav"));
        EXPECT_TRUE(test::writeWav(path, test::sineStereo(440, seconds, kRate), kRate));
        return std::make_shared<DecodeCache>(
            std::make_unique<AudioDecoder>(path.toStdString(), kRate), nullptr);
    }

    void play(DecodeCache& source, int64_t generation)
    {
        // Schedules the whole source from frame 0; the generation is the value the end handler
        // later receives.
        graph_.schedule(Voice::single, &source, generation, 0, source.lengthFrames());
    }

    QTemporaryDir dir_;
    test::VirtualClock clock_;
    // Declared before output_, which takes the graph by reference in its initializer; members are
    // built in declaration order.
    AudioGraph graph_{AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, false}};
    OfflineOutput output_{graph_};
    std::vector<int64_t> ends_;
};

// A 0.5 s tone under a 1 s advance ends once; a stopped schedule cannot end, so generation 2 is
// neither watched nor reported.
TEST_F(AudioGraphEndWatchTest, WatchesOnlyWhileAScheduleCanEnd)
{
    EXPECT_EQ(clock_.pendingCount(), 0u) << "an idle graph wakes nobody";
    const auto source = load(0.5);
    play(*source, 1);
    EXPECT_TRUE(graph_.isWatchingEnds());
    clock_.advance(1.0);
    EXPECT_EQ(ends_, std::vector<int64_t>{1});
    EXPECT_EQ(clock_.pendingCount(), 0u) << "nothing is left that can end";

    play(*source, 2);
    graph_.stop(Voice::single);
    EXPECT_FALSE(graph_.isWatchingEnds());
    clock_.advance(1.0);
    EXPECT_EQ(ends_, std::vector<int64_t>{1});
}

// A way to keep a playing voice from reaching its end, paired with the call that lets it go on.
struct Hold {
    const char* name;
    void (*hold)(AudioGraph&);
    void (*release)(AudioGraph&);
};

// Lets gtest print the parameter by its name in failure messages.
void PrintTo(const Hold& hold, std::ostream* out)
{
    *out << hold.name;
}

class AudioGraphHoldTest : public AudioGraphEndWatchTest,
                           public testing::WithParamInterface<Hold> { };

// The hold comes 0.1 s in, well before the 0.5 s end; a further second then passes without an end,
// and generation 1 ends only after the release.
TEST_P(AudioGraphHoldTest, AHeldVoiceIsNotWatchedUntilItIsReleased)
{
    const auto source = load(0.5);
    play(*source, 1);
    clock_.advance(0.1);
    GetParam().hold(graph_);
    clock_.advance(0.1); // the render thread takes the hold
    EXPECT_FALSE(graph_.isWatchingEnds());
    EXPECT_EQ(clock_.pendingCount(), 0u);
    clock_.advance(1.0);
    EXPECT_TRUE(ends_.empty());

    GetParam().release(graph_);
    EXPECT_TRUE(graph_.isWatchingEnds());
    clock_.advance(1.0);
    EXPECT_EQ(ends_, std::vector<int64_t>{1});
    EXPECT_FALSE(graph_.isWatchingEnds());
}

// The loop hold repeats frames 0 to 9600, the first 0.2 s, so the voice never reaches frame 24000;
// a loop length of 0 clears it. The naming lambda gives the tests the names pause and loop.
INSTANTIATE_TEST_SUITE_P(Holds, AudioGraphHoldTest,
    testing::Values(Hold{"pause", [](AudioGraph& graph) { graph.pause(Voice::single); },
                        [](AudioGraph& graph) { graph.resume(Voice::single); }},
        Hold{"loop", [](AudioGraph& graph) { graph.setLoop(Voice::single, 0, kRate / 5); },
            [](AudioGraph& graph) { graph.setLoop(Voice::single, 0, 0); }}),
    [](const testing::TestParamInfo<Hold>& info) { return std::string(info.param.name); });

TEST_F(AudioGraphEndWatchTest, AnEndReportedBeforeAPauseArrivedIsStillHandedOut)
{
    // The 0.1 s tone is 4800 frames, and rendering 9600 straight through the output passes its end
    // without moving the clock, so the end is already reported when the pause is given.
    const auto source = load(0.1);
    play(*source, 1);
    (void)output_.render(kRate / 5); // ends unseen, ahead of the clock
    graph_.pause(Voice::single);
    clock_.advance(0.05);
    EXPECT_EQ(ends_, std::vector<int64_t>{1});
    EXPECT_FALSE(graph_.isWatchingEnds());
}

TEST_F(AudioGraphEndWatchTest, AnEndIsHandedOutEvenWhenTheRingWasFull)
{
    // Nobody collects ends for a while (the main thread hangs): far more schedules end than the
    // ring holds. The earlier generations are stale by then; the newest must still arrive.
    graph_.setEndHandler(Voice::single, nullptr);
    // Each 0.01 s schedule is 480 frames and each round renders 1024, so every one of the 300
    // generations ends before the next is scheduled.
    const auto source = load(0.01);
    constexpr int kSchedules = 300;
    for (int generation = 1; generation <= kSchedules; ++generation) {
        play(*source, generation);
        graph_.publish();
        (void)output_.render(1024);
    }
    // This overload takes no clock, and the clock never advances in this test, so ends reach the
    // handler through the dispatchEvents calls below.
    graph_.setEndHandler(
        Voice::single, [this](int64_t generation) { ends_.push_back(generation); });
    for (int i = 0; i < 3; ++i) {
        graph_.dispatchEvents();
        (void)output_.render(512);
    }
    // Stale generations may or may not be delivered; only the newest is required, as the last
    // entry.
    ASSERT_FALSE(ends_.empty());
    EXPECT_EQ(ends_.back(), kSchedules);
}

TEST_F(AudioGraphEndWatchTest, TellsWhetherTheLastBlockSounded)
{
    // publish precedes each render, so the schedule and the pause are in place for the block that
    // soundedLastBlock then describes.
    const auto source = load(2.0);
    (void)output_.render(512);
    EXPECT_FALSE(graph_.soundedLastBlock()) << "nothing scheduled";
    play(*source, 1);
    graph_.publish();
    (void)output_.render(2048);
    EXPECT_TRUE(graph_.soundedLastBlock());
    graph_.pause(Voice::single);
    graph_.publish();
    (void)output_.render(2048);
    EXPECT_FALSE(graph_.soundedLastBlock()) << "paused";
}

// An output whose callbacks the test makes up.
class CountingOutput final : public AudioOutput {
public:
    // Holds the counter by reference; start, stop and isRunning do no real work, and dropouts
    // reads the counter's count.
    explicit CountingOutput(DropoutCounter& counter)
        : counter_(counter)
    {
    }
    bool start() override { return true; }
    void stop() override { }
    [[nodiscard]] bool isRunning() const override { return true; }
    [[nodiscard]] std::string name() const override { return "counting"; }
    [[nodiscard]] int64_t dropouts() const override { return counter_.count(); }

private:
    DropoutCounter& counter_;
};

TEST_F(AudioGraphEndWatchTest, RisingDropoutsAreReportedAtMostOnceASecond)
{
    DropoutCounter counter;
    // A 50 ms window, per the note below: a callback 190 ms after the previous one counts as a
    // dropout, as does each reported underflow, giving 1 after the first pair of calls and 3 after
    // the second.
    counter.restart(0.05);
    graph_.setOutput(std::make_unique<CountingOutput>(counter));
    std::vector<std::pair<double, int64_t>> reports;
    graph_.setDropoutHandler([&](int64_t total) { reports.emplace_back(clock_.now(), total); });
    const auto source = load(5.0);
    play(*source, 1);

    // Every callback claims 512 frames at kRate.
    const auto callback
        = [&](double at, bool underflow) { counter.onCallback(at, 512, kRate, underflow, true); };
    callback(0.00, false);
    callback(0.01, true); // the library says the device ran dry
    clock_.advance(0.1);
    callback(0.20, false); // 190 ms after the last one: later than a 50 ms buffer can bridge
    callback(0.21, true);
    clock_.advance(1.0);
    // The total stays at 3 here, so no third report is expected.
    clock_.advance(1.0); // no new dropout, no new line

    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].second, 1);
    EXPECT_NEAR(reports[0].first, 0.01, 1e-6);
    EXPECT_EQ(reports[1].second, 3);
    // The second report waits a full kDropoutReportInterval after the first and arrives within 20
    // ms past it.
    EXPECT_GE(reports[1].first, reports[0].first + AudioGraph::kDropoutReportInterval - 1e-9);
    EXPECT_LT(reports[1].first, reports[0].first + AudioGraph::kDropoutReportInterval + 0.02);
}

} // namespace
