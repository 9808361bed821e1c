#include "playback/AudioEngine.h"

#include "core/DebugLog.h"
#include "platform/audio/AudioDecoder.h"
#include "platform/audio/AudioOutput.h"
#include "platform/audio/OfflineOutput.h"
#include "playback/ParameterAutomation.h"
#include "support/AudioFixtures.h"
#include "support/EventLoop.h"
#include "support/NamedPipe.h"
#include "support/VirtualClock.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>

using namespace velvora;
using Curve = ParameterAutomation::AnimationCurve;

namespace {

constexpr int kRate = 48000;

// An engine on an offline graph whose audio is rendered as the virtual clock moves on.
class AudioEngineTest : public testing::Test {
protected:
    AudioEngineTest()
    {
        clock_.setRenderHook([this](double from, double to) {
            const int64_t frames = std::llround(to * kRate) - std::llround(from * kRate);
            const auto out = test::leftChannel(output_.render(frames));
            recorded_.insert(recorded_.end(), out.begin(), out.end());
        });
        engine_.onPlaybackFinished = [this] { ++finished_; };
    }

    QString write(const char* name, const std::vector<float>& audio)
    {
        const QString path = dir_.filePath(name);
        EXPECT_TRUE(test::writeWav(path, audio, kRate));
        return path;
    }

    double levelAt(double seconds, double window = 0.01) const
    {
        const auto count = static_cast<std::size_t>(window * kRate);
        return test::rms(recorded_, static_cast<std::size_t>(seconds * kRate) - count / 2, count);
    }

    QTemporaryDir dir_;
    test::VirtualClock clock_;
    AudioGraph graph_{AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, false}};
    OfflineOutput output_{graph_};
    ParameterAutomation automation_{clock_};
    AudioEngine engine_{graph_, AudioGraph::VoiceId::single, clock_, automation_};
    std::vector<float> recorded_;
    int finished_ = 0;
};

} // namespace

TEST_F(AudioEngineTest, RefusedLoadsKeepThePreviousFileLoadedButStopped)
{
    engine_.load(write("two.wav", test::sineStereo(440, 2.0, kRate)));
    const QString garbage = dir_.filePath("garbage.mp3");
    {
        QFile file(garbage);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(2048, '\x33'));
    }
    // Only regular files are audio files: a pipe would keep the main thread waiting for a writer.
    const test::NamedPipe pipe(dir_.filePath("pipe.mp3"));
    const QString folder = dir_.filePath("folder.mp3");
    ASSERT_TRUE(QDir().mkpath(folder));
    struct Case {
        QString path;
        AudioEngine::EngineError::Kind kind;
    };
    for (const Case& c :
        {Case{dir_.filePath("x.M4P"), AudioEngine::EngineError::Kind::drmProtected},
            Case{garbage, AudioEngine::EngineError::Kind::fileLoadFailed},
            Case{dir_.filePath("missing.wav"), AudioEngine::EngineError::Kind::fileLoadFailed},
            Case{pipe.path(), AudioEngine::EngineError::Kind::fileLoadFailed},
            Case{"/dev/zero", AudioEngine::EngineError::Kind::fileLoadFailed},
            Case{folder, AudioEngine::EngineError::Kind::fileLoadFailed}}) {
        engine_.play();
        clock_.advance(0.5);
        const int64_t generation = engine_.generation();
        try {
            engine_.load(c.path);
            ADD_FAILURE() << "loaded " << c.path.toStdString();
        } catch (const AudioEngine::EngineError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.path.toStdString();
        }
        EXPECT_EQ(engine_.generation(), generation + 1);
        EXPECT_DOUBLE_EQ(engine_.duration(), 2.0);
        clock_.advance(0.5);
        EXPECT_EQ(levelAt(0.8, 0.4), 0.0) << "still sounding after " << c.path.toStdString();
        recorded_.clear(); // the next case's recording starts at its own time 0
    }
    // Opened elsewhere for another rate, or not opened at all: refused alike.
    const auto refuse = [this](AudioEngine::OpenedFile opened) {
        try {
            engine_.load(std::move(opened));
            ADD_FAILURE() << "loaded what does not fit";
        } catch (const AudioEngine::EngineError& error) {
            EXPECT_EQ(error.kind(), AudioEngine::EngineError::Kind::fileLoadFailed);
        }
        EXPECT_DOUBLE_EQ(engine_.duration(), 2.0);
    };
    refuse(AudioEngine::open(write("other.wav", test::sineStereo(440, 1.0, kRate)), kRate / 2));
    refuse({});
    EXPECT_EQ(finished_, 0);
    EXPECT_FALSE(pipe.releasedAWaitingReader());
}

TEST_F(AudioEngineTest, ARefusedFileIsExplainedInGermanAndDetailedInTheDebugLog)
{
    const QString garbage = dir_.filePath("rauschen.mp3");
    {
        QFile file(garbage);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(2048, '\x5a'));
    }
    std::string detail;
    try {
        AudioDecoder decoder(garbage.toStdString(), kRate);
    } catch (const DecodeError& error) {
        detail = error.detail();
    }
    ASSERT_FALSE(detail.empty());
    DebugLog::shared().setText({});
    try {
        engine_.load(garbage);
        ADD_FAILURE() << "loaded";
    } catch (const AudioEngine::EngineError& error) {
        EXPECT_NE(error.underlying().find("Audioformat"), std::string::npos) << error.what();
        EXPECT_EQ(error.underlying().find(detail.substr(detail.find(": ") + 2)), std::string::npos)
            << error.what();
    }
    EXPECT_TRUE(test::runUntil([&] {
        return DebugLog::shared().text().contains(u"„rauschen.mp3“"_qs)
            && DebugLog::shared().text().contains(QString::fromStdString(detail));
    })) << DebugLog::shared().text().toStdString();
}

TEST_F(AudioEngineTest, SeekClampsTruncatesAndReadsItsTargetAtOnce)
{
    engine_.load(write("long.wav", test::sineStereo(440, 32.0, kRate)));
    engine_.play();
    clock_.advance(0.2);
    struct Case {
        double seconds;
        int64_t startFrame;
    };
    for (const Case c :
        {Case{-3.0, 0}, {10.00001, 480000}, {30.0, 30 * kRate}, {1.0 / kRate / 2, 0}}) {
        engine_.seek(c.seconds);
        EXPECT_EQ(engine_.startFrameOffset(), c.startFrame) << c.seconds;
        EXPECT_EQ(engine_.currentTime(), static_cast<double>(c.startFrame) / kRate) << c.seconds;
        clock_.advance(0.5);
        EXPECT_NEAR(engine_.currentTime(), static_cast<double>(c.startFrame) / kRate + 0.5, 0.02)
            << c.seconds;
    }
    // Past the end is a seek to the end, and with nothing left to play nothing changes.
    const int64_t generation = engine_.generation();
    engine_.seek(1000.0);
    EXPECT_EQ(engine_.generation(), generation);
    clock_.advance(0.5);
    EXPECT_NEAR(engine_.currentTime(), 1.0 / kRate / 2 + 1.0, 0.02);
}

class FadeCurveTest : public AudioEngineTest, public testing::WithParamInterface<Curve> { };

TEST_P(FadeCurveTest, LevelFollowsTheCurve)
{
    const Curve curve = GetParam();
    engine_.load(write("tone.wav", test::sineStereo(1000, 4.0, kRate, 0.5f)));
    engine_.play();
    clock_.advance(0.5);
    if (curve == Curve::easeInOut)
        engine_.fade(0.0f, 2.0);
    else
        automation_.ramp(
            {&engine_, "crossfadeGain"}, 0.0f, 2.0, curve,
            [this] { return engine_.crossfadeGain(); },
            [this](float gain) { engine_.setCrossfadeGain(gain); });
    clock_.advance(2.5);
    const double full = 0.5 / std::sqrt(2.0);
    for (int k = 1; k <= 10; ++k) {
        const double t = 0.19 * k;
        const double expected = 1.0 - ParameterAutomation::curveValue(curve, t / 2.0);
        EXPECT_NEAR(levelAt(0.5 + t) / full, expected, 0.02) << "at " << t << " s";
    }
    EXPECT_EQ(engine_.crossfadeGain(), 0.0f);
    EXPECT_EQ(levelAt(2.8), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Curves, FadeCurveTest,
    testing::Values(Curve::linear, Curve::easeIn, Curve::easeOut, Curve::easeInOut));

TEST_F(AudioEngineTest, CancelAllFreezesAFadeAndAZeroFadeActsAtOnce)
{
    engine_.load(write("tone.wav", test::sineStereo(1000, 6.0, kRate, 0.5f)));
    engine_.play();
    engine_.fade(0.0f, 2.0);
    clock_.advance(1.0);
    automation_.cancelAll();
    const float frozen = engine_.crossfadeGain();
    EXPECT_NEAR(frozen, 0.5f, 0.02f);
    clock_.advance(1.5);
    EXPECT_EQ(engine_.crossfadeGain(), frozen);
    EXPECT_NEAR(levelAt(2.2) / (0.5 / std::sqrt(2.0)), frozen, 0.01);

    engine_.fade(1.0f, 0.0);
    EXPECT_EQ(engine_.crossfadeGain(), 1.0f);
    clock_.advance(0.1);
    EXPECT_NEAR(levelAt(2.55) / (0.5 / std::sqrt(2.0)), 1.0, 0.01);
}

TEST_F(AudioEngineTest, AnOutputThatFailsToStartIsTriedAgainLater)
{
    // Stands for a device that is busy at first.
    class FlakyOutput final : public AudioOutput {
    public:
        explicit FlakyOutput(int& starts)
            : starts_(starts)
        {
        }
        bool start() override
        {
            running_ = ++starts_ > 1;
            return running_;
        }
        void stop() override { running_ = false; }
        [[nodiscard]] bool isRunning() const override { return running_; }
        [[nodiscard]] std::string name() const override { return "flaky"; }

    private:
        int& starts_;
        bool running_ = false;
    };
    int starts = 0;
    graph_.setOutput(std::make_unique<FlakyOutput>(starts));
    engine_.load(write("tone.wav", test::sineStereo(440, 2.0, kRate)));
    engine_.play();
    EXPECT_EQ(starts, 1);
    clock_.advance(0.5);
    EXPECT_NEAR(engine_.currentTime(), 0.5, 0.02); // the schedule stands all the same
    engine_.seek(1.0);
    engine_.resume();
    EXPECT_EQ(starts, 2);
}

namespace {

// Frames that really decode from the file at the engine's rate, and the length its header claims.
std::pair<int64_t, int64_t> decodedAndClaimed(const QString& path)
{
    AudioDecoder decoder(path.toStdString(), kRate);
    std::vector<float> block(4096 * 2);
    int64_t frames = 0;
    while (const int64_t got = decoder.read(block.data(), 4096))
        frames += got;
    return {frames, decoder.lengthFrames()};
}

} // namespace

// A file joined from two MP3s: its header (and FFmpeg's bitrate estimate) tells only the first
// part's length, and everything after it decodes all the same.
TEST_F(AudioEngineTest, AJoinedFilePlaysToItsDecodedEndAndCorrectsItsLengthOnce)
{
    const QString path = dir_.filePath("joined.mp3");
    ASSERT_TRUE(
        test::writeJoinedMp3(path, {{440.0, 1.0, 44100, 2, 320}, {660.0, 3.0, 44100, 2, 32}}));
    const auto [decoded, claimed] = decodedAndClaimed(path);
    ASSERT_LT(claimed, decoded - kRate) << "the header already tells the whole length";
    const double seconds = static_cast<double>(decoded) / kRate;
    int changes = 0;
    engine_.onDurationChanged = [&] { ++changes; };

    engine_.load(path);
    EXPECT_DOUBLE_EQ(engine_.duration(), static_cast<double>(claimed) / kRate);
    engine_.play();
    clock_.advance(seconds + 1.0);
    EXPECT_EQ(finished_, 1);
    EXPECT_EQ(changes, 1);
    EXPECT_DOUBLE_EQ(engine_.duration(), seconds);
    EXPECT_NEAR(engine_.currentTime(), seconds, 0.001);
    // The second part is heard to its end: its tone goes on until the last decoded frame.
    EXPECT_NEAR(
        test::peakFrequency(test::slice(recorded_, seconds - 0.5, 0.4, kRate), kRate), 660.0, 5.0);
    std::size_t lastSound = recorded_.size();
    while (lastSound > 0 && std::abs(recorded_[lastSound - 1]) < 0.01f)
        --lastSound;
    EXPECT_NEAR(static_cast<double>(lastSound) / kRate, seconds, 0.01);

    // Once known, the real length is where a seek may go.
    recorded_.clear();
    engine_.seek(seconds - 0.5);
    clock_.advance(1.0);
    EXPECT_EQ(finished_, 2);
    EXPECT_GT(levelAt(0.25), 0.05);
    EXPECT_EQ(changes, 1);
}

// An RF64 header may claim 2^60 frames for one second of audio. The total shown stays within a
// day until the real length is known, and no frame computation on the way (a seek to the end of
// the claim, the decoder's scaling between rates) leaves the range of its numbers.
TEST_F(AudioEngineTest, ALengthClaimedBeyondReasonShowsADayAtMostThenWhatDecodes)
{
    for (const int fileRate : {kRate, 768000}) {
        SCOPED_TRACE(fileRate);
        const QString path = dir_.filePath(QStringLiteral("claims-%1.wav").arg(fileRate));
        {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(test::rf64Claiming(std::uint64_t{1} << 60, fileRate, fileRate,
                [](int) { return std::int16_t{8000}; }));
        }
        const int finishedBefore = finished_;
        engine_.load(path);
        EXPECT_GT(engine_.duration(), 1.0);
        EXPECT_LE(engine_.duration(), 24 * 3600.0);
        engine_.seek(engine_.duration() - 1.0); // far past the audio
        clock_.advance(0.5);
        EXPECT_EQ(finished_, finishedBefore + 1);
        EXPECT_LE(engine_.duration(), 24 * 3600.0);

        engine_.play();
        clock_.advance(1.5);
        EXPECT_EQ(finished_, finishedBefore + 2);
        EXPECT_DOUBLE_EQ(engine_.duration(), 1.0);
        EXPECT_NEAR(engine_.currentTime(), 1.0, 0.001);
    }
}

// A whole decode elsewhere (the waveform scan) may tell the length before the engine meets the end:
// it then stands for the header's claim, and nothing plays past it. The end the engine meets
// counts once it is met, and is told when it differs from what was shown; another load forgets
// the length learnt for the file before.
TEST_F(AudioEngineTest, ALengthLearntFromAWholeDecodeStandsUntilTheEngineMeetsTheEnd)
{
    const QString joined = dir_.filePath("joined.mp3");
    ASSERT_TRUE(
        test::writeJoinedMp3(joined, {{440.0, 1.0, 44100, 2, 320}, {660.0, 3.0, 44100, 2, 32}}));
    const QString plain = write("plain.wav", test::sineStereo(440, 1.0, kRate));
    struct Case {
        const char* name;
        QString path;
        double learntPastEnd; // seconds past the decoded end; NaN: a length of 0 is learnt
        bool shown; // the learnt length is what duration() gives until the end
        int changes; // onDurationChanged at the end
    };
    for (const Case& c : {Case{"joined, learnt exactly", joined, 0.0, true, 1},
             Case{"joined, learnt too long", joined, 2.0, true, 1},
             Case{"true header, learnt too long", plain, 2.0, true, 1},
             Case{"true header, learnt 5 ms longer", plain, 0.005, true, 1},
             Case{"true header, learnt a frame longer", plain, 1.0 / kRate, false, 0},
             Case{"true header, nothing learnt", plain, std::nan(""), false, 0}}) {
        const auto [decoded, claimed] = decodedAndClaimed(c.path);
        const double seconds = static_cast<double>(decoded) / kRate;
        const double learnt = std::isnan(c.learntPastEnd) ? 0.0 : seconds + c.learntPastEnd;
        int changes = 0;
        engine_.onDurationChanged = [&] { ++changes; };
        finished_ = 0;

        engine_.load(c.path);
        engine_.setDecodedDuration(learnt);
        EXPECT_NEAR(engine_.duration(), c.shown ? learnt : static_cast<double>(claimed) / kRate,
            1.0 / kRate)
            << c.name;
        engine_.play();
        clock_.advance(0.2);
        EXPECT_FALSE(engine_.playsPastDuration()) << c.name;
        clock_.advance(seconds + 0.5);
        EXPECT_EQ(finished_, 1) << c.name;
        EXPECT_EQ(changes, c.changes) << c.name;
        EXPECT_DOUBLE_EQ(engine_.duration(), seconds) << c.name;

        engine_.load(c.path);
        EXPECT_DOUBLE_EQ(engine_.duration(), static_cast<double>(claimed) / kRate) << c.name;
    }
}

namespace {

// Hands every step on to a virtual clock; while held, a post from another thread waits inside the
// call until let go, as a decoding thread that the machine takes off its processor there does.
class HeldPosts final : public Scheduler {
public:
    explicit HeldPosts(Scheduler& clock)
        : clock_(clock)
    {
    }

    [[nodiscard]] double now() const override { return clock_.now(); }
    void post(Task task) override
    {
        {
            std::unique_lock lock(mutex_);
            if (held_ && std::this_thread::get_id() != main_) {
                entered_ = true;
                changed_.notify_all();
                changed_.wait(lock, [this] { return !held_; });
            }
        }
        clock_.post(std::move(task));
    }
    TaskId after(double seconds, Task task) override { return clock_.after(seconds, std::move(task)); }
    TaskId every(double seconds, Task task) override { return clock_.every(seconds, std::move(task)); }
    void cancel(TaskId id) override { clock_.cancel(id); }

    void hold()
    {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    bool waitUntilEntered()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return entered_; });
    }
    void letGo()
    {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }

private:
    Scheduler& clock_;
    const std::thread::id main_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool entered_ = false;
};

} // namespace

// A decoding thread that meets a file's end hands the news to the main thread. Held up in the
// middle of that, it holds up no load of the next file: the main thread never waits for it.
TEST(AudioEngineEndNewsTest, AnEndFoundWhileTheNewsIsOnItsWayHoldsUpNoLoad)
{
    QTemporaryDir dir;
    const QString first = dir.filePath("first.wav");
    const QString second = dir.filePath("second.wav");
    ASSERT_TRUE(test::writeWav(first, test::sineStereo(440.0, 0.5, kRate), kRate));
    ASSERT_TRUE(test::writeWav(second, test::sineStereo(660.0, 0.5, kRate), kRate));
    test::VirtualClock clock;
    HeldPosts posts(clock);
    ParameterAutomation automation(clock);
    AudioGraph graph(AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, true});
    auto engine = std::make_unique<AudioEngine>(graph, AudioGraph::VoiceId::single, posts, automation);
    posts.hold();
    engine->load(first);
    ASSERT_TRUE(posts.waitUntilEntered()) << "the decoding threads never met the end";

    std::thread release([&posts] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        posts.letGo();
    });
    const auto asked = std::chrono::steady_clock::now();
    engine->load(second);
    const auto took = std::chrono::steady_clock::now() - asked;
    release.join();
    EXPECT_LT(took, std::chrono::seconds(1)) << "the load waited for the decoding thread";
    clock.runPending();
    engine.reset();
    clock.runPending(); // news that came after the engine went reaches nothing
}
