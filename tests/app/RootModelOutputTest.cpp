// How the composition root opens the sound output and says when there is no sound.
#include "app/RootModelFixture.h"
#include "platform/audio/AudioGraph.h"
#include "playback/PlaybackCoordinator.h"
#include "support/AudioFixtures.h"
#include "support/FakeSoundDevice.h"

#include <QDir>
#include <chrono>
#include <thread>

namespace velvora::test {
namespace {

constexpr double kLimit = 3.0;

class RootModelOutputTest : public RootModelFixture {
protected:
    ~RootModelOutputTest() override
    {
        root_.reset();
        control_->letGo(false); // a start still held must not outlive the test
    }

    // The root model of the program on a sound device that the test steers.
    RootModel& startOnDevice()
    {
        Platform platform;
        platform.scheduler = &clock_;
        platform.output = Platform::Output::device;
        platform.makeDevice = [control = control_](AudioGraph&) {
            return std::make_unique<FakeSoundDevice>(control);
        };
        platform.deviceStartLimit = kLimit;
        platform.musicService = std::make_unique<FakeMusicService>(clock_);
        platform.systemVolume = std::make_unique<FakeSystemVolume>(0.5f);
        platform.scriptRunner = std::make_unique<FakeScriptRunner>();
        platform.processingServices = std::make_unique<FakeProcessingServices>();
        platform.pythonCandidates = QStringList{basePython_};
        platform.startWatchdog = false;
        root_ = std::make_unique<RootModel>(std::move(platform));
        return *root_;
    }

    static int fallbackLines()
    {
        return static_cast<int>(
            DebugLog::shared().text().count(QStringLiteral("Audioausgabe nicht verfügbar")));
    }

    // Waits (in real time) for what the device's worker posts, and lets it run.
    void settleUntil(const std::function<bool()>& done)
    {
        for (int i = 0; i < 2500 && !done(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            settle();
        }
        ASSERT_TRUE(done());
    }

    // Whether the graph's clock moves, watched over a little real time.
    bool rendering()
    {
        const int64_t before = root_->audioGraph().deviceFrame();
        for (int i = 0; i < 250; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
            if (root_->audioGraph().deviceFrame() > before + 1024)
                return true;
        }
        return false;
    }

    QString toneFile()
    {
        const QString path = QDir(dataHome_.path()).filePath(QStringLiteral("ton.wav"));
        EXPECT_TRUE(writeWav(path, sineStereo(440, 2.0, 48000), 48000));
        return path;
    }

    std::shared_ptr<SoundDeviceControl> control_ = std::make_shared<SoundDeviceControl>();
};

TEST_F(RootModelOutputTest, AFrozenSoundSystemHoldsUpNothingAndSaysWhyThereIsNoSound)
{
    control_->blocking = true;
    RootModel& root = startOnDevice(); // returns while the device's start hangs
    ASSERT_TRUE(control_->waitFor([this] { return control_->inside; }));
    EXPECT_EQ(fallbackLines(), 0);

    clock_.advance(kLimit);
    settle();
    EXPECT_TRUE(rendering()) << "positions and ends go on without sound";
    EXPECT_EQ(fallbackLines(), 1);
    EXPECT_TRUE(DebugLog::shared().text().contains(QStringLiteral("antwortet nicht")));
    EXPECT_FALSE(root.playback().playbackError().has_value()) << "nobody asked for sound yet";

    // The teacher presses play: the alert says why nothing is heard; closed and played again, it
    // says so again, while the log keeps its one line.
    for (int attempt = 0; attempt < 2; ++attempt) {
        root.playback().play(toneFile());
        // The file opens on a worker; the engine asks for the output once it is open.
        settleUntil([&root] { return root.playback().playbackError().has_value(); });
        EXPECT_TRUE(
            root.playback().playbackError()->startsWith(QStringLiteral("Keine Tonausgabe")));
        root.playback().setPlaybackError(std::nullopt);
    }
    EXPECT_EQ(fallbackLines(), 1);
    EXPECT_EQ(control_->starts, 1) << "no second try while the first still hangs";
    EXPECT_EQ(control_->starts, 1);
}

TEST_F(RootModelOutputTest, AMissingDeviceIsLoggedOnceAndTriedAgainAtTheNextPlay)
{
    control_->answers = false;
    RootModel& root = startOnDevice();
    settleUntil([] { return fallbackLines() == 1; });
    EXPECT_TRUE(DebugLog::shared().text().contains(QStringLiteral("Device unavailable")));
    EXPECT_TRUE(rendering());

    root.playback().play(toneFile());
    settleUntil([this] { return control_->starts == 2 && root_->playback().playbackError(); });
    EXPECT_EQ(fallbackLines(), 1);

    // Plugged in: the next play has sound, and the log says so.
    control_->answers = true;
    root.playback().togglePlayPause();
    root.playback().togglePlayPause();
    settleUntil([] {
        return DebugLog::shared().text().contains(QStringLiteral("Ausgabegerät spielt wieder"));
    });
    EXPECT_EQ(control_->starts, 3);
    EXPECT_TRUE(control_->running);
    EXPECT_FALSE(rendering()) << "the null output has stopped";
}

} // namespace
} // namespace velvora::test
