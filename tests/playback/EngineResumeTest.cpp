// A resume continues only the latest track, by one rule for the file engine and the stem player:
// after the end the track starts over, and a sound from before a new request is not continued.
#include "platform/audio/OfflineOutput.h"
#include "playback/AudioEngine.h"
#include "playback/ParameterAutomation.h"
#include "playback/StemPlayer.h"
#include "support/AudioFixtures.h"
#include "support/VirtualClock.h"

#include <QTemporaryDir>
#include <cmath>
#include <gtest/gtest.h>

using namespace velvora;
using Voice = AudioGraph::VoiceId;

namespace {

constexpr int kRate = 48000;

enum class Kind { file, stems };

class EngineResumeTest : public testing::TestWithParam<Kind> {
protected:
    EngineResumeTest()
    {
        clock_.setRenderHook([this](double from, double to) {
            const int64_t frames = std::llround(to * kRate) - std::llround(from * kRate);
            const auto out = test::leftChannel(output_.render(frames));
            recorded_.insert(recorded_.end(), out.begin(), out.end());
        });
        file_.onPlaybackFinished = [this] { ++finished_; };
        stems_.onPlaybackFinished = [this] { ++finished_; };
    }

    PlaybackEngine& engine()
    {
        if (GetParam() == Kind::file)
            return file_;
        return stems_;
    }

    // A tone of that length into the engine under test; of four stems, only one sounds.
    void load(double seconds)
    {
        const QString tone = write("tone", test::sineStereo(440, seconds, kRate));
        if (GetParam() == Kind::file) {
            file_.load(tone);
            return;
        }
        const auto frames = static_cast<std::size_t>(std::llround(seconds * kRate));
        const QString quiet = write("quiet", std::vector<float>(frames * 2, 0.0f));
        Stems stems;
        stems.trackId = QUuid::createUuid();
        stems.drumsURL = Location::fromLocalFile(quiet);
        stems.bassURL = Location::fromLocalFile(quiet);
        stems.vocalsURL = Location::fromLocalFile(quiet);
        stems.otherURL = Location::fromLocalFile(tone);
        stems.modelVersion = QStringLiteral("test");
        stems_.load(stems);
    }

    QString write(const char* name, const std::vector<float>& audio)
    {
        const QString path
            = dir_.filePath(QStringLiteral("%1-%2.wav").arg(QLatin1String(name)).arg(files_++));
        EXPECT_TRUE(test::writeWav(path, audio, kRate));
        return path;
    }

    // The level of what is rendered over the next `seconds`.
    double levelOver(double seconds)
    {
        recorded_.clear();
        clock_.advance(seconds);
        return test::rms(recorded_, 0, recorded_.size());
    }

    QTemporaryDir dir_;
    int files_ = 0;
    test::VirtualClock clock_;
    AudioGraph graph_{AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, false}};
    OfflineOutput output_{graph_};
    ParameterAutomation automation_{clock_};
    AudioEngine file_{graph_, Voice::single, clock_, automation_};
    StemPlayer stems_{graph_, Voice::stemA, clock_, automation_};
    std::vector<float> recorded_;
    int finished_ = 0;
};

TEST_P(EngineResumeTest, AfterTheEndTheTrackStartsOver)
{
    load(1.0);
    engine().play();
    clock_.advance(1.5);
    ASSERT_EQ(finished_, 1);
    EXPECT_NEAR(engine().currentTime(), 1.0, 0.02);

    engine().resume();
    EXPECT_GT(levelOver(0.5), 0.3);
    EXPECT_NEAR(engine().currentTime(), 0.5, 0.02);
    clock_.advance(1.0);
    EXPECT_EQ(finished_, 2);
}

TEST_P(EngineResumeTest, WhatSoundsFromBeforeANewRequestStopsAndTheNewTrackWaitsForPlay)
{
    struct Case {
        const char* request;
        bool loads; // otherwise supersede(): another track is asked for, not loaded yet
    };
    for (const Case c : {Case{"load", true}, Case{"supersede", false}}) {
        SCOPED_TRACE(c.request);
        load(4.0);
        engine().play();
        EXPECT_GT(levelOver(0.5), 0.3);

        // The new request lets the heard sound play on, for a start to replace...
        if (c.loads)
            load(2.0);
        else
            engine().supersede();
        ASSERT_TRUE(engine().isSuperseded());
        // ...which a resume is not.
        engine().resume();
        EXPECT_FALSE(engine().isSuperseded());
        clock_.advance(0.05); // the stop's declick
        EXPECT_LT(levelOver(1.0), 1e-4);

        const int ends = finished_;
        engine().play();
        EXPECT_GT(levelOver(0.5), 0.3);
        EXPECT_NEAR(engine().currentTime(), 0.5, 0.02);
        clock_.advance(c.loads ? 2.0 : 4.0);
        EXPECT_EQ(finished_, ends + 1) << "the played track ends, the superseded one did not";
        engine().stop();
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineResumeTest, testing::Values(Kind::file, Kind::stems),
    [](const testing::TestParamInfo<Kind>& info) {
        return info.param == Kind::file ? std::string("File") : std::string("Stems");
    });

} // namespace
