#include "platform/audio/AudioDecoder.h"

#include "support/AudioFixtures.h"

#include <QDataStream>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cmath>
#include <functional>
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

std::vector<float> decodeAll(const QString& path)
{
    AudioDecoder decoder(path.toStdString(), kEngineRate);
    return decodeAll(decoder);
}

// One second of a 1 kHz tone as MP3, without the header frame that carries the encoder delay, so
// that two of them joined byte-wise decode to exactly the frames of both.
QString toneMp3(const QTemporaryDir& dir, const QString& name, int rate, int channels)
{
    const QString path = dir.filePath(name);
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg",
        {"-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
            QStringLiteral("sine=frequency=1000:duration=1:sample_rate=%1").arg(rate), "-ac",
            QString::number(channels), "-c:a", "libmp3lame", "-write_xing", "0", "-id3v2_version",
            "0", path});
    EXPECT_TRUE(ffmpeg.waitForFinished(60000));
    EXPECT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
    return path;
}

QString joined(const QTemporaryDir& dir, const QString& first, const QString& second)
{
    const QString path = dir.filePath("joined.mp3");
    QFile out(path);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    for (const QString& part : {first, second}) {
        QFile in(part);
        EXPECT_TRUE(in.open(QIODevice::ReadOnly));
        out.write(in.readAll());
    }
    return path;
}

// The offset (within a few frames) at which `block` best matches `whole` near `at`, and how far
// it is off there at worst.
std::pair<int64_t, double> bestMatch(
    const std::vector<float>& block, const std::vector<float>& whole, int64_t at)
{
    std::pair<int64_t, double> best{0, 1e9};
    for (int64_t lag = -4; lag <= 4; ++lag) {
        double worst = 0.0;
        for (std::size_t i = 0; i < block.size(); ++i) {
            const auto j = static_cast<std::size_t>((at + lag) * 2) + i;
            worst = std::max(worst, std::abs(static_cast<double>(block[i]) - whole.at(j)));
        }
        if (worst < best.second)
            best = {lag, worst};
    }
    return best;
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
    // IMA ADPCM with 7 bits a sample: the container is fine, the decoder refuses the stream.
    const QString refused = dir.filePath("refused.wav");
    {
        QFile file(refused);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QDataStream out(&file);
        out.setByteOrder(QDataStream::LittleEndian);
        out.writeRawData("RIFF", 4);
        out << quint32(4 + 8 + 20 + 8 + 1024);
        out.writeRawData("WAVEfmt ", 8);
        out << quint32(20) << quint16(0x11) << quint16(1) << quint32(8000) << quint32(8000 * 256)
            << quint16(256) << quint16(7) << quint16(2) << quint16(505);
        out.writeRawData("data", 4);
        out << quint32(1024);
        out.writeRawData(QByteArray(1024, '\0').constData(), 1024);
    }
    const Case cases[] = {
        {dir.filePath("missing.M4P"),
            DecodeError::Kind::protectedContent}, // refused before opening
        {wavNamedM4p, DecodeError::Kind::protectedContent},
        {garbage, DecodeError::Kind::openFailed},
        {dir.filePath("missing.wav"), DecodeError::Kind::openFailed},
        {refused, DecodeError::Kind::openFailed}, // damaged is not protected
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

// However a file fails to open, the reason is the program's own German one; FFmpeg's or the
// system's words, where they are the cause, come only as the detail for the debug log.
TEST(AudioDecoderTest, EveryRefusalGivesItsReasonInGerman)
{
    QTemporaryDir dir;
    const auto write = [&dir](const char* name, const QByteArray& bytes) {
        const QString path = dir.filePath(QString::fromUtf8(name));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    };
    const QByteArray wav = test::pcmWavClaiming(44100, 2, 100);
    const QString unreadable = write("unreadable.wav", wav);
    QFile::setPermissions(unreadable, QFileDevice::WriteOwner);
    const QString image = dir.filePath("image.mp3");
    {
        QProcess ffmpeg;
        ffmpeg.start("ffmpeg",
            {"-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "color=c=red:s=8x8",
                "-frames:v", "1", "-c:v", "png", "-f", "image2", image});
        ASSERT_TRUE(ffmpeg.waitForFinished(60000));
        ASSERT_EQ(ffmpeg.exitCode(), 0);
    }
    struct Case {
        const char* name;
        QString path;
        const char* reason;
        bool detailed; // FFmpeg or the system said why
    };
    const Case cases[] = {
        {"empty", write("empty.mp3", {}), "leer", false},
        {"65,535 channels", write("channels.wav", test::pcmWavClaiming(44100, 65535, 10)),
            "Kanalzahl", false},
        {"header cut short", write("cut.wav", wav.left(30)), "Audioformat", true},
        {"text named as audio", write("text.flac", QByteArray(4096, 'x')), "Tonspur", true},
        {"noise named as audio", write("noise.mp3", QByteArray(4096, '\x5a')), "Audioformat", true},
        {"image named as audio", image, "Tonspur", true},
        {"missing", dir.filePath("missing.wav"), "nicht vorhanden", true},
        {"folder", dir.path(), "Ordner", false},
        {"unreadable", unreadable, "Berechtigung", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.path == unreadable && QFile(unreadable).open(QIODevice::ReadOnly))
            continue; // the permissions do not hold for this user
        try {
            AudioDecoder decoder(c.path.toStdString(), kEngineRate);
            ADD_FAILURE() << "opened";
        } catch (const DecodeError& error) {
            const std::string reason = error.what();
            EXPECT_EQ(error.kind(), DecodeError::Kind::openFailed);
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
            EXPECT_EQ(error.detail().empty(), !c.detailed) << error.detail();
            if (!error.detail().empty()) {
                const std::string words = error.detail().substr(error.detail().find(": ") + 2);
                EXPECT_EQ(reason.find(words), std::string::npos) << reason;
            }
            for (const char* english : {"Invalid", "invalid", "argument", "found", "No such",
                     "Permission", "error", "denied"})
                EXPECT_EQ(reason.find(english), std::string::npos) << reason;
        }
    }
}

struct JoinedStream {
    const char* name;
    int firstRate, firstChannels, secondRate, secondChannels;
};

class JoinedStreamTest : public testing::TestWithParam<JoinedStream> { };

// Files joined with `cat` change their layout or rate in the middle of the stream.
TEST_P(JoinedStreamTest, EveryPartPlaysWholeAtTheEngineRateAndSeeksLandInIt)
{
    const JoinedStream& c = GetParam();
    QTemporaryDir dir;
    const QString first = toneMp3(dir, "first.mp3", c.firstRate, c.firstChannels);
    const QString second = toneMp3(dir, "second.mp3", c.secondRate, c.secondChannels);
    const auto firstFrames = static_cast<int64_t>(decodeAll(first).size() / 2);
    const auto secondFrames = static_cast<int64_t>(decodeAll(second).size() / 2);
    const QString path = joined(dir, first, second);

    const std::vector<float> whole = decodeAll(path);
    const auto frames = static_cast<int64_t>(whole.size() / 2);
    EXPECT_NEAR(static_cast<double>(frames), static_cast<double>(firstFrames + secondFrames),
        0.002 * kEngineRate);
    // A part read at a rate that is not its own changes the tone's pitch.
    const std::vector<float> left = test::leftChannel(whole);
    const double firstSeconds = static_cast<double>(firstFrames) / kEngineRate;
    for (const double from : {0.2, firstSeconds + 0.2}) {
        SCOPED_TRACE(from);
        EXPECT_NEAR(test::peakFrequency(test::slice(left, from, 0.5, kEngineRate), kEngineRate),
            1000.0, 5.0);
    }

    // A seek lands on the stream's timeline. After a change the linear decode may sit up to a
    // frame beside it (the new converter starts on a whole frame), a fraction of a frame in phase.
    AudioDecoder seeking(path.toStdString(), kEngineRate);
    for (const int64_t target :
        {firstFrames + secondFrames / 2, firstFrames / 3, firstFrames + 1001, frames - 700}) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(seeking.seek(target));
        std::vector<float> block(400 * 2);
        ASSERT_EQ(seeking.read(block.data(), 400), 400);
        const bool afterChange = target >= firstFrames;
        const auto [offset, worst] = bestMatch(block, whole, target);
        EXPECT_LE(std::abs(offset), afterChange ? 1 : 0);
        EXPECT_LE(worst, afterChange ? 0.005 : 1e-4);
        EXPECT_EQ(seeking.position(), target + 400);
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, JoinedStreamTest,
    testing::Values(JoinedStream{"StereoThenMono", 44100, 2, 44100, 1},
        JoinedStream{"MonoThenStereo", 44100, 1, 44100, 2},
        JoinedStream{"RateHalves", 44100, 2, 22050, 2}),
    [](const testing::TestParamInfo<JoinedStream>& info) { return std::string(info.param.name); });

namespace {

// Encodes a three-second chirp (a different pitch at every instant, so that a seek landing off
// cannot match) with the given codec arguments.
QString encodedChirp(const QTemporaryDir& dir, const QString& name, const QStringList& codec)
{
    const QString path = dir.filePath(name);
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg",
        QStringList{"-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
            "aevalsrc=0.4*sin(2*PI*(200+300*t)*t)|0.4*sin(2*PI*(300+250*t)*t):s=44100:d=3"}
            + codec + QStringList{path});
    EXPECT_TRUE(ffmpeg.waitForFinished(60000));
    EXPECT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
    return path;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// An AAC file whose first packet yields no audio: its audio starts one frame after its first
// timestamp.
QString aacWithSilentFirstPacket(const QTemporaryDir& dir)
{
    const QString path
        = encodedChirp(dir, "first-packet.m4a", {"-c:a", "aac", "-use_editlist", "0"});
    QByteArray bytes = readAll(path);
    const qsizetype data = bytes.indexOf("mdat") + 4;
    EXPECT_GT(data, 4);
    bytes.replace(data, 8, QByteArray(8, '\xff'));
    writeAll(path, bytes);
    return path;
}

// An MP3 after two frames of junk: their headers pass, their contents decode to nothing.
QString mp3AfterJunk(const QTemporaryDir& dir)
{
    const QString path = encodedChirp(dir, "junk.mp3",
        {"-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0", "-id3v2_version", "0"});
    const QByteArray audio = readAll(path);
    // 128 kbit/s at 44.1 kHz: 417 bytes a frame without the padding byte.
    QByteArray junk = audio.left(4);
    junk[2] = static_cast<char>(junk[2] & ~0x02);
    junk += QByteArray(417 - 4, '\x55');
    writeAll(path, junk + junk + audio);
    return path;
}

struct TimelineCase {
    const char* name;
    std::function<QString(const QTemporaryDir&)> make;
};

void PrintTo(const TimelineCase& c, std::ostream* out)
{
    *out << c.name;
}

class DecoderTimelineTest : public testing::TestWithParam<TimelineCase> { };

// A seek gives what a decode from the start gives at that frame, to the last frame and no
// further, also after the decoder has read to the end.
TEST_P(DecoderTimelineTest, SeeksAndTheStraightDecodeShareOneTimeline)
{
    QTemporaryDir dir;
    const QString path = GetParam().make(dir);
    AudioDecoder linear(path.toStdString(), kEngineRate);
    const std::vector<float> whole = decodeAll(linear);
    const auto frames = static_cast<int64_t>(whole.size() / 2);
    ASSERT_GT(frames, 2 * kEngineRate);

    AudioDecoder seeking(path.toStdString(), kEngineRate);
    const auto landsOnTheStraightDecode = [&](int64_t target) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(seeking.seek(target));
        std::vector<float> block(400 * 2);
        ASSERT_EQ(seeking.read(block.data(), 400), 400);
        double worst = 0.0;
        for (std::size_t i = 0; i < block.size(); ++i)
            worst = std::max(worst,
                std::abs(static_cast<double>(block[i])
                    - whole[static_cast<std::size_t>(target * 2) + i]));
        // Lossy decoders differ a little after a seek; a frame off differs by the signal itself.
        EXPECT_LE(worst, 0.002);
    };
    for (const int64_t target : {int64_t{0}, int64_t{1}, int64_t{30001}, frames / 2, frames - 3000})
        landsOnTheStraightDecode(target);
    for (const auto& [target, expected] : {std::pair{frames - 1, int64_t{1}},
             std::pair{frames, int64_t{0}}, std::pair{frames + 1000, int64_t{0}}}) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(seeking.seek(target));
        std::vector<float> block(5000 * 2);
        EXPECT_EQ(seeking.read(block.data(), 5000), expected);
        EXPECT_EQ(seeking.decodedLengthFrames(), frames);
    }
    EXPECT_EQ(linear.decodedLengthFrames(), frames);

    (void)decodeAll(seeking);
    for (const int64_t target : {frames - 3000, int64_t{30001}, int64_t{0}})
        landsOnTheStraightDecode(target);
}

INSTANTIATE_TEST_SUITE_P(Files, DecoderTimelineTest,
    testing::Values(TimelineCase{"AacWithPrimingPacket",
                        [](const QTemporaryDir& dir) {
                            return encodedChirp(dir, "priming.m4a", {"-c:a", "aac"});
                        }},
        TimelineCase{"AacWithSilentFirstPacket", aacWithSilentFirstPacket},
        TimelineCase{"Mp3AfterJunk", mp3AfterJunk},
        TimelineCase{"OggVorbis",
            [](const QTemporaryDir& dir) {
                return encodedChirp(dir, "vorbis.ogg", {"-c:a", "libvorbis"});
            }}),
    [](const testing::TestParamInfo<TimelineCase>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// White noise (no seek a frame off can match it) encoded by the `ffmpeg` command, the header
// frame that MP3 carries included.
QString encodedNoise(const QTemporaryDir& dir, const QString& name, double seconds, int rate,
    int channels, const QStringList& codec = {})
{
    const QString path = dir.filePath(name);
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg",
        QStringList{"-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
            QStringLiteral("anoisesrc=color=white:amplitude=0.5:duration=%1:seed=%2:sample_rate=%2")
                .arg(seconds)
                .arg(rate),
            "-ac", QString::number(channels)}
            + codec + QStringList{path});
    EXPECT_TRUE(ffmpeg.waitForFinished(60000));
    EXPECT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
    return path;
}

struct ExactSeekCase {
    const char* name;
    // Writes the file and says at which engine frame its second part begins (0: it has one).
    std::function<QString(const QTemporaryDir&, int64_t& joint)> make;
};

void PrintTo(const ExactSeekCase& c, std::ostream* out)
{
    *out << c.name;
}

class ExactSeekTest : public testing::TestWithParam<ExactSeekCase> { };

// Whatever the file, a seek gives the very samples a decode from the start gives at that frame,
// in each part of a file whose format changes midway and across the change, and nothing past
// the end.
TEST_P(ExactSeekTest, SeeksGiveTheStraightDecodeSampleForSample)
{
    QTemporaryDir dir;
    int64_t joint = 0;
    const QString path = GetParam().make(dir, joint);
    const std::vector<float> whole = decodeAll(path);
    const auto frames = static_cast<int64_t>(whole.size() / 2);
    ASSERT_GT(frames, 3 * kEngineRate);
    if (joint == 0)
        joint = frames / 2;

    constexpr int64_t kBlock = 400;
    AudioDecoder seeking(path.toStdString(), kEngineRate);
    // The first seek of a fresh decoder goes into the second part, as a player resuming there
    // does.
    for (const int64_t target :
        {joint + 30001, int64_t{0}, int64_t{12345}, joint - kBlock / 2, joint, joint + 1,
            frames - kBlock, joint - 1, frames - 1, frames, frames + 99, joint + 30001}) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(seeking.seek(target));
        std::vector<float> block(kBlock * 2);
        const int64_t expected = std::clamp<int64_t>(frames - target, 0, kBlock);
        ASSERT_EQ(seeking.read(block.data(), kBlock), expected);
        for (int64_t i = 0; i < expected * 2; ++i)
            ASSERT_EQ(
                block[static_cast<std::size_t>(i)], whole[static_cast<std::size_t>(target * 2 + i)])
                << "frame " << target + i / 2;
    }
    EXPECT_EQ(seeking.decodedLengthFrames(), frames);
}

INSTANTIATE_TEST_SUITE_P(Files, ExactSeekTest,
    testing::Values(ExactSeekCase{"Mp3StereoThenMonoAtAnotherRate",
                        [](const QTemporaryDir& dir, int64_t& joint) {
                            const QString first = encodedNoise(dir, "first.mp3", 2, 44100, 2);
                            joint = static_cast<int64_t>(decodeAll(first).size() / 2);
                            return joined(dir, first,
                                encodedNoise(
                                    dir, "second.mp3", 2, 48000, 1, {"-id3v2_version", "0"}));
                        }},
        // The second part's tag makes a packet that decodes to nothing.
        ExactSeekCase{"Mp3PartsOfOneFormatWithATagBetween",
            [](const QTemporaryDir& dir, int64_t& joint) {
                const QString first = encodedNoise(dir, "first.mp3", 2, 44100, 2);
                joint = static_cast<int64_t>(decodeAll(first).size() / 2);
                return joined(
                    dir, first, encodedNoise(dir, "second.mp3", 2, 44100, 2, {"-write_xing", "0"}));
            }},
        ExactSeekCase{"Mp3",
            [](const QTemporaryDir& dir, int64_t&) {
                return encodedNoise(dir, "noise.mp3", 4, 44100, 2);
            }},
        ExactSeekCase{"Flac",
            [](const QTemporaryDir& dir, int64_t&) {
                return encodedNoise(dir, "noise.flac", 4, 44100, 2);
            }},
        ExactSeekCase{"Wav",
            [](const QTemporaryDir& dir, int64_t&) {
                return encodedNoise(dir, "noise.wav", 4, 44100, 2);
            }}),
    [](const testing::TestParamInfo<ExactSeekCase>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// A line of /proc/self/status in kB, or -1.
long statusKilobytes(const char* key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    const QByteArray prefix = QByteArray(key) + ':';
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine())
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').front().toLong();
    return -1;
}

// Sets the peak of the resident memory back to what is resident now; false where the kernel does
// not offer it.
bool resetPeakMemory()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1 && clear.flush();
}

} // namespace

// Tiny files whose headers claim what no audio has. Those that cannot be played are refused with
// a German reason before any converter or buffer is set up; none of them, refused or played,
// takes more than a little memory. The peak of the resident memory is what is measured, so the
// check holds under the sanitizers too.
TEST(AudioDecoderTest, ImpossibleHeadersAreRefusedWithoutTakingMemory)
{
    QTemporaryDir dir;
    struct Case {
        const char* name;
        QByteArray bytes;
        // nullptr for a file that plays, else part of the reason it is refused for ("" for any)
        const char* refusal;
    };
    const auto level = [](int) { return std::int16_t{8000}; };
    const Case cases[] = {
        {"half a gigahertz", test::pcmWavClaiming(536'915'012, 2, 25), "Abtastrate"},
        {"788 MHz", test::pcmWavClaiming(788'000'000, 2, 187), "Abtastrate"},
        {"768 kHz and one more", test::pcmWavClaiming(768'001, 2, 100), "Abtastrate"},
        {"below 1 kHz", test::pcmWavClaiming(999, 2, 100), "Abtastrate"},
        {"no channels", test::pcmWavClaiming(44100, 0, 0), ""},
        {"65 channels", test::pcmWavClaiming(44100, 65, 10), "Kanalzahl"},
        {"2^60 frames", test::rf64Claiming(std::uint64_t{1} << 60, kEngineRate, kEngineRate, level),
            nullptr},
        {"768 kHz", test::pcmWavClaiming(768'000, 2, 1000), nullptr},
        {"1 kHz", test::pcmWavClaiming(1000, 1, 1000), nullptr},
    };
    if (!resetPeakMemory())
        GTEST_SKIP() << "the kernel offers no way to reset the peak memory";
    constexpr long kLimitKilobytes = 100 * 1024;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LT(c.bytes.size(), 1 << 20);
        const QString path = dir.filePath("hostile.wav");
        {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(c.bytes);
        }
        ASSERT_TRUE(resetPeakMemory());
        const long before = statusKilobytes("VmRSS");
        std::string refused;
        try {
            AudioDecoder decoder(path.toStdString(), kEngineRate);
            std::vector<float> block(4096 * 2);
            int64_t frames = 0;
            while (const int64_t got = decoder.read(block.data(), 4096))
                frames += got;
            EXPECT_TRUE(decoder.seek(decoder.lengthFrames()));
            EXPECT_LE(decoder.lengthFrames(), AudioDecoder::maxClaimedFrames(kEngineRate));
        } catch (const DecodeError& error) {
            EXPECT_EQ(error.kind(), DecodeError::Kind::openFailed);
            refused = error.what();
        }
        EXPECT_LT(statusKilobytes("VmHWM") - before, kLimitKilobytes);
        if (c.refusal) {
            EXPECT_FALSE(refused.empty());
            EXPECT_NE(refused.find(c.refusal), std::string::npos) << refused;
        } else {
            EXPECT_EQ(refused, "");
        }
    }
}

namespace {

// A 1 kHz tone from sample 0 as our separation writes its stems: LAME at 320 kbit/s and its
// highest quality, 44.1 kHz stereo; bare frames without tag and Info header, or (`header`) as a
// tool writes them that keeps the header with LAME's delay in it.
QString separatedTone(const QTemporaryDir& dir, const QString& name, bool header)
{
    const QString path = dir.filePath(name);
    QStringList arguments{"-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
        "sine=frequency=1000:duration=1:sample_rate=44100", "-ac", "2", "-c:a", "libmp3lame",
        "-b:a", "320k", "-compression_level", "2"};
    if (!header)
        arguments << "-write_xing"
                  << "0"
                  << "-id3v2_version"
                  << "0";
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", arguments << path);
    EXPECT_TRUE(ffmpeg.waitForFinished(60000));
    EXPECT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
    return path;
}

} // namespace

// A stem begins where its song begins: the encoder's delay that a bare stem cannot tell FFmpeg is
// left out, exactly as FFmpeg leaves it out of a file whose header tells it; a stem with the header
// is not trimmed twice, and a user's file decodes as FFmpeg decodes it, leading silence and all.
TEST(AudioDecoderTest, AStemWithoutItsEncoderDelayBeginsWithItsSound)
{
    QTemporaryDir dir;
    const QString bare = separatedTone(dir, "bare.mp3", false);
    const QString headed = separatedTone(dir, "headed.mp3", true);
    // What FFmpeg makes of the file that tells the delay: the tone from frame 0.
    const std::vector<float> reference = test::leftChannel(decodeAll(headed));
    const std::size_t onset = test::firstAbove(reference, 0.05f);
    ASSERT_LT(onset, 8u);

    struct Case {
        const char* name;
        QString path;
        AudioDecoder::Content content;
        int64_t delay; // engine frames of leading silence before the tone
    };
    const int64_t lameDelay = std::llround(1105.0 * kEngineRate / 44100);
    const Case cases[] = {
        {"bare stem", bare, AudioDecoder::Content::stem, 0},
        {"stem with its header", headed, AudioDecoder::Content::stem, 0},
        {"bare user file", bare, AudioDecoder::Content::anyFile, lameDelay},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AudioDecoder decoder(c.path.toStdString(), kEngineRate, c.content);
        const std::vector<float> whole = decodeAll(decoder);
        const std::vector<float> left = test::leftChannel(whole);
        const auto first = static_cast<int64_t>(test::firstAbove(left, 0.05f));
        EXPECT_NEAR(first, static_cast<int64_t>(onset) + c.delay, 2);
        // Sample for sample what the header's file gives, but for its last frames, where the
        // header's file ends and the converter's filter reaches into the bare file's padding.
        // (LAME's delay is no whole number of frames at the engine's rate: a user's file cannot
        // match.)
        if (c.delay == 0) {
            ASSERT_GE(left.size(), reference.size());
            double worst = 0.0;
            for (std::size_t i = 0; i + 64 < reference.size(); ++i)
                worst = std::max(worst, std::abs(static_cast<double>(left[i]) - reference[i]));
            EXPECT_LT(worst, 1e-4);
        }
        // Seeks, near the start (decoded from the start again) and further on (from a seek
        // point), land on the straight decode's samples.
        for (const int64_t at : {int64_t{4}, int64_t{300}, int64_t{30000}}) {
            SCOPED_TRACE(at);
            ASSERT_TRUE(decoder.seek(at));
            std::vector<float> block(2048 * 2);
            ASSERT_EQ(decoder.read(block.data(), 2048), 2048);
            const auto [lag, error] = bestMatch(block, whole, at);
            EXPECT_EQ(lag, 0);
            EXPECT_LT(error, 1e-4);
        }
    }
}
