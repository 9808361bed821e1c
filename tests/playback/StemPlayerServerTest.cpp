// A stem track through a real sound server while the main thread is held up, as a long step of the
// window holds it: the sound is rendered and decoded on threads of its own, so nothing is heard of
// the hold.
#include "platform/audio/AudioGraph.h"
#include "platform/audio/PipeWireOutput.h"
#include "platform/audio/PulseAudioOutput.h"
#include "platform/sched/QtScheduler.h"
#include "playback/ParameterAutomation.h"
#include "playback/StemPlayer.h"
#include "support/AudioFixtures.h"
#include "support/PrivateSoundServer.h"
#include "support/RecordedTakes.h"

#include <QTemporaryDir>
#include <QUuid>
#include <array>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>

using namespace velvora;

namespace {

constexpr int kRate = 48000;
constexpr double kSeconds = 20.0;

std::string serverName(const ::testing::TestParamInfo<const char*>& info)
{
    return std::string(info.param) == "pulseaudio" ? "PulseAudio" : "PipeWire";
}

// The silences of more than 5 ms between the first and the last sound: the four tones together
// rise above 0.02 every few milliseconds.
std::vector<test::FrameSpan> silences(const std::vector<float>& heard)
{
    std::vector<test::FrameSpan> found;
    const auto first = static_cast<int64_t>(test::firstAbove(heard, 1e-3f));
    auto last = static_cast<int64_t>(heard.size()) - 1;
    while (last > first && std::abs(heard[static_cast<std::size_t>(last)]) < 1e-3f)
        --last;
    for (int64_t at = first; at <= last;) {
        int64_t quiet = at;
        while (quiet <= last && std::abs(heard[static_cast<std::size_t>(quiet)]) <= 0.02f)
            ++quiet;
        if (quiet - at > kRate / 200)
            found.push_back({at, quiet});
        at = quiet + 1;
    }
    return found;
}

class StemPlayerServerTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        server_.emplace(QString::fromLatin1(GetParam()), dir_.path(),
            test::PrivateSoundServer::Cycles::atLeast2048);
        if (server_->missing())
            GTEST_SKIP() << server_->error().toStdString();
        ASSERT_TRUE(server_->error().isEmpty()) << server_->error().toStdString();
        server_->adoptInCurrentProcess();
    }

    Stems writeStems()
    {
        Stems stems;
        stems.trackId = QUuid::createUuid();
        stems.modelVersion = QStringLiteral("test");
        const std::array<std::pair<Location*, double>, 4> parts{{{&stems.drumsURL, 220.0},
            {&stems.bassURL, 110.0}, {&stems.vocalsURL, 440.0}, {&stems.otherURL, 330.0}}};
        for (const auto& [location, hertz] : parts) {
            const QString path = dir_.filePath(QStringLiteral("stem-%1.wav").arg(hertz));
            EXPECT_TRUE(test::writeWav(path, test::sineStereo(hertz, kSeconds, kRate, 0.15f), kRate));
            *location = Location::fromLocalFile(path);
        }
        return stems;
    }

    test::ServerVariables keep_;
    QTemporaryDir dir_;
    std::optional<test::PrivateSoundServer> server_;
};

INSTANTIATE_TEST_SUITE_P(Servers, StemPlayerServerTest,
    ::testing::Values("pulseaudio", "pipewire"), serverName);

TEST_P(StemPlayerServerTest, AMainThreadHeldHalfASecondIsNotHeard)
{
    const Stems stems = writeStems();
    int64_t counted = 0;
    const auto findSilence
        = [](const std::vector<float>& heard) -> std::optional<test::FrameSpan> {
        const auto found = silences(heard);
        if (!found.empty())
            return found.front();
        return std::nullopt;
    };
    const auto play = [&](const QString&) {
        QtScheduler scheduler;
        ParameterAutomation automation(scheduler);
        AudioGraph graph(AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, true});
        std::unique_ptr<AudioOutput> output;
        if (std::string(GetParam()) == "pulseaudio")
            output = std::make_unique<PulseAudioOutput>(graph);
        else
            output = std::make_unique<PipeWireOutput>(graph);
        ASSERT_TRUE(output->start()) << output->lastError();
        StemPlayer player(graph, AudioGraph::VoiceId::stemA, scheduler, automation);
        player.load(stems);
        player.setTimePitchRate(1.12f);
        player.play();
        for (int i = 0; i < 300 && player.currentTime() < 1.0; ++i)
            test::waitWithEvents(10);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        test::waitWithEvents(1500);
        player.stop();
        test::waitWithEvents(300);
        output->stop();
        counted = graph.underruns() + output->dropouts();
    };
    std::string takes;
    const std::vector<float> heard = test::recordTakes(
        *server_, std::string(GetParam()) != "pulseaudio", dir_.path(), play, findSilence, takes);
    SCOPED_TRACE(takes);
    ASSERT_LT(test::firstAbove(heard, 1e-3f), heard.size()) << "nothing was heard";
    for (const test::FrameSpan& silence : silences(heard))
        ADD_FAILURE() << "silence at frames " << silence.from << "-" << silence.to << " ("
                      << counted << " counted)";
}

} // namespace
