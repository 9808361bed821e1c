// How the composition root opens the sound output and says when there is no sound.
#include "app/RootModelFixture.h"
#include "platform/audio/AudioGraph.h"
#include "platform/audio/DeviceOutput.h"
#include "platform/sched/ThreadStart.h"
#include "playback/PlaybackCoordinator.h"
#include "support/AudioFixtures.h"
#include "support/FakeSoundDevice.h"

#include <QDir>
#include <QTimer>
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

    // The root model of the program on a sound device that the test steers: control_'s, unless
    // `makeDevice` makes another.
    RootModel& startOnDevice(
        std::function<std::unique_ptr<AudioOutput>(AudioGraph&)> makeDevice = {})
    {
        root_ = std::make_unique<RootModel>(platformOnDevice(std::move(makeDevice)));
        return *root_;
    }

    Platform platformOnDevice(
        std::function<std::unique_ptr<AudioOutput>(AudioGraph&)> makeDevice = {})
    {
        Platform platform;
        platform.scheduler = &clock_;
        platform.output = Platform::Output::device;
        platform.makeDevice
            = makeDevice ? std::move(makeDevice) : [control = control_](AudioGraph&) {
                  return std::make_unique<FakeSoundDevice>(control);
              };
        platform.deviceStartLimit = kLimit;
        platform.musicService = std::make_unique<FakeMusicService>(clock_);
        platform.systemVolume = std::make_unique<FakeSystemVolume>(0.5f);
        platform.scriptRunner = std::make_unique<FakeScriptRunner>();
        platform.processingServices = std::make_unique<FakeProcessingServices>();
        platform.pythonCandidates = QStringList{basePython_};
        platform.startWatchdog = false;
        return platform;
    }

    static int fallbackLines()
    {
        return static_cast<int>(
            DebugLog::shared().text().count(QStringLiteral("Tonausgabe: ohne Ton: ")));
    }

    // The log's lines about the way the sound takes, without their time stamps.
    static QStringList outputLines()
    {
        QStringList lines;
        for (const QString& line : DebugLog::shared().text().split(u'\n')) {
            if (const qsizetype at = line.indexOf(QStringLiteral("] Tonausgabe: ")); at >= 0)
                lines.append(line.mid(at + 2));
        }
        return lines;
    }

    // The device is lost while it plays; the next try of it comes after kRetryInterval.
    void loseDevice(const std::string& why)
    {
        const qsizetype before = outputLines().size();
        control_->lose(why);
        clock_.advance(GuardedOutput::kWatchInterval);
        // The device's worker reports the loss in its own time; the log line comes with the alert.
        settleUntil([before] { return outputLines().size() > before; });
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

TEST_F(RootModelOutputTest, TheNoSoundAlertGoesOnceTheDeviceIsBack)
{
    RootModel& root = startOnDevice();
    settleUntil([] { return outputLines().size() == 1; });
    root.playback().play(toneFile());
    // Open, and so past the engine's own call for the output, whose answer while a try is under
    // way would be a newer alert.
    settleUntil([&root] { return root.playback().duration() > 0; });

    loseDevice("PulseAudio: Verbindung zum Server verloren");
    ASSERT_TRUE(root.playback().playbackError().has_value());
    EXPECT_TRUE(root.playback().playbackError()->startsWith(QStringLiteral("Keine Tonausgabe")));
    clock_.advance(GuardedOutput::kRetryInterval);
    settleUntil([] { return outputLines().size() == 3; });
    EXPECT_FALSE(root.playback().playbackError().has_value()) << "the sound is back";

    // A failure shown after the silence began is not the silence's to close.
    loseDevice("PulseAudio: Verbindung zum Server verloren");
    const QString newer = QStringLiteral("»Walzer« Die Datei lässt sich nicht abspielen.");
    root.playback().setPlaybackError(newer);
    clock_.advance(GuardedOutput::kRetryInterval);
    settleUntil([] { return outputLines().size() == 5; });
    EXPECT_EQ(root.playback().playbackError(), newer);
}

TEST_F(RootModelOutputTest, TheLogNamesTheWayTheSoundTakesAtEveryStart)
{
    auto pulseAudio = std::make_shared<SoundDeviceControl>();
    control_->name = "pipewire";
    pulseAudio->name = "pulseaudio";
    startOnDevice([pipeWire = control_, pulseAudio](AudioGraph&) {
        std::vector<std::unique_ptr<AudioOutput>> ways;
        ways.push_back(std::make_unique<FakeSoundDevice>(pipeWire));
        ways.push_back(std::make_unique<FakeSoundDevice>(pulseAudio));
        return std::make_unique<DeviceOutput>(std::move(ways));
    });
    settleUntil([] { return outputLines().size() == 1; });

    control_->answers = false; // PipeWire's daemon stays away, PulseAudio plays
    loseDevice("PipeWire: Verbindung zum Server verloren");
    clock_.advance(GuardedOutput::kRetryInterval);
    settleUntil([] { return outputLines().size() == 3; });
    EXPECT_EQ(outputLines(),
        QStringList({QStringLiteral("Tonausgabe: PipeWire"),
            QStringLiteral("Tonausgabe: ohne Ton: PipeWire: Verbindung zum Server verloren"),
            QStringLiteral("Tonausgabe: PulseAudio (das Ausgabegerät spielt wieder)")}));
}

// The system refuses playback a thread while the root builds it: the refusal's message box runs
// an event loop of its own, in which the output's report of a device that would not start
// arrives. The report waits for the services it would reach, which never come, and the program
// ends with the refusal.
TEST_F(RootModelOutputTest, AReportThatComesWhileARefusedBuildIsToldReachesNoPartNotYetMade)
{
    class RefusedSystemVolume final : public SystemVolume {
    public:
        void read(ReadDone) override { throw ThreadRefused(QStringLiteral("die Lautstärke")); }
        void write(int) override { }
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            control_->answers = false;
            Platform platform = platformOnDevice();
            platform.scheduler = nullptr; // the box's loop runs Qt's queue
            platform.systemVolume = std::make_unique<RefusedSystemVolume>();
            // Closes the box once the report has come.
            QTimer::singleShot(1000, qApp, [] { QCoreApplication::quit(); });
            RootModel root(std::move(platform));
        },
        testing::ExitedWithCode(1), "Thread zu, den Velvora für die Lautstärke braucht");
}

} // namespace
} // namespace velvora::test
