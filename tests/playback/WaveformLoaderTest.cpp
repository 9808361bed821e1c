#include "playback/WaveformLoader.h"

#include "support/AudioFixtures.h"
#include "support/NamedPipe.h"

#include <QDataStream>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdint>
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

TEST_F(WaveformLoaderTest, ExactlyOneValuePerBucketAndALoudRemainderIsNeverRead)
{
    // Quiet whole buckets followed by a loud remainder that fills no bucket of its own: it is
    // neither counted nor allowed to become the 1.0 that scales the rest.
    const struct {
        int frames;
        int buckets;
        std::size_t values;
    } cases[] = {
        {1000, 220, 220u}, // 4 frames a bucket, 120 left over
        {1'000'000, 220, 220u}, // 4545 frames a bucket, 100 left over
        {100, 220, 100u}, // fewer frames than buckets: one frame each
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        const int remainder = c.frames % c.buckets;
        std::vector<float> mono(static_cast<std::size_t>(c.frames), 0.25f);
        for (int i = c.frames - remainder; i < c.frames; ++i)
            mono[static_cast<std::size_t>(i)] = 0.9f;
        const QString path = dir_.filePath(QStringLiteral("remainder%1.wav").arg(c.frames));
        ASSERT_TRUE(test::writeWav(path, mono, kRate, 1));
        const std::vector<float> peaks = loadSamples(path, c.buckets);
        ASSERT_EQ(peaks.size(), c.values);
        EXPECT_EQ(*std::max_element(peaks.begin(), peaks.end()), 1.0f);
        EXPECT_EQ(*std::min_element(peaks.begin(), peaks.end()), 1.0f);
    }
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

// A header may claim far more than the file holds (a truncated download, a broken writer): the
// buckets divide what decodes, and memory does not follow the claim.
TEST_F(WaveformLoaderTest, BucketsDivideWhatDecodesNotWhatTheHeaderClaims)
{
    const QString path = dir_.filePath("claims.wav");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // A quarter-level first half and a full-level second half, as constant values.
        file.write(test::rf64Claiming(std::uint64_t{1} << 60, 4800, kRate,
            [](int i) { return static_cast<std::int16_t>(i < 2400 ? 2000 : 8000); }));
    }
    std::vector<float> peaks;
    EXPECT_NO_THROW(peaks = loadSamples(path, 220));
    // 21 frames a bucket: buckets 0 … 113 lie in the first half, 114 … 219 reach into the second.
    ASSERT_EQ(peaks.size(), 220u);
    EXPECT_EQ(std::count(peaks.begin(), peaks.end(), 0.25f), 114);
    EXPECT_EQ(std::count(peaks.begin(), peaks.end(), 1.0f), 106);
}

// A stream that changes its format midway decodes longer than its header estimates: the scan
// tells how long it really is. A rate that no audio has is not scanned at all, and has no length.
TEST_F(WaveformLoaderTest, TellsTheDecodedLengthAndLeavesImpossibleRatesAlone)
{
    const QString changing = dir_.filePath("changing.mp3");
    ASSERT_TRUE(test::writeJoinedMp3(
        changing, {{440.0, 3.0, 44100, 2, 128}, {660.0, 3.0, 48000, 1, 64}}, false));
    double seconds = 0;
    EXPECT_EQ(loadSamples(changing, 220, nullptr, &seconds).size(), 220u);
    EXPECT_NEAR(seconds, 6.03, 0.05);

    const QString hostile = dir_.filePath("hostile.wav");
    {
        QFile file(hostile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(test::pcmWavClaiming(536'915'012, 2, 25));
    }
    seconds = -1;
    EXPECT_TRUE(loadSamples(hostile, 220, nullptr, &seconds).empty());
    EXPECT_EQ(seconds, 0);
}

// Headers that claim hours over no audio, and files that cannot be decoded at all: what decodes
// is nothing, so the length told is 0. Where the scan learns nothing about the audio (no file, a
// protected one) it tells nothing.
TEST_F(WaveformLoaderTest, AFileThatDecodesToNothingOrIsRefusedHasNoLength)
{
    const auto save = [this](const char* name, const QByteArray& bytes) {
        const QString path = dir_.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    };
    const struct {
        const char* name;
        QString path;
        double told; // -1: nothing told
    } cases[] = {
        {"RF64 claiming 2^60 frames, no data",
            save("claims.wav", test::rf64Claiming(std::uint64_t{1} << 60, 0, kRate, {})), 0},
        {"FLAC whose STREAMINFO claims 65,536 s, no frames",
            save("claims.flac", test::flacClaiming(std::uint64_t{65536} * kRate, kRate)), 0},
        {"garbage with an audio book's extension", save("kaputt.m4b", QByteArray(4096, '\x11')), 0},
        {"a real file", save("real.wav", test::pcmWavClaiming(kRate, 2, 4410)), 0.1},
        {"no such file", dir_.filePath("missing.wav"), -1},
        {"protected", save("gekauft.m4p", QByteArray(4096, '\x11')), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        double seconds = -1;
        (void)loadSamples(c.path, 220, nullptr, &seconds);
        EXPECT_NEAR(seconds, c.told, 1e-9);
    }
}

TEST_F(WaveformLoaderTest, OnlyRegularFilesAreOpened)
{
    const QString wav = write("real.wav", std::vector<float>(2000, 0.25f));
    const QString link = dir_.filePath("link.wav");
    ASSERT_TRUE(QFile::link(wav, link));
    test::NamedPipe pipe(dir_.filePath("pipe.wav"));
    const struct {
        const char* name;
        QString path;
        bool scanned;
    } cases[] = {
        {"named pipe", pipe.path(), false},
        {"folder", dir_.path(), false},
        {"device", QStringLiteral("/dev/null"), false},
        {"link to a file", link, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(loadSamples(c.path, 10).empty(), !c.scanned);
    }
    EXPECT_FALSE(pipe.releasedAWaitingReader());
}
