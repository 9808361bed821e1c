#include "playback/WaveformLoader.h"

#include "support/AudioFixtures.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace velvora;

namespace {

constexpr int kRate = 44100;

class WaveformLoaderTest : public testing::Test {
protected:
    QString write(const char* name, const std::vector<float>& audio)
    {
        const QString path = dir_.filePath(name);
        EXPECT_TRUE(test::writeWav(path, audio, kRate));
        return path;
    }

    QTemporaryDir dir_;
};

} // namespace

TEST_F(WaveformLoaderTest, PeaksFollowTheLoudnessAndTheLoudestIsOne)
{
    // Four quarters at 0.1, 0.2, 0.4 and 0.8 of full scale; the right channel carries the peak.
    std::vector<float> audio;
    for (const float level : {0.1f, 0.2f, 0.4f, 0.8f}) {
        const auto quarter = test::sineStereo(441, 0.25, kRate, level);
        for (std::size_t i = 0; i < quarter.size(); i += 2) {
            audio.push_back(quarter[i] * 0.5f);
            audio.push_back(quarter[i + 1]);
        }
    }
    const std::vector<float> peaks = loadSamples(write("steps.wav", audio), 4);
    ASSERT_EQ(peaks.size(), 4u);
    const float expected[] = {0.125f, 0.25f, 0.5f, 1.0f};
    for (std::size_t i = 0; i < peaks.size(); ++i)
        EXPECT_NEAR(peaks[i], expected[i], 0.01f) << i;
}

TEST_F(WaveformLoaderTest, ARemainderAddsOneBucket)
{
    // 1000 frames in 220 buckets: 4 frames each, so 250 values.
    std::vector<float> audio(2000, 0.25f);
    const std::vector<float> peaks = loadSamples(write("short.wav", audio), 220);
    EXPECT_EQ(peaks.size(), 250u);
    EXPECT_FLOAT_EQ(peaks.front(), 1.0f);
}

TEST_F(WaveformLoaderTest, UnreadableOrEmptyFilesGiveNothingAndSilenceStaysZero)
{
    const QString garbage = dir_.filePath("garbage.mp3");
    {
        QFile file(garbage);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(512, '\x11'));
    }
    EXPECT_TRUE(loadSamples(dir_.filePath("missing.wav"), 220).empty());
    EXPECT_TRUE(loadSamples(garbage, 220).empty());
    EXPECT_TRUE(loadSamples(write("empty.wav", {}), 220).empty());

    const std::vector<float> silent
        = loadSamples(write("silent.wav", std::vector<float>(1760)), 10);
    EXPECT_EQ(silent, std::vector<float>(10, 0.0f));
}
