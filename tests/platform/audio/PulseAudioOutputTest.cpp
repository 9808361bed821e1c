// The sound server's own protocol, against a server of our own with a null sink whose monitor
// the test records.
#include "platform/audio/PulseAudioOutput.h"

#include "platform/audio/AudioDecoder.h"
#include "platform/audio/AudioGraph.h"
#include "platform/audio/DecodeCache.h"
#include "support/AudioFixtures.h"
#include "support/PrivateSoundServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <cmath>
#include <gtest/gtest.h>

using namespace velvora;

namespace {

constexpr int kRate = 48000;

// Keeps the process's own server variables as they were.
class ServerVariables final {
public:
    // An unset variable is saved as a null QByteArray, which the destructor tells apart from a set
    // value: it unsets that variable rather than setting it empty.
    ServerVariables()
    {
        for (const char* name : {"XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "PULSE_SERVER"})
            saved_.emplace_back(name, qgetenv(name));
    }
    ~ServerVariables()
    {
        for (const auto& [name, value] : saved_) {
            if (value.isNull())
                qunsetenv(name);
            else
                qputenv(name, value);
        }
    }

private:
    std::vector<std::pair<const char*, QByteArray>> saved_;
};

TEST(PulseAudioOutputTest, WithoutAServerTheStartFailsAndSaysWhy)
{
    ServerVariables keep;
    QTemporaryDir dir;
    // A socket path in a fresh empty directory, so the connection is refused.
    qputenv("PULSE_SERVER", ("unix:" + dir.filePath("nobody-listens")).toUtf8());
    AudioGraph graph(AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, false});
    PulseAudioOutput output(graph);
    EXPECT_FALSE(output.start());
    EXPECT_FALSE(output.isRunning());
    // rfind with position 0 is a prefix test; the next line also requires some reason after the
    // prefix.
    EXPECT_EQ(output.lastError().rfind("PulseAudio: ", 0), 0u) << output.lastError();
    EXPECT_GT(output.lastError().size(), std::string("PulseAudio: ").size());
}

TEST(PulseAudioOutputTest, EveryFrameOfAToneReachesTheServer)
{
    ServerVariables keep;
    QTemporaryDir dir;
    test::PrivateSoundServer server(QStringLiteral("pulseaudio"), dir.path());
    if (!server.error().isEmpty())
        GTEST_SKIP() << server.error().toStdString();
    // Points this process's server variables at the private server; keep restores them afterwards.
    server.adoptInCurrentProcess();
    const QString tone = dir.filePath(QStringLiteral("tone.wav"));
    ASSERT_TRUE(test::writeWav(tone, test::sineStereo(440, 1.0, kRate), kRate));
    const QString recording = dir.filePath(QStringLiteral("monitor.raw"));
    // The recorder starts and settles for 300 ms before playback, so the tone's first frames reach
    // the recording.
    const auto recorder = server.recordMonitor(recording);
    ASSERT_TRUE(recorder->started());
    test::waitWithEvents(300);

    AudioGraph graph(AudioGraph::Config{kRate, 512, StretcherEngine::shortWindow, true});
    auto source = std::make_shared<DecodeCache>(
        std::make_unique<AudioDecoder>(tone.toStdString(), kRate), graph.decodePool());
    PulseAudioOutput output(graph);
    graph.schedule(
        AudioGraph::VoiceId::single, source.get(), 1, 0, source->lengthFrames(), kRate / 10);
    graph.publish();
    ASSERT_TRUE(output.start()) << output.lastError();
    // The tone to its end, then what the server still holds, with room for a busy machine.
    for (int i = 0;
         i < 500 && graph.snapshot(AudioGraph::VoiceId::single).state != VoiceState::ended; ++i)
        test::waitWithEvents(10);
    // kTargetLatency is in seconds; its milliseconds plus one second let the queued tail reach the
    // monitor before the output stops.
    test::waitWithEvents(static_cast<int>(PulseAudioOutput::kTargetLatency * 1000) + 1000);
    output.stop();
    recorder->end(SIGINT);

    QFile file(recording);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const auto* samples = reinterpret_cast<const float*>(bytes.constData());
    // The recording is interleaved stereo float, eight bytes a frame: one second at 48000 Hz is
    // 384000 bytes. Only the left channel is examined.
    const auto frames = static_cast<int64_t>(bytes.size() / (2 * sizeof(float)));
    int64_t first = 0;
    // first and last are the outermost frames whose left sample reaches 1e-4, trimming the silence
    // recorded before and after the tone.
    while (first < frames && std::abs(samples[2 * first]) < 1e-4f)
        ++first;
    int64_t last = frames - 1;
    while (last > first && std::abs(samples[2 * last]) < 1e-4f)
        --last;
    // When nothing was heard, first equals frames and the trimming loop above never ran.
    ASSERT_LT(first, frames) << "nothing was heard";
    // The sine crosses zero every 54.5 frames: sound from the first to the last loud sample is
    // the whole second, and no run of silence lies inside it.
    EXPECT_NEAR(static_cast<double>(last - first) / kRate, 1.0, 0.01);
    int64_t quiet = 0, longestQuiet = 0;
    for (int64_t i = first; i <= last; ++i) {
        // quiet counts the current run of consecutive near-silent samples and resets on any louder
        // one, so longestQuiet is the longest gap inside the tone.
        quiet = std::abs(samples[2 * i]) < 1e-4f ? quiet + 1 : 0;
        longestQuiet = std::max(longestQuiet, quiet);
    }
    // Eight frames is about 0.17 ms, far shorter than one 512-frame render block that went missing
    // would leave.
    EXPECT_LT(longestQuiet, 8);
    // The output must not have counted a dropout either.
    EXPECT_EQ(output.dropouts(), 0);
}

} // namespace
