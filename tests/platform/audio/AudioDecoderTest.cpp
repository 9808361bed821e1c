#include "platform/audio/AudioDecoder.h"

#include "support/AudioFixtures.h"

#include <QFile>
#include <QTemporaryDir>
#include <cmath>
#include <gtest/gtest.h>
#include <random>

using namespace velvora;

namespace {

constexpr int kEngineRate = 48000;

// Noise, so that a seek landing one frame off cannot go unnoticed.
std::vector<float> noiseStereo(double seconds, int rate)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    std::vector<float> out(static_cast<std::size_t>(seconds * rate) * 2);
    for (auto& sample : out)
        sample = value(random);
    return out;
}

std::vector<float> decodeAll(AudioDecoder& decoder)
{
    std::vector<float> out;
    std::vector<float> block(4096 * 2);
    while (const int64_t got = decoder.read(block.data(), 4096))
        out.insert(out.end(), block.begin(), block.begin() + got * 2);
    return out;
}

} // namespace

class DecoderSeekTest : public testing::TestWithParam<int> { };

TEST_P(DecoderSeekTest, SeekLandsOnTheSameSampleAsDecodingFromTheStart)
{
    const int fileRate = GetParam();
    QTemporaryDir dir;
    const QString path = dir.filePath("noise.wav");
    ASSERT_TRUE(test::writeWav(path, noiseStereo(3.0, fileRate), fileRate));

    AudioDecoder linear(path.toStdString(), kEngineRate);
    const std::vector<float> whole = decodeAll(linear);
    const auto expectedFrames = static_cast<int64_t>(3.0 * kEngineRate);
    EXPECT_NEAR(
        static_cast<double>(linear.lengthFrames()), static_cast<double>(expectedFrames), 1.0);
    EXPECT_NEAR(static_cast<double>(whole.size() / 2), static_cast<double>(expectedFrames), 64.0);

    // Exact at the engine rate; the converter makes tiny rounding differences otherwise.
    const double tolerance = fileRate == kEngineRate ? 0.0 : 1e-4;
    AudioDecoder seeking(path.toStdString(), kEngineRate);
    for (const int64_t target : {int64_t{100000}, int64_t{0}, int64_t{1}, int64_t{8191},
             int64_t{24593}, int64_t{70001}, expectedFrames - 500}) {
        ASSERT_TRUE(seeking.seek(target)) << target;
        std::vector<float> block(400 * 2);
        const int64_t got = seeking.read(block.data(), 400);
        ASSERT_GT(got, 0) << target;
        double worst = 0.0;
        for (int64_t i = 0; i < got * 2; ++i)
            worst
                = std::max(worst, std::abs(static_cast<double>(block[i]) - whole[target * 2 + i]));
        EXPECT_LE(worst, tolerance) << "seek to " << target;
        EXPECT_EQ(seeking.position(), target + got);
    }
}

INSTANTIATE_TEST_SUITE_P(FileRates, DecoderSeekTest, testing::Values(48000, 44100));

TEST(AudioDecoderTest, MonoPlaysAtFullLevelOnBothChannels)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("mono.wav");
    std::vector<float> mono(4800, 0.5f);
    ASSERT_TRUE(test::writeWav(path, mono, kEngineRate, 1));
    AudioDecoder decoder(path.toStdString(), kEngineRate);
    std::vector<float> block(100 * 2);
    ASSERT_EQ(decoder.read(block.data(), 100), 100);
    EXPECT_FLOAT_EQ(block[120], 0.5f);
    EXPECT_FLOAT_EQ(block[121], 0.5f);
}

TEST(AudioDecoderTest, RefusesProtectedAndUnreadableFiles)
{
    QTemporaryDir dir;
    const QString wavNamedM4p = dir.filePath("song.m4p");
    ASSERT_TRUE(test::writeWav(wavNamedM4p, test::sineStereo(440, 0.1, kEngineRate), kEngineRate));
    const QString garbage = dir.filePath("garbage.mp3");
    {
        QFile file(garbage);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, '\x5a'));
    }
    struct Case {
        QString path;
        DecodeError::Kind kind;
    };
    const Case cases[] = {
        {dir.filePath("missing.M4P"),
            DecodeError::Kind::protectedContent}, // refused before opening
        {wavNamedM4p, DecodeError::Kind::protectedContent},
        {garbage, DecodeError::Kind::openFailed},
        {dir.filePath("missing.wav"), DecodeError::Kind::openFailed},
    };
    for (const auto& c : cases) {
        try {
            AudioDecoder decoder(c.path.toStdString(), kEngineRate);
            ADD_FAILURE() << "opened " << c.path.toStdString();
        } catch (const DecodeError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.path.toStdString();
        }
    }
}
