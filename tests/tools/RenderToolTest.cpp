#include "support/AudioFixtures.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>
#include <vector>

using namespace velvora::test;

namespace {

constexpr int kRate = 48000;
constexpr double kSeconds = 2.0;

struct Wav {
    std::vector<float> samples; // interleaved stereo
    [[nodiscard]] double seconds() const { return static_cast<double>(samples.size() / 2) / kRate; }
    [[nodiscard]] float peak() const
    {
        float peak = 0;
        for (const float sample : samples)
            peak = std::max(peak, std::abs(sample));
        return peak;
    }
};

// The tool's output as a player would read it: 16-bit stereo PCM at 48 kHz, with both sizes in
// the header matching the file, or nothing.
std::optional<Wav> readWav(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (bytes.size() < 44)
        return std::nullopt;
    const auto* raw = reinterpret_cast<const uchar*>(bytes.constData());
    const auto u16 = [&](int at) { return qFromLittleEndian<quint16>(raw + at); };
    const auto u32 = [&](int at) { return qFromLittleEndian<quint32>(raw + at); };
    const auto dataBytes = static_cast<qsizetype>(u32(40));
    if (bytes.mid(0, 4) != "RIFF" || u32(4) != bytes.size() - 8 || bytes.mid(8, 8) != "WAVEfmt "
        || u32(16) != 16 || u16(20) != 1 || u16(22) != 2 || u32(24) != kRate || u32(28) != kRate * 4
        || u16(32) != 4 || u16(34) != 16 || bytes.mid(36, 4) != "data"
        || dataBytes != bytes.size() - 44)
        return std::nullopt;
    Wav wav;
    wav.samples.resize(static_cast<std::size_t>(dataBytes / 2));
    for (std::size_t i = 0; i < wav.samples.size(); ++i)
        wav.samples[i] = qFromLittleEndian<qint16>(raw + 44 + 2 * i) / 32768.0f;
    return wav;
}

class RenderToolTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir_.filePath(name); }

    // A stem set of distinct tones; "other" stays below the ambient mix's low-pass so that the
    // ambient bed is audible.
    QString writeStems(const QString& name)
    {
        const QString folder = path(name);
        QDir().mkpath(folder);
        const std::pair<const char*, double> stems[]
            = {{"drums", 110.0}, {"bass", 55.0}, {"vocals", 660.0}, {"other", 330.0}};
        for (const auto& [stem, hertz] : stems) {
            EXPECT_TRUE(writeWav(QDir(folder).filePath(QString::fromLatin1(stem) + ".wav"),
                sineStereo(hertz, kSeconds, kRate, 0.25f), kRate));
        }
        return folder;
    }

    QString writeSong()
    {
        const QString song = path(QStringLiteral("song.wav"));
        EXPECT_TRUE(writeWav(song, sineStereo(440.0, kSeconds, kRate), kRate));
        return song;
    }

    struct Ran {
        int code = 0; // -1 for a crash
        QByteArray errors;
    };

    Ran runTool(const QStringList& arguments)
    {
        QProcess tool;
        tool.start(QStringLiteral(VELVORA_RENDER_TOOL), arguments);
        EXPECT_TRUE(tool.waitForFinished(60'000));
        return {tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1,
            tool.readAllStandardError()};
    }

    // Exit code of the tool, which is to succeed; its error output goes into the failure message.
    int run(const QStringList& arguments)
    {
        const Ran ran = runTool(arguments);
        if (ran.code != 0)
            ADD_FAILURE() << "velvora-render " << arguments.join(' ').toStdString() << ": "
                          << ran.errors.toStdString();
        return ran.code;
    }

    QTemporaryDir dir_;
};

struct Case {
    const char* name;
    bool stems;
    bool ambient;
    double rate;
};

void PrintTo(const Case& mode, std::ostream* out)
{
    *out << mode.name;
}

class RenderToolModes : public RenderToolTest, public ::testing::WithParamInterface<Case> { };

TEST_P(RenderToolModes, WritesTheWholeInputAtTheRate)
{
    const Case& mode = GetParam();
    const QString out = path(QStringLiteral("out.wav"));
    QStringList arguments;
    if (mode.stems)
        arguments << QStringLiteral("--stems") << writeStems(QStringLiteral("stems"));
    else
        arguments << writeSong();
    arguments << out << QStringLiteral("--rate") << QString::number(mode.rate);
    if (mode.ambient)
        arguments << QStringLiteral("--ambient");

    EXPECT_EQ(run(arguments), 0);
    const std::optional<Wav> wav = readWav(out);
    ASSERT_TRUE(wav) << "no valid WAV at " << out.toStdString();
    EXPECT_NEAR(wav->seconds(), kSeconds / mode.rate, 0.02);
    EXPECT_GT(wav->peak(), 0.05f);
}

INSTANTIATE_TEST_SUITE_P(Modes, RenderToolModes,
    ::testing::Values(Case{"file_at_1_0", false, false, 1.0},
        Case{"file_at_1_1", false, false, 1.1}, Case{"stems", true, false, 1.1},
        Case{"stems_ambient", true, true, 1.1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RenderToolTest, WritesTheAmbientBridge)
{
    const QString out = path(QStringLiteral("bridge.wav"));
    EXPECT_EQ(
        run({QStringLiteral("--bridge"), writeStems(QStringLiteral("a")),
            writeStems(QStringLiteral("b")), out, QStringLiteral("--rate"), QStringLiteral("1.1")}),
        0);
    const std::optional<Wav> wav = readWav(out);
    ASSERT_TRUE(wav) << "no valid WAV at " << out.toStdString();
    // A plays out, then B at least for the ten seconds after it has taken over.
    EXPECT_GT(wav->seconds(), kSeconds / 1.1 + 10.0);
    EXPECT_GT(wav->peak(), 0.05f);
}

// An output that is an input, by its path or through a link, is refused before anything is
// written, and the input stays as it was; the same for a stem of a set and of the bridge.
TEST_F(RenderToolTest, NeverWritesOntoItsInput)
{
    const QString song = writeSong();
    const QString stems = writeStems(QStringLiteral("stems"));
    const QString stem = QDir(stems).filePath(QStringLiteral("vocals.wav"));
    const QString symbolic = path(QStringLiteral("symbolic.wav"));
    const QString hard = path(QStringLiteral("hard.wav"));
    ASSERT_TRUE(QFile::link(song, symbolic));
    ASSERT_EQ(::link(QFile::encodeName(song).constData(), QFile::encodeName(hard).constData()), 0);
    const struct {
        const char* what;
        QStringList input;
        QString out;
        QString read;
    } cases[] = {
        {"the same path", {song}, song, song},
        {"the same file under another path", {song}, path(QStringLiteral("./song.wav")), song},
        {"a symbolic link to it", {song}, symbolic, song},
        {"a hard link to it", {song}, hard, song},
        {"a link given as the input", {symbolic}, song, song},
        {"a stem", {QStringLiteral("--stems"), stems}, stem, stem},
        {"a stem of the bridge",
            {QStringLiteral("--bridge"), writeStems(QStringLiteral("b")), stems}, stem, stem},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QFile read(c.read);
        ASSERT_TRUE(read.open(QIODevice::ReadOnly));
        const QByteArray before = read.readAll();
        read.close();
        const Ran ran = runTool(c.input + QStringList{c.out, "--rate", "1.0"});
        EXPECT_NE(ran.code, 0);
        EXPECT_TRUE(ran.errors.contains("ist dieselbe Datei wie die Eingabe"))
            << ran.errors.toStdString();
        ASSERT_TRUE(read.open(QIODevice::ReadOnly));
        EXPECT_EQ(read.readAll(), before);
        read.close();
    }
    // Nothing of the refused runs is left beside them.
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files).size(), 3);
}

// An output that is there already is replaced whole, by a file of its own that takes its place.
TEST_F(RenderToolTest, ReplacesAnOutputThatIsThere)
{
    const QString out = path(QStringLiteral("out.wav"));
    ASSERT_TRUE(writeWav(out, sineStereo(220.0, 6.0, kRate), kRate));
    EXPECT_EQ(run({writeSong(), out, QStringLiteral("--rate"), QStringLiteral("1.0")}), 0);
    const std::optional<Wav> wav = readWav(out);
    ASSERT_TRUE(wav);
    EXPECT_NEAR(wav->seconds(), kSeconds, 0.02);
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files).size(), 2);
}

} // namespace

// A file joined from two MP3s, whose header tells only the first part's length, is rendered to
// its decoded end.
TEST_F(RenderToolTest, WritesAJoinedFileToItsDecodedEnd)
{
    const QString joined = path(QStringLiteral("joined.mp3"));
    ASSERT_TRUE(writeJoinedMp3(joined, {{440.0, 1.0, 44100, 2, 320}, {660.0, 3.0, 44100, 2, 32}}));
    const QString out = path(QStringLiteral("out.wav"));
    EXPECT_EQ(run({joined, out, QStringLiteral("--rate"), QStringLiteral("1.0")}), 0);
    const std::optional<Wav> wav = readWav(out);
    ASSERT_TRUE(wav);
    // 4.05 s decode (the encoder's padding included); the header claims 1.7 s.
    EXPECT_NEAR(wav->seconds(), 4.05, 0.03);
    const std::vector<float> left = leftChannel(wav->samples);
    EXPECT_NEAR(peakFrequency(slice(left, wav->seconds() - 0.5, 0.4, kRate), kRate), 660.0, 5.0);
}

// A file that opens but decodes to nothing (here a WAV whose data chunk is empty) fails, naming
// the file, and leaves no WAV that would look like its rendering: alone and as a stem of a set,
// also one of the ambient bridge.
TEST_F(RenderToolTest, RefusesAnInputThatDecodesToNothing)
{
    const QString empty = path(QStringLiteral("empty.wav"));
    ASSERT_TRUE(writeWav(empty, {}, kRate));
    const QString stems = writeStems(QStringLiteral("stems"));
    const QString emptyStem = QDir(stems).filePath(QStringLiteral("other.wav"));
    ASSERT_TRUE(writeWav(emptyStem, {}, kRate));
    const struct {
        const char* what;
        QStringList input;
        QString named;
    } cases[] = {
        {"a file", {empty}, empty},
        {"a stem", {QStringLiteral("--stems"), stems}, emptyStem},
        {"a stem of the bridge",
            {QStringLiteral("--bridge"), stems, writeStems(QStringLiteral("b"))}, emptyStem},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString out = path(QString::fromLatin1(c.what) + QStringLiteral(".wav"));
        const Ran ran = runTool(c.input + QStringList{out, "--rate", "1.0"});
        EXPECT_EQ(ran.code, 1);
        EXPECT_TRUE(ran.errors.contains("Datei kann nicht gelesen werden: " + c.named.toUtf8()))
            << ran.errors.toStdString();
        EXPECT_FALSE(QFile::exists(out));
    }
}
