// The sound device as the program opens it: the sound server first, then PortAudio.
#include "platform/audio/DeviceOutput.h"

#include "support/FakeSoundDevice.h"

#include <gtest/gtest.h>

using namespace velvora;
using test::FakeSoundDevice;
using test::SoundDeviceControl;

namespace {

// Two fake ways in the order the output tries them, the server's first; both controls are declared
// before output, so they already exist when the lambda that builds its choices runs.
struct Chain {
    std::shared_ptr<SoundDeviceControl> server = std::make_shared<SoundDeviceControl>();
    std::shared_ptr<SoundDeviceControl> portaudio = std::make_shared<SoundDeviceControl>();
    DeviceOutput output{[this] {
        std::vector<std::unique_ptr<AudioOutput>> choices;
        choices.push_back(std::make_unique<FakeSoundDevice>(server));
        choices.push_back(std::make_unique<FakeSoundDevice>(portaudio));
        return choices;
    }()};
};

TEST(DeviceOutputTest, TakesTheFirstWayThatStartsAndTriesTheServerAgainNextTime)
{
    Chain chain;
    chain.server->answers = false;
    chain.server->error = "PulseAudio: Connection refused";
    chain.output.holdBack(true);
    // The server refuses, so start falls through to the second way.
    ASSERT_TRUE(chain.output.start());
    EXPECT_TRUE(chain.portaudio->running);
    EXPECT_TRUE(chain.portaudio->heldBackWhenStarted) << "the hold reaches the way that plays";

    chain.output.stop();
    EXPECT_FALSE(chain.portaudio->running);
    chain.server->answers = true;
    // Each start begins again from the first way: the server answers now, and PortAudio's start
    // count stays at one.
    ASSERT_TRUE(chain.output.start());
    EXPECT_TRUE(chain.server->running);
    EXPECT_EQ(chain.portaudio->starts, 1);
}

TEST(DeviceOutputTest, AFailureNamesWhyEveryWayFailed)
{
    Chain chain;
    chain.server->answers = false;
    chain.server->error = "PulseAudio: Connection refused";
    chain.portaudio->answers = false;
    EXPECT_FALSE(chain.output.start());
    EXPECT_FALSE(chain.output.isRunning());
    // The reasons are joined with "; " in the order the ways were tried.
    EXPECT_EQ(
        chain.output.lastError(), "PulseAudio: Connection refused; PortAudio: Device unavailable");
}

TEST(DeviceOutputTest, AWayThatLosesItsServerIsNotRunningAndTheNextStartChoosesAfresh)
{
    Chain chain;
    ASSERT_TRUE(chain.output.start());
    // Losing the server while it plays leaves the output not running, with the loss as its last
    // error.
    chain.server->lose("PulseAudio: Verbindung zum Server verloren");
    EXPECT_FALSE(chain.output.isRunning());
    EXPECT_EQ(chain.output.lastError(), "PulseAudio: Verbindung zum Server verloren");

    chain.server->answers = false; // still away: the next way plays
    ASSERT_TRUE(chain.output.start());
    // The lost server is tried first again, its second start, before PortAudio takes over.
    EXPECT_EQ(chain.server->starts, 2);
    EXPECT_TRUE(chain.portaudio->running);
}

} // namespace
