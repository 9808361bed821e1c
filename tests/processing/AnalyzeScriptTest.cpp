// The shipped analysis script, run by Debian's Python with NumPy, SciPy and soundfile (the tempo
// fallback path: beat_this is not installed there) on audio that the test makes.
#include "processing/AudioAnalyzer.h"
#include "processing/ProcessRunner.h"
#include "support/FakeTools.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>
#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <signal.h>
#include <vector>

using namespace velvora;
using velvora::test::awaitFuture;

namespace {

// Written into the WAV header and used to place every sample.
constexpr int sampleRate = 22050;

QString scriptPath()
{
    // Run straight from the source tree.
    return QDir(QStringLiteral(VELVORA_SOURCE_DIR))
        .filePath(QStringLiteral("resources/analyze.py"));
}

// Writes 16-bit mono PCM WAV by hand with a 44-byte header, so these tests need no audio library.
void writeWav(const QString& path, const std::vector<double>& samples)
{
    QByteArray data;
    data.reserve(static_cast<qsizetype>(samples.size() * 2));
    for (double sample : samples) {
        // Clamped to [−1, 1], then scaled and rounded: 0.5 becomes lround(16383.5) = 16384.
        // Out-of-range samples saturate instead of wrapping.
        const auto value
            = static_cast<qint16>(std::lround(std::clamp(sample, -1.0, 1.0) * 32767.0));
        // Little-endian byte order, low byte first.
        data.append(static_cast<char>(value & 0xff));
        data.append(static_cast<char>((value >> 8) & 0xff));
    }
    auto u32 = [](quint32 v) {
        QByteArray bytes(4, '\0');
        qToLittleEndian(v, bytes.data());
        return bytes;
    };
    auto u16 = [](quint16 v) {
        QByteArray bytes(2, '\0');
        qToLittleEndian(v, bytes.data());
        return bytes;
    };
    // The RIFF size is the 36 header bytes after the size field plus the data. The fmt chunk has
    // 16 bytes: format 1 (PCM), one channel, byte rate of rate·2 and block align 2 for one 16-bit
    // channel.
    QByteArray file = "RIFF" + u32(36 + static_cast<quint32>(data.size())) + "WAVEfmt " + u32(16)
        + u16(1) + u16(1) + u32(sampleRate) + u32(sampleRate * 2) + u16(2) + u16(16) + "data"
        + u32(static_cast<quint32>(data.size())) + data;
    QFile out(path);
    // A failing ASSERT returns from this helper only; the caller still returns the path.
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    // The file is closed when out leaves scope.
    out.write(file);
}

std::vector<double> clickTrack(double bpm, double seconds)
{
    // Clicks start at 0.25 s, one per beat. Each is 200 samples (about 9 ms) of a 1500 Hz sine
    // with a decay constant of 40 samples, and the last 50 ms stay click-free.
    std::vector<double> samples(static_cast<size_t>(seconds * sampleRate), 0.0);
    for (double t = 0.25; t < seconds - 0.05; t += 60.0 / bpm) {
        const auto start = static_cast<size_t>(t * sampleRate);
        for (size_t i = 0; i < 200 && start + i < samples.size(); ++i)
            samples[start + i] += 0.8 * std::sin(2 * std::numbers::pi * 1500.0 * i / sampleRate)
                * std::exp(-double(i) / 40.0);
    }
    return samples;
}

// Kick on beats 1 and 3, snare on 2 and 4, hi-hats on every eighth note: an even grid that backs
// a period of one and a half beats as well as the beat.
std::vector<double> groove(double bpm, double seconds)
{
    std::vector<double> samples(static_cast<size_t>(seconds * sampleRate), 0.0);
    // One generator is shared by snares and hats, so every hit draws different noise while each
    // run draws the same sequence.
    quint32 noise = 1;
    auto white = [&noise] {
        noise = noise * 1664525u + 1013904223u;
        // The top 24 bits of the wrapped state, scaled to the range −1 to just under +1.
        return double(noise >> 8) / double(1 << 23) - 1.0;
    };
    // Adds a sound from sample floor(at·rate), dropping whatever falls past the end, and passes
    // the sound the time since its onset.
    auto hit = [&](double at, double length, auto sound) {
        const auto first = static_cast<size_t>(at * sampleRate);
        for (size_t i = 0;
             i < static_cast<size_t>(length * sampleRate) && first + i < samples.size(); ++i)
            samples[first + i] += sound(double(i) / sampleRate);
    };
    const double beat = 60.0 / bpm;
    int index = 0;
    // Beats run from 50 ms until 0.3 s before the end. Even beats carry the 60 Hz kick and odd
    // beats the noise snare.
    for (double t = 0.05; t < seconds - 0.3; t += beat, ++index) {
        if (index % 2 == 0)
            hit(t, 0.15, [](double s) {
                return 0.8 * std::sin(2 * std::numbers::pi * 60 * s) * std::exp(-s * 20);
            });
        else
            hit(t, 0.1, [&](double s) { return 0.4 * white() * std::exp(-s * 30); });
        // Hats on the beat and on the following eighth.
        for (double hat : {t, t + beat / 2})
            hit(hat, 0.03, [&](double s) { return 0.3 * white() * std::exp(-s * 150); });
    }
    return samples;
}

// A tone with a few decaying harmonics, faded in and out over 20 ms.
void addTone(
    std::vector<double>& samples, double start, double length, double frequency, double level)
{
    const auto first = static_cast<size_t>(start * sampleRate);
    const auto count = static_cast<size_t>(length * sampleRate);
    for (size_t i = 0; i < count && first + i < samples.size(); ++i) {
        const double t = double(i) / sampleRate;
        // 20 ms linear rise and fall, reaching zero at both ends of the note.
        const double fade = std::min({1.0, t / 0.02, (length - t) / 0.02});
        double value = 0;
        // Four harmonics, each at 1/h of the fundamental's amplitude.
        for (int harmonic = 1; harmonic <= 4; ++harmonic)
            value += std::sin(2 * std::numbers::pi * frequency * harmonic * t) / harmonic;
        samples[first + i] += level * fade * value;
    }
}

double midiFrequency(int note)
{
    // Floating division, so for example note 57 gives 220 Hz.
    return 440.0 * std::pow(2.0, (note - 69) / 12.0);
}

std::vector<double> chordProgression(const std::vector<std::vector<int>>& chords, int repeats)
{
    // Each chord sounds for 1.5 s with no gap. Four chords repeated three times fill 18 s, the
    // duration_ the key test sets.
    const double chordLength = 1.5;
    std::vector<double> samples(
        static_cast<size_t>(chordLength * chords.size() * repeats * sampleRate), 0.0);
    double t = 0;
    for (int r = 0; r < repeats; ++r) {
        for (const auto& chord : chords) {
            for (int note : chord)
                addTone(samples, t, chordLength, midiFrequency(note), 0.08);
            t += chordLength;
        }
    }
    return samples;
}

// Sung phrases of one pitch, one second each with short rests.
std::vector<double> voice(double frequency, double seconds)
{
    std::vector<double> samples(static_cast<size_t>(seconds * sampleRate), 0.0);
    // Phrases start every 1.25 s and last 1 s, so 20 s holds 16 phrases.
    for (double t = 0; t + 1.0 < seconds; t += 1.25)
        addTone(samples, t, 1.0, frequency, 0.25);
    return samples;
}

// Writes WAV files into a temporary directory and runs analyze.py on them. duration_ must hold the
// length of the audio being analysed.
class AnalyzeScriptTest : public ::testing::Test {
protected:
    QString wav(const QString& name, const std::vector<double>& samples)
    {
        const QString path = dir_.filePath(name + QStringLiteral(".wav"));
        writeWav(path, samples);
        return path;
    }

    // Returns the raw result, for tests that expect the script to fail.
    ProcessResult analyse(const QStringList& files)
    {
        return awaitFuture(ProcessRunner::run(QStringLiteral("/usr/bin/python3"),
                               QStringList{scriptPath()} + files))
            .result();
    }

    // Requires success and valid JSON, then checks the fields every result carries. Callers set
    // duration_ first, because the loop-end check compares against it.
    QJsonObject analyseToJson(const QStringList& files)
    {
        const ProcessResult result = analyse(files);
        EXPECT_EQ(result.exitCode, 0) << result.standardError.toStdString();
        QJsonParseError error;
        const QJsonDocument document
            = QJsonDocument::fromJson(result.standardOutput.toUtf8(), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << result.standardOutput.toStdString();
        const QJsonObject object = document.object();
        // The parts every result carries, in range.
        EXPECT_TRUE(object.value("bpm").isDouble());
        // The default of −1 makes a missing energy fail the range check.
        const int energy = object.value("energy").toInt(-1);
        EXPECT_GE(energy, 1);
        EXPECT_LE(energy, 5);
        EXPECT_TRUE(QStringList({"ruhig", "lebendig", "rhythmisch"})
                        .contains(object.value("mood").toString()));
        // Loop fields are checked only when present. The loop end must fit inside the audio, with
        // 1e-6 of slack for rounding.
        if (object.contains("loop_start")) {
            const double start = object.value("loop_start").toDouble();
            const double length = object.value("loop_length").toDouble();
            EXPECT_GE(start, 0.0);
            EXPECT_GT(length, 0.0);
            EXPECT_LE(start + length, duration_ + 1e-6);
        }
        return object;
    }

    QTemporaryDir dir_;
    double duration_ = 0;
};

} // namespace

// Click tracks at 90, 120 and 140 BPM, each 30 s long. Tempo within 2 %, a 16- or 32-beat loop
// starting on a click, and no vocal fields without a stem.
TEST_F(AnalyzeScriptTest, TempoOfClickTracksWithinTwoPercent)
{
    for (double bpm : {90.0, 120.0, 140.0}) {
        SCOPED_TRACE(bpm);
        duration_ = 30;
        const QJsonObject result
            = analyseToJson({wav(QStringLiteral("clicks"), clickTrack(bpm, duration_))});
        EXPECT_NEAR(result.value("bpm").toDouble(), bpm, bpm * 0.02);
        // 30 s holds a loop of 16 or 32 beats at any of these tempi, starting on a click.
        ASSERT_TRUE(result.contains("loop_length"));
        const double beats = result.value("loop_length").toDouble() * bpm / 60.0;
        // The tolerance for 32 beats is twice that for 16, keeping it proportional to the length.
        EXPECT_TRUE(std::abs(beats - 16.0) < 0.3 || std::abs(beats - 32.0) < 0.6) << beats;
        // Loop start in beats from the first click at 0.25 s. It must land within 0.06 beats of a
        // click.
        const double offset = (result.value("loop_start").toDouble() - 0.25) * bpm / 60.0;
        EXPECT_NEAR(offset, std::round(offset), 0.06);
        EXPECT_FALSE(result.contains("instrumental")); // no vocals stem given
        EXPECT_FALSE(result.contains("voice"));
    }
}

// 40 s of kick, snare and eighth-note hats at 100 and 176 BPM. The beat itself, not another period
// of the grid, must be reported within 2 %.
TEST_F(AnalyzeScriptTest, EighthNoteGridDoesNotPassForTheBeat)
{
    for (double bpm : {100.0, 176.0}) {
        SCOPED_TRACE(bpm);
        duration_ = 40;
        const QJsonObject result
            = analyseToJson({wav(QStringLiteral("groove"), groove(bpm, duration_))});
        EXPECT_NEAR(result.value("bpm").toDouble(), bpm, bpm * 0.02);
    }
}

TEST_F(AnalyzeScriptTest, KeyAndCamelotOfChordProgressions)
{
    struct Case {
        const char* name;
        std::vector<std::vector<int>> chords;
        const char* root;
        const char* mode;
        const char* camelot;
    };
    // Each case plays its four chords three times, 18 s in total.
    const Case cases[] = {
        {"C major: C F G C", {{60, 64, 67}, {65, 69, 72}, {67, 71, 74}, {60, 64, 67}}, "C", "major",
            "8B"},
        {"A minor: Am Dm E Am", {{57, 60, 64}, {62, 65, 69}, {64, 68, 71}, {57, 60, 64}}, "A",
            "minor", "8A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        duration_ = 18;
        const QJsonObject key
            = analyseToJson({wav(QStringLiteral("chords"), chordProgression(c.chords, 3))})
                  .value("key")
                  .toObject();
        EXPECT_EQ(key.value("root").toString(), QString::fromUtf8(c.root));
        EXPECT_EQ(key.value("mode").toString(), QString::fromUtf8(c.mode));
        EXPECT_EQ(key.value("camelot").toString(), QString::fromUtf8(c.camelot));
    }
}

// A 120 BPM click mix paired with three stems. A silent stem marks the track instrumental without
// a voice; sung tones at 120 Hz and 250 Hz give male and female.
TEST_F(AnalyzeScriptTest, VocalsStemDecidesInstrumentalAndVoice)
{
    duration_ = 20;
    const QString mix = wav(QStringLiteral("mix"), clickTrack(120, duration_));
    struct Case {
        const char* name;
        std::vector<double> vocals;
        bool instrumental;
        const char* voice; // nullptr: absent
    };
    const Case cases[] = {
        {"silent stem", std::vector<double>(static_cast<size_t>(duration_ * sampleRate), 0.0), true,
            nullptr},
        {"120 Hz", voice(120, duration_), false, "male"},
        {"250 Hz", voice(250, duration_), false, "female"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject result = analyseToJson({mix, wav(QStringLiteral("vocals"), c.vocals)});
        EXPECT_EQ(result.value("instrumental"), QJsonValue(c.instrumental));
        if (c.voice)
            EXPECT_EQ(result.value("voice").toString(), QString::fromUtf8(c.voice));
        else
            EXPECT_FALSE(result.contains("voice"));
    }
}

// Each kind of bad input must give a non-zero exit, empty standard output and some message on
// standard error.
TEST_F(AnalyzeScriptTest, UnreadableInputFailsWithNothingOnStandardOutput)
{
    QFile junk(dir_.filePath(QStringLiteral("junk.wav")));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not audio at all");
    junk.close();
    // Three inputs: bytes that are not audio, a path that does not exist, and no arguments at all.
    for (const QStringList& arguments : {QStringList{junk.fileName()},
             QStringList{dir_.filePath(QStringLiteral("missing.wav"))}, QStringList{}}) {
        const ProcessResult result = analyse(arguments);
        EXPECT_NE(result.exitCode, 0);
        EXPECT_TRUE(result.standardOutput.isEmpty()) << result.standardOutput.toStdString();
        EXPECT_FALSE(result.standardError.isEmpty());
    }
}

// Converts a click track to AAC in an .m4a container with ffmpeg, if it is installed, and expects
// the script to read it at 120 BPM.
TEST_F(AnalyzeScriptTest, FormatsThatSoundfileLacksGoThroughFfmpeg)
{
    const QString ffmpeg = QStringLiteral("/usr/bin/ffmpeg");
    if (!QFileInfo(ffmpeg).isExecutable())
        GTEST_SKIP() << "ffmpeg is not installed";
    duration_ = 20;
    const QString source = wav(QStringLiteral("clicks"), clickTrack(120, duration_));
    const QString aac = dir_.filePath(QStringLiteral("clicks.m4a"));
    // The "file:" prefix makes ffmpeg take both paths as plain files. A failed conversion stops
    // the test before analysis.
    ASSERT_EQ(awaitFuture(ProcessRunner::run(ffmpeg,
                              {"-nostdin", "-loglevel", "error", "-i", "file:" + source, "-c:a",
                                  "aac", "file:" + aac}))
                  .result()
                  .exitCode,
        0);
    // 2.4 BPM is 2 % of 120.
    EXPECT_NEAR(analyseToJson({aac}).value("bpm").toDouble(), 120.0, 2.4);
}

TEST_F(AnalyzeScriptTest, AnalyzerReadsWhatTheScriptPrints)
{
    duration_ = 20;
    const QString mix = wav(QStringLiteral("mix"), clickTrack(140, duration_));
    // Drives the C++ analyser over the same script, checking that each JSON field reaches the
    // matching Analysis member.
    const AudioAnalyzer analyzer(QStringLiteral("/usr/bin/python3"), scriptPath());
    const AudioAnalyzer::Analysis withVocals = awaitFuture(
        analyzer.analyze(mix, wav(QStringLiteral("vocals"), voice(250, duration_)), duration_))
                                                   .result();
    // 2.8 BPM is 2 % of 140.
    EXPECT_NEAR(withVocals.bpm, 140.0, 2.8);
    EXPECT_EQ(withVocals.voice, VoiceGender::female);
    EXPECT_EQ(withVocals.instrumental, false);
    ASSERT_TRUE(withVocals.energy.has_value());
    EXPECT_TRUE(withVocals.mood.has_value());
    EXPECT_TRUE(withVocals.key.camelot.has_value());

    // A vocals stem that cannot be read leaves only the vocal fields out.
    const AudioAnalyzer::Analysis withoutStem
        = awaitFuture(analyzer.analyze(mix, dir_.filePath(QStringLiteral("gone.wav")), duration_))
              .result();
    // Exact equality: the mix gives the same tempo whether or not the stem can be read.
    EXPECT_EQ(withoutStem.bpm, withVocals.bpm);
    EXPECT_FALSE(withoutStem.instrumental.has_value());
    EXPECT_FALSE(withoutStem.voice.has_value());
}

// Kills the Python process running ffmpeg_blocks with SIGKILL, which gives it no chance to clean
// up, and expects the decoder it started to stop running within a second.
TEST(AnalyzeScriptChildren, TheDecoderEndsWhenTheScriptIsKilled)
{
    // The script is started without the runner (whose watcher would end the decoder too), and the
    // decoder is a stand-in that only waits. NumPy is not needed for this path of the script.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString pidFile = dir.filePath(QStringLiteral("decoder-pid"));
    // The fake ffmpeg writes its PID under a temporary name and renames it, so the waiting loop
    // never reads a half-written file. exec keeps that PID for sleep.
    velvora::test::writeScript(dir.path(), QStringLiteral("ffmpeg"),
        QStringLiteral("echo $$ > \"%1.tmp\"; mv \"%1.tmp\" \"%1\"; exec sleep 60\n").arg(pidFile));
    // Without NumPy, a module is installed whose every attribute is a function returning None,
    // enough for analyze to import.
    const QString driver = QStringLiteral(R"PY(
import sys, types
try:
    import numpy
except ImportError:
    stub = types.ModuleType("numpy")
    stub.__getattr__ = lambda name: (lambda *arguments, **options: None)
    sys.modules["numpy"] = stub
sys.path.insert(0, sys.argv[1])
import analyze
for block in analyze.ffmpeg_blocks(sys.argv[2]):
    pass
)PY");
    QProcess script;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The test directory comes first in PATH, so the script's ffmpeg lookup finds the fake.
    environment.insert(QStringLiteral("PATH"), dir.path() + QStringLiteral(":/usr/bin:/bin"));
    script.setProcessEnvironment(environment);
    // song.wav is never created; the fake decoder does not read its input.
    script.start(QStringLiteral("/usr/bin/python3"),
        {QStringLiteral("-c"), driver, QFileInfo(scriptPath()).path(),
            dir.filePath(QStringLiteral("song.wav"))});
    ASSERT_TRUE(script.waitForStarted());
    QElapsedTimer timer;
    timer.start();
    // Waits up to 20 s for the decoder to start and write its PID.
    while (!QFile::exists(pidFile) && timer.elapsed() < 20'000)
        QThread::msleep(10);
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << script.readAllStandardError().toStdString();
    // toLongLong gives 0 for text it cannot parse, which the next check rejects.
    const auto decoder = static_cast<pid_t>(file.readAll().trimmed().toLongLong());
    ASSERT_GT(decoder, 1);

    ::kill(static_cast<pid_t>(script.processId()), SIGKILL);
    // Reaps the killed script, so only the decoder's state is left to check.
    script.waitForFinished();
    const auto running = [decoder] {
        // A killed process may stay a zombie when nothing reaps it; it no longer runs then.
        QFile stat(QStringLiteral("/proc/%1/stat").arg(decoder));
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        const QByteArray text = stat.readAll();
        // The state letter follows ") " after the command name. Searching for the last ')' copes
        // with names that themselves contain ')'.
        return text.mid(text.lastIndexOf(')') + 2, 1) != "Z";
    };
    timer.restart();
    // Gives the decoder up to one second to end.
    while (running() && timer.elapsed() < 1000)
        QThread::msleep(10);
    EXPECT_FALSE(running());
    // Stops a decoder that is still running, so its 60 s sleep does not outlive the test.
    if (running())
        ::kill(decoder, SIGKILL);
}
