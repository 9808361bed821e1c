#include "platform/audio/GuardedOutput.h"

#include "platform/audio/AudioGraph.h"
#include "support/FakeSoundDevice.h"
#include "support/VirtualClock.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace velvora;
using Status = GuardedOutput::Status;
using test::FakeSoundDevice;
using test::SoundDeviceControl;

namespace {

constexpr double kLimit = 3.0;

class GuardedOutputTest : public testing::Test {
protected:
    GuardedOutputTest()
    {
        auto output = std::make_unique<GuardedOutput>(
            graph_, std::make_unique<FakeSoundDevice>(control_), clock_, kLimit);
        output->setStatusHandler([this](const Status& status) { reports_.push_back(status); });
        output_ = output.get();
        graph_.setOutput(std::move(output));
    }

    // Runs what the worker posts once it is back from the device.
    void handleAnswer()
    {
        for (int i = 0; i < 2500 && output_->hasTryOut(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            clock_.runPending();
        }
        ASSERT_FALSE(output_->hasTryOut());
    }

    // Whether the graph's clock moves, watched over a little real time.
    bool rendering()
    {
        const int64_t before = graph_.deviceFrame();
        for (int i = 0; i < 250; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
            if (graph_.deviceFrame() > before + 1024)
                return true;
        }
        return false;
    }

    std::shared_ptr<SoundDeviceControl> control_ = std::make_shared<SoundDeviceControl>();
    test::VirtualClock clock_;
    AudioGraph graph_{AudioGraph::Config{48000, 512, StretcherEngine::shortWindow, false}};
    GuardedOutput* output_ = nullptr;
    std::vector<Status> reports_;
};

TEST_F(GuardedOutputTest, ADeviceThatHangsLeavesTheGraphOnTheNullOutputAndIsTriedAgainAtThePlay)
{
    control_->blocking = true;
    graph_.ensureOutputRunning(); // returns while the device's start hangs
    ASSERT_TRUE(control_->waitFor([this] { return control_->inside; }));
    EXPECT_TRUE(output_->isTrying());
    EXPECT_TRUE(reports_.empty());
    EXPECT_FALSE(rendering()) << "what is scheduled now is meant for the device";

    clock_.advance(kLimit);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].kind, Status::Kind::fallback);
    EXPECT_NE(reports_[0].reason.find("antwortet nicht"), std::string::npos) << reports_[0].reason;
    EXPECT_TRUE(output_->isFallingBack());
    EXPECT_TRUE(rendering());

    // A play while the start still hangs: PortAudio cannot be asked again, the reason is said
    // again.
    graph_.ensureOutputRunning();
    EXPECT_EQ(control_->starts, 1);
    ASSERT_EQ(reports_.size(), 2u);
    EXPECT_EQ(reports_[1].kind, Status::Kind::fallback);

    control_->letGo(false);
    handleAnswer();
    EXPECT_EQ(reports_.size(), 2u) << "the time limit has already said why there is no sound";
    EXPECT_TRUE(rendering());

    // The next play tries the device again, and this time it answers at once.
    control_->letGo(true);
    graph_.ensureOutputRunning();
    handleAnswer();
    EXPECT_EQ(control_->starts, 2);
    ASSERT_EQ(reports_.size(), 3u);
    EXPECT_EQ(reports_[2].kind, Status::Kind::device);
    EXPECT_TRUE(output_->isRunning());
    EXPECT_FALSE(rendering()) << "the null output has stopped";
}

TEST_F(GuardedOutputTest, ADeviceThatAnswersLateTakesOverFromTheNullOutput)
{
    control_->blocking = true;
    graph_.ensureOutputRunning();
    ASSERT_TRUE(control_->waitFor([this] { return control_->inside; }));
    clock_.advance(kLimit);
    ASSERT_TRUE(output_->isFallingBack());

    control_->letGo(true);
    ASSERT_TRUE(control_->waitFor([this] { return control_->running; }));
    EXPECT_TRUE(control_->heldBackWhenStarted) << "it must not render beside the null output";
    handleAnswer();
    EXPECT_TRUE(output_->isRunning());
    ASSERT_EQ(reports_.size(), 2u);
    EXPECT_EQ(reports_[1].kind, Status::Kind::device);
    EXPECT_FALSE(rendering()) << "the null output has stopped";

    graph_.setOutput(nullptr);
    EXPECT_FALSE(control_->running);
}

TEST_F(GuardedOutputTest, ADeviceThatFailsAtOnceSaysWhyAndTheNullOutputPlays)
{
    control_->answers = false;
    graph_.ensureOutputRunning();
    handleAnswer();
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].kind, Status::Kind::fallback);
    EXPECT_EQ(reports_[0].reason, "PortAudio: Device unavailable");
    EXPECT_TRUE(rendering());
    clock_.advance(kLimit);
    EXPECT_EQ(reports_.size(), 1u) << "the time limit of an answered try says nothing";
}

TEST_F(GuardedOutputTest, ADeviceLostWhilePlayingHandsOverToTheNullOutputAndIsTakenBackByItself)
{
    graph_.ensureOutputRunning();
    handleAnswer();
    ASSERT_TRUE(output_->isRunning());
    reports_.clear();

    control_->lose("PulseAudio: Verbindung zum Server verloren");
    control_->answers = false; // the server is still away
    clock_.advance(GuardedOutput::kWatchInterval);
    EXPECT_TRUE(output_->isFallingBack());
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].kind, Status::Kind::fallback);
    EXPECT_EQ(reports_[0].reason, "PulseAudio: Verbindung zum Server verloren");
    EXPECT_TRUE(rendering()) << "positions and ends go on";

    // Tries while the server is away say nothing more, and the null output goes on meanwhile.
    for (int i = 0; i < 2; ++i) {
        clock_.advance(GuardedOutput::kRetryInterval);
        handleAnswer();
        EXPECT_TRUE(rendering());
    }
    EXPECT_EQ(control_->starts, 3);
    EXPECT_EQ(reports_.size(), 1u);

    control_->answers = true; // the server is back
    clock_.advance(GuardedOutput::kRetryInterval);
    handleAnswer();
    EXPECT_EQ(control_->starts, 4);
    EXPECT_TRUE(output_->isRunning());
    ASSERT_EQ(reports_.size(), 2u);
    EXPECT_EQ(reports_[1].kind, Status::Kind::device);
    EXPECT_FALSE(rendering()) << "the null output has stopped";

    // Once it plays again nothing more is tried.
    clock_.advance(3 * GuardedOutput::kRetryInterval);
    EXPECT_EQ(control_->starts, 4);
}

TEST_F(GuardedOutputTest, AnOutputThatGoesWhileTheDeviceHangsLeavesTheDeviceToTheWorker)
{
    control_->blocking = true;
    graph_.ensureOutputRunning();
    ASSERT_TRUE(control_->waitFor([this] { return control_->inside; }));
    graph_.setOutput(nullptr); // returns although the device's start still hangs
    EXPECT_FALSE(control_->destroyed);

    control_->letGo(true);
    ASSERT_TRUE(control_->waitFor([this] { return control_->destroyed; }));
    EXPECT_FALSE(control_->running);
    clock_.runPending(); // nothing of the output is left to run
}

// The program quits while the sound system hangs, and the sound system answers afterwards: the
// device starts rendering on its own thread before its start returns to the worker, and the
// graph it was made for is gone by then.
TEST(GuardedOutputQuitTest, ADeviceThatAnswersAfterTheOutputIsGoneRendersNothingOfTheGraph)
{
    auto control = std::make_shared<SoundDeviceControl>();
    control->blocking = true;
    test::VirtualClock clock;
    auto graph = std::make_unique<AudioGraph>(
        AudioGraph::Config{48000, 512, StretcherEngine::shortWindow, false});
    graph->setOutput(std::make_unique<GuardedOutput>(
        *graph, std::make_unique<FakeSoundDevice>(control, graph.get()), clock, kLimit));
    graph->ensureOutputRunning();
    ASSERT_TRUE(control->waitFor([&control] { return control->inside; }));
    graph.reset();

    control->letGo(true);
    ASSERT_TRUE(control->waitFor([&control] { return control->destroyed; }));
    EXPECT_GT(control->silentBlocks, 0) << "the device ran after the graph was gone";
    EXPECT_EQ(control->renderedBlocks, 0);
    EXPECT_FALSE(control->running) << "the worker stops the device";
    clock.runPending();
}

} // namespace
