#include "platform/audio/AudioOutput.h"

#include "platform/audio/AudioGraph.h"
#include "platform/audio/NullOutput.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace velvora;

TEST(AudioOutputTest, WithoutADeviceTheNullOutputRunsInRealTime)
{
    AudioGraph graph(AudioGraph::Config{48000, 512, StretcherEngine::shortWindow, false});
    const auto started = std::chrono::steady_clock::now();
    auto output = createDefaultOutput(graph);
    ASSERT_TRUE(output->isRunning());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int64_t frames = graph.deviceFrame();
    const double elapsed
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    output->stop();
    EXPECT_FALSE(output->isRunning());
    // Paced, not as fast as it can: never ahead of the wall clock by more than a few blocks.
    EXPECT_LE(frames, static_cast<int64_t>(elapsed * 48000) + 8 * 512);
    EXPECT_GE(frames, 48000 / 10);
}
