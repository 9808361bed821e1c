// What the playback coordinator relies on from either engine, the file engine and the stem player
// alike: only the latest schedule reports its end, the rate is limited alike, a resume continues
// only the latest track, a new track follows a playing one without a hole, and a sound from
// before a new request fades out under the next track's start.
#include "platform/audio/OfflineOutput.h"
#include "playback/AudioEngine.h"
#include "playback/ParameterAutomation.h"
#include "playback/StemPlayer.h"
#include "support/AudioFixtures.h"
#include "support/VirtualClock.h"

#include <QTemporaryDir>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <type_traits>

using namespace velvora;
using Voice = AudioGraph::VoiceId;

namespace {

constexpr int kRate = 48000;

// An engine of either kind on an offline graph whose audio is rendered as the virtual clock moves
// on.
template <typename Engine> class EngineContractTest : public testing::Test {
protected:
    static constexpr bool kStems = std::is_same_v<Engine, StemPlayer>;
    // What a track is loaded from: a file's path, or four stems.
    using Track = std::conditional_t<kStems, Stems, QString>;

    EngineContractTest()
    {
        clock_.setRenderHook([this](double from, double to) {
            const int64_t frames = std::llround(to * kRate) - std::llround(from * kRate);
            renderMeanwhile(static_cast<double>(frames) / kRate);
        });
        engine_.onPlaybackFinished = [this] { ++finished_; };
    }

    // A tone as a track; of four stems, only the other sounds.
    Track tone(double hertz, double seconds, float amplitude = 0.5f)
    {
        const QString sound = write("tone", test::sineStereo(hertz, seconds, kRate, amplitude));
        if constexpr (kStems) {
            const auto frames = static_cast<std::size_t>(std::llround(seconds * kRate));
            const QString quiet = write("quiet", std::vector<float>(frames * 2, 0.0f));
            Stems stems;
            stems.trackId = QUuid::createUuid();
            stems.drumsURL = Location::fromLocalFile(quiet);
            stems.bassURL = Location::fromLocalFile(quiet);
            stems.vocalsURL = Location::fromLocalFile(quiet);
            stems.otherURL = Location::fromLocalFile(sound);
            stems.modelVersion = QStringLiteral("test");
            return stems;
        } else {
            return sound;
        }
    }

    // A 440 Hz tone of that length into the engine.
    void load(double seconds) { engine_.load(tone(440, seconds)); }

    // A pause as the coordinator makes one: the file engine's player node, the stems together.
    void pause()
    {
        if constexpr (kStems)
            engine_.pause();
        else
            engine_.player().pause();
    }
    // How long after a resume the voice sounds again.
    static constexpr double kResumeLead = kStems ? StemPlayer::kResumeLead : 0.0;

    // Renders past the clock, so that the render thread's reports wait unseen.
    void renderAhead(double seconds) { (void)output_.render(std::llround(seconds * kRate)); }

    QString write(const char* name, const std::vector<float>& audio)
    {
        const QString path
            = dir_.filePath(QStringLiteral("%1-%2.wav").arg(QLatin1String(name)).arg(files_++));
        EXPECT_TRUE(test::writeWav(path, audio, kRate));
        return path;
    }

    // What the render thread does meanwhile: recorded without a main-thread step in between.
    void renderMeanwhile(double seconds)
    {
        const auto out = test::leftChannel(output_.render(std::llround(seconds * kRate)));
        recorded_.insert(recorded_.end(), out.begin(), out.end());
    }

    // The level of what is rendered over the next `seconds`.
    double levelOver(double seconds)
    {
        recorded_.clear();
        clock_.advance(seconds);
        return test::rms(recorded_, 0, recorded_.size());
    }

    double levelBetween(double from, double to) const
    {
        const auto first = static_cast<std::size_t>(from * kRate);
        return test::rms(recorded_, first, static_cast<std::size_t>(to * kRate) - first);
    }

    QTemporaryDir dir_;
    int files_ = 0;
    test::VirtualClock clock_;
    AudioGraph graph_{AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, false}};
    OfflineOutput output_{graph_};
    ParameterAutomation automation_{clock_};
    Engine engine_{graph_, kStems ? Voice::stemA : Voice::single, clock_, automation_};
    std::vector<float> recorded_;
    int finished_ = 0;
};

struct EngineName {
    template <typename Engine> static std::string GetName(int /*index*/)
    {
        return std::is_same_v<Engine, StemPlayer> ? "Stems" : "File";
    }
};

using Engines = testing::Types<AudioEngine, StemPlayer>;
TYPED_TEST_SUITE(EngineContractTest, Engines, EngineName);

TYPED_TEST(EngineContractTest, OnlyTheLatestScheduleReportsItsEnd)
{
    auto& engine = this->engine_;
    this->load(1.0);

    engine.play(); // runs out unseen, then a seek replaces it
    this->renderAhead(1.2);
    engine.seek(0.5);
    this->clock_.advance(1.0);
    EXPECT_EQ(this->finished_, 1);

    engine.play(); // stop drops an end that is already on its way
    this->renderAhead(1.2);
    engine.stop();
    this->clock_.advance(1.0);
    EXPECT_EQ(this->finished_, 1);

    engine.play(); // a live schedule reports once
    this->clock_.advance(3.0);
    EXPECT_EQ(this->finished_, 2);
}

TYPED_TEST(EngineContractTest, RateIsLimitedAndMovesThePosition)
{
    auto& engine = this->engine_;
    this->load(10.0);
    struct Case {
        float asked, set;
    };
    for (const Case c : {Case{2.0f, 1.5f}, {0.25f, 0.5f}, {1.15f, 1.15f}}) {
        engine.setRate(c.asked);
        EXPECT_EQ(engine.rate(), c.set);
        engine.play();
        this->clock_.advance(2.0);
        EXPECT_NEAR(engine.currentTime(), 2.0 * c.set, 0.02) << c.asked;
    }
    engine.setRate(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(engine.rate(), 1.15f) << "no rate is no change";
    this->pause();
    this->clock_.advance(1.0);
    EXPECT_NEAR(engine.currentTime(), 2.3, 0.02);
    engine.resume();
    this->clock_.advance(1.0 + this->kResumeLead);
    EXPECT_NEAR(engine.currentTime(), 3.45, 0.02);
}

// Once the end is reached, the position stays there, also while its report is on the way; a
// resume then starts the track over.
TYPED_TEST(EngineContractTest, AfterTheEndThePositionStaysThereAndResumeStartsOver)
{
    auto& engine = this->engine_;
    this->load(1.0);
    engine.play();
    this->clock_.advance(0.9);
    this->renderAhead(0.2); // the end is reached; its report waits for the main thread
    EXPECT_EQ(this->finished_, 0);
    EXPECT_NEAR(engine.currentTime(), 1.0, 1e-9);
    this->clock_.advance(0.6);
    ASSERT_EQ(this->finished_, 1);
    EXPECT_NEAR(engine.currentTime(), 1.0, 1e-9);

    engine.resume();
    EXPECT_GT(this->levelOver(0.5), 0.3);
    EXPECT_NEAR(engine.currentTime(), 0.5, 0.02);
    this->clock_.advance(1.0);
    EXPECT_EQ(this->finished_, 2);
}

TYPED_TEST(EngineContractTest, WhatSoundsFromBeforeANewRequestStopsAndTheNewTrackWaitsForPlay)
{
    auto& engine = this->engine_;
    struct Case {
        const char* request;
        bool loads; // otherwise supersede(): another track is asked for, not loaded yet
    };
    for (const Case c : {Case{"load", true}, Case{"supersede", false}}) {
        SCOPED_TRACE(c.request);
        this->load(4.0);
        engine.play();
        EXPECT_GT(this->levelOver(0.5), 0.3);

        // The new request lets the heard sound play on, for a start to replace...
        if (c.loads)
            this->load(2.0);
        else
            engine.supersede();
        ASSERT_TRUE(engine.isSuperseded());
        // ...which a resume is not.
        engine.resume();
        EXPECT_FALSE(engine.isSuperseded());
        this->clock_.advance(0.05); // the stop's declick
        EXPECT_LT(this->levelOver(1.0), 1e-4);

        const int ends = this->finished_;
        engine.play();
        EXPECT_GT(this->levelOver(0.5), 0.3);
        EXPECT_NEAR(engine.currentTime(), 0.5, 0.02);
        this->clock_.advance(c.loads ? 2.0 : 4.0);
        EXPECT_EQ(this->finished_, ends + 1) << "the played track ends, the superseded one did not";
        engine.stop();
    }
}

// A new track on a playing engine, by path (the API) or opened on a worker (the window, a queue):
// the render thread goes on while the main thread opens and loads it, and the old tone must sound
// until the new one takes over, with no stretch of digital silence between them. Left unplayed, a
// load leaves the voice silent after its step, as it always did.
TYPED_TEST(EngineContractTest, ANewTrackFollowsAPlayingOneWithoutAHole)
{
    using Engine = TypeParam;
    auto& engine = this->engine_;
    const auto first = this->tone(440, 3.0, 0.3f);
    const auto second = this->tone(660, 3.0, 0.3f);
    struct Case {
        const char* what;
        std::function<void()> load;
    };
    const Case cases[] = {
        {"by path", [&] { engine.load(second); }},
        {"opened elsewhere", [&] { engine.load(Engine::open(second, kRate)); }},
    };
    for (const Case& c : cases) {
        engine.load(first);
        engine.play();
        this->clock_.advance(0.5);
        this->recorded_.clear();
        this->clock_.advance(0.2);
        c.load();
        this->renderMeanwhile(0.02);
        engine.play();
        this->clock_.advance(0.6);
        EXPECT_LT(test::longestQuiet(this->recorded_, 1e-4f, 1), kRate / 200) << c.what;
        const auto heard = test::slice(this->recorded_, 0.5, 0.3, kRate);
        EXPECT_NEAR(test::peakFrequency(heard, kRate), 660, 5) << c.what;
        EXPECT_EQ(this->finished_, 0) << c.what;
    }
    engine.load(first);
    this->clock_.advance(0.3);
    this->recorded_.clear();
    this->clock_.advance(0.2);
    EXPECT_EQ(this->levelBetween(0.0, 0.2), 0.0)
        << "a load without a play left the old track sounding";
}

// The next track starts on another engine: what this one still plays from before fades out under
// it and then stops, its end unreported, with the gain it had back for what it plays next. Taken
// over during the fade (a start of its own), it plays on.
TYPED_TEST(EngineContractTest, ASupersededSoundFadesOutAndThenStops)
{
    auto& engine = this->engine_;
    for (const bool takenOver : {false, true}) {
        SCOPED_TRACE(takenOver ? "taken over" : "let go");
        this->finished_ = 0;
        this->load(2.0);
        engine.setCrossfadeGain(0.8f);
        engine.play();
        const double before = this->levelOver(0.5);
        ASSERT_GT(before, 0.2);

        engine.supersede();
        ASSERT_TRUE(engine.isSuperseded());
        engine.fadeOutSuperseded(1.0);
        this->clock_.advance(0.5);
        if (takenOver) {
            engine.seek(1.0);
            this->automation_.cancelObject(&engine); // as a start on this engine fades it in
            engine.setCrossfadeGain(0.8f);
        } else {
            const double fading = this->levelOver(0.5);
            EXPECT_LT(fading, 0.5 * before) << "no fade";
            EXPECT_GT(fading, 0.01) << "cut off rather than faded";
        }
        this->clock_.advance(takenOver ? 0.6 : 0.1); // past the fade's end and a stop's declick

        EXPECT_FALSE(engine.isSuperseded());
        EXPECT_FLOAT_EQ(engine.crossfadeGain(), 0.8f);
        if (takenOver) {
            EXPECT_GT(this->levelOver(0.3), 0.2) << "the track that took over was stopped";
            this->clock_.advance(1.0);
            EXPECT_EQ(this->finished_, 1) << "the track that took over ends";
        } else {
            EXPECT_LT(this->levelOver(0.3), 1e-4) << "still sounding after the fade";
            this->clock_.advance(1.0);
            EXPECT_EQ(this->finished_, 0) << "the superseded track reported its end";
        }
        engine.stop();
    }
}

} // namespace
