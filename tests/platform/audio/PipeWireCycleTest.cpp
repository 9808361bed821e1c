// PipeWire's own protocol while another client holds the server at a short cycle, as any call
// does: the gaps the server makes in the stream's sound are counted.
#include "platform/audio/AudioDecoder.h"
#include "platform/audio/AudioGraph.h"
#include "platform/audio/DecodeCache.h"
#include "platform/audio/PipeWireOutput.h"
#include "support/AudioFixtures.h"
#include "support/PrivateSoundServer.h"
#include "support/TestSoundServer.h"

#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <unistd.h>

using namespace velvora;

namespace {

constexpr int kRate = 48000;

class PipeWireCycleTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        test::startTestSoundServer(server_, QStringLiteral("pipewire"), dir_.path());
        if (IsSkipped() || HasFatalFailure())
            return;
        // The other program: a recorder that asks for the short cycle and holds the server at it.
        other_ = std::make_unique<test::ChildProcess>(QStringLiteral("pw-record"),
            QStringList{QStringLiteral("--latency"), QString::number(GetParam()),
                QStringLiteral("--rate"), QString::number(kRate), QStringLiteral("-")},
            server_->environment());
        if (!other_->started())
            GTEST_SKIP() << "pw-record is not installed";
        test::waitWithEvents(300);
    }

    // Plays until the stream's callbacks have come for a while, then stops the server's every
    // process for `stall` seconds, as a machine that does not run it does, and plays on.
    int64_t dropoutsAcrossAStall(bool sounding, double stall)
    {
        AudioGraph graph(AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, true});
        const QString tone = dir_.filePath(QStringLiteral("tone.wav"));
        EXPECT_TRUE(test::writeWav(tone, test::sineStereo(440, 20.0, kRate), kRate));
        auto source = std::make_shared<DecodeCache>(
            std::make_unique<AudioDecoder>(tone.toStdString(), kRate), graph.decodePool());
        PipeWireOutput output(graph);
        EXPECT_TRUE(output.start()) << output.lastError();
        if (sounding) {
            graph.schedule(AudioGraph::VoiceId::single, source.get(), 1, 0, source->lengthFrames());
            graph.publish();
            for (int i = 0; i < 300 && !graph.soundedLastBlock(); ++i)
                test::waitWithEvents(10);
            EXPECT_TRUE(graph.soundedLastBlock()) << "the tone does not play";
        }
        test::waitWithEvents(500);
        // A busy machine may hold the server up by itself now and then; only the stall's own
        // gap is looked for.
        const int64_t before = output.dropouts();
        server_->freeze(true);
        ::usleep(static_cast<useconds_t>(stall * 1e6));
        server_->freeze(false);
        test::waitWithEvents(500);
        const int64_t after = output.dropouts();
        output.stop();
        return after - before;
    }

    QTemporaryDir dir_;
    test::ServerVariables keep_;
    std::optional<test::PrivateSoundServer> server_;
    std::unique_ptr<test::ChildProcess> other_;
};

INSTANTIATE_TEST_SUITE_P(Cycles, PipeWireCycleTest, ::testing::Values(256, 128),
    [](const auto& info) { return std::to_string(info.param) + "Frames"; });

// 40 ms are many of the server's cycles, though less than one of the cycle the stream asks for.
TEST_P(PipeWireCycleTest, AStallOfTheServerInTheSoundIsCounted)
{
    EXPECT_GE(dropoutsAcrossAStall(true, 0.04), 1);
}

TEST_P(PipeWireCycleTest, AStallOfTheServerInSilenceIsNot)
{
    EXPECT_EQ(dropoutsAcrossAStall(false, 0.04), 0);
}

} // namespace
