#include "library/LibraryManager.h"
#include "platform/audio/AudioDecoder.h"
#include "platform/audio/ContainerMetadata.h"
#include "support/AllocationCounter.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <functional>
#include <gtest/gtest.h>

using namespace velvora;
using namespace velvora::test;

namespace {

// A WAV of 378 bytes, found by fuzzing: its LIST chunk claims 1.2 GB and an INFO entry in it
// more than the file holds. It has no data chunk.
const QString hostile = QStringLiteral(VELVORA_TEST_DATA "/hostile-list-info.wav");
constexpr std::size_t kBound = 50 * 1024 * 1024;

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The hostile file with one second of silence (8 kHz, stereo, 16 bit) before its LIST chunk: a
// file that plays, whose tags before the oversized entry are worth keeping.
QByteArray withAudioFirst(const QByteArray& hostileWav)
{
    constexpr int kFmtEnd = 36;
    constexpr quint32 kSecondOfAudio = 32000;
    QByteArray data("data", 4);
    data.append(4, '\0');
    qToLittleEndian(kSecondOfAudio, data.data() + 4);
    data.append(kSecondOfAudio, '\0');
    QByteArray wav = hostileWav.left(kFmtEnd) + data + hostileWav.mid(kFmtEnd);
    qToLittleEndian(static_cast<quint32>(wav.size() - 8), wav.data() + 4);
    return wav;
}

double decodedSeconds(const QString& path)
{
    constexpr int kRate = 48000;
    try {
        const AudioDecoder decoder(QFile::encodeName(path).toStdString(), kRate);
        return static_cast<double>(decoder.lengthFrames()) / kRate;
    } catch (const DecodeError&) {
        return 0;
    }
}

std::vector<std::string> artists(const QString& path)
{
    return ContainerMetadata::read(QFile::encodeName(path).toStdString()).artists;
}

// Every reader of an added file, on a header that claims far more than the file holds, asks for
// a bounded amount of memory, and either refuses the file or gives what it really holds.
TEST(HostileAudioFileAllocation, AnOversizedInfoChunkCostsLittleAndKeepsWhatTheFileHolds)
{
    if (!allocationCountingAvailable())
        GTEST_SKIP() << "the sanitizer owns malloc";
    const QByteArray hostileWav = contents(hostile);
    ASSERT_EQ(hostileWav.size(), 378);
    QTemporaryDir dir;
    const QString playable = dir.filePath(QStringLiteral("playable.wav"));
    {
        QFile file(playable);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(withAudioFirst(hostileWav)), hostileWav.size() + 32008);
    }

    const struct {
        const char* name;
        QString path;
        double seconds;
        std::vector<std::string> artists;
    } cases[] = {
        {"without audio", hostile, 0, {}},
        {"audio first", playable, 1.0, {"Orquesta"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        double duration = -1;
        double decoded = -1;
        std::vector<std::string> read;
        const std::pair<const char*, std::function<void()>> readers[] = {
            {"audioDuration", [&] { duration = LibraryManager::audioDuration(c.path); }},
            {"AudioDecoder", [&] { decoded = decodedSeconds(c.path); }},
            {"ContainerMetadata", [&] { read = artists(c.path); }},
        };
        for (const auto& [reader, run] : readers) {
            startCountingAllocations();
            run();
            (void)stopCountingAllocations();
            EXPECT_LT(countedAllocationBytes(), kBound) << reader;
        }
        EXPECT_DOUBLE_EQ(duration, c.seconds);
        EXPECT_DOUBLE_EQ(decoded, c.seconds);
        EXPECT_EQ(read, c.artists);
    }
}

} // namespace
