// What the analysis script finds in generated dance material: tempo in the right octave over the
// whole dance range, metre and bar start of the loop, key, voice, level-independent energy and
// mood, and no result for material without a beat. Runs Debian's Python with NumPy, SciPy and
// soundfile (the fallback estimator; no beat tracker installed). Besides the simple grooves made
// here, the dance pieces come from dance_material.py beside this file: the dance patterns at their
// counted tempi with humanised timing and velocity, bass, pads, piano, a sung line with vowel
// formants and drums, from fixed seeds.
#include "processing/ProcessRunner.h"
#include "support/AudioFixtures.h"
#include "support/FakeTools.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <vector>

using namespace velvora;
using velvora::test::awaitFuture;

namespace {

// Sample rate of every generated waveform and of the WAV files written from them. Mix converts
// between seconds and sample indices with it.
constexpr int rate = 22050;
// The first test converts the reported loop_start into beats counted from this instant, so a loop
// that begins on a bar line comes out as a whole multiple of the bar length.
constexpr double firstBeat = 0.1; // every groove starts on beat 1 here

// Equal-tempered pitch of a MIDI note number, with note 69 at 440 Hz: 60 gives about 261.6 Hz and
// 45 gives 110 Hz. Fractional notes are accepted as well.
double midiFrequency(double note)
{
    return 440.0 * std::pow(2.0, (note - 69.0) / 12.0);
}

// Mono buffer that the sound generators are summed into. Nothing is normalised until scaledToPeak,
// so generator levels only matter relative to each other, and one Mix can be rendered at several
// peak levels.
class Mix {
public:
    // Starts as silence of seconds·rate samples, truncated: 14 s gives 308700 samples.
    explicit Mix(double seconds)
        : samples_(static_cast<size_t>(seconds * rate), 0.0F)
    {
    }

    // Decaying noise; `bright` differentiates it into a hi-hat.
    void noise(double at, double length, double level, double decay, bool bright)
    {
        // Keeps the previous white sample for the first difference. It starts at zero on each
        // call, so every burst is differenced on its own.
        double previous = 0;
        add(at, length, [&](double t) {
            // Linear congruential step on the member seed. The quint32 arithmetic wraps modulo
            // 2^32, and because seed_ persists, successive bursts draw different noise while the
            // whole sequence repeats identically on every run.
            seed_ = seed_ * 1664525U + 1013904223U;
            // The top 24 bits give 0 to 2^24−1. Dividing by 2^23 and subtracting 1 maps them to
            // the range −1 to just under +1.
            const double white = double(seed_ >> 8) / double(1 << 23) - 1.0;
            // Differencing successive samples cancels low frequencies and lifts high ones, which
            // gives the hat its brightness. A burst that is not bright keeps the flat spectrum.
            const double value = bright ? white - previous : white;
            previous = white;
            // With decay 0 the factor stays at 1, which is how WhiteNoiseHasNoBeat gets a steady
            // noise bed.
            return level * value * std::exp(-t * decay);
        });
    }

    void kick(double at)
    {
        // A 0.2 s sine whose phase integrates the frequency 50 + 60·e^(−30t) Hz. The pitch falls
        // from 110 Hz at the onset towards 50 Hz while the amplitude decays at rate 18 per second.
        add(at, 0.2, [](double t) {
            const double phase
                = 2 * std::numbers::pi * (50.0 * t + 60.0 * (1 - std::exp(-t * 30)) / 30);
            return 0.8 * std::sin(phase) * std::exp(-t * 18);
        });
    }

    // A 0.15 s noise burst plus a 0.1 s tone body at 190 Hz, both starting at the same onset and
    // both added into the buffer.
    void snare(double at)
    {
        noise(at, 0.15, 0.35, 25, false);
        add(at, 0.1, [](double t) {
            return 0.2 * std::sin(2 * std::numbers::pi * 190 * t) * std::exp(-t * 30);
        });
    }

    // A short 50 ms differentiated noise burst with fast decay, so hats mark time without carrying
    // pitch.
    void hat(double at) { noise(at, 0.05, 0.25, 90, true); }

    // A note with six harmonics of falling strength, faded in and out.
    void tone(double at, double length, double note, double level)
    {
        // Computed once, outside the per-sample lambda. The lambda captures this value and length
        // by reference, which holds because add calls the lambda before tone returns.
        const double frequency = midiFrequency(note);
        add(at, length, [&](double t) {
            // Linear 10 ms rise and 30 ms fall, with the level held at 1 in between. At t = length
            // the fade reaches 0, so consecutive notes do not click.
            const double fade = std::min({1.0, t / 0.01, (length - t) / 0.03});
            double value = 0;
            // Harmonic h has amplitude 1/h: the second at half strength, the sixth at a sixth. The
            // energy therefore sits mainly in the fundamental.
            for (int h = 1; h <= 6; ++h)
                value += std::sin(2 * std::numbers::pi * frequency * h * t) / h;
            return level * fade * value;
        });
    }

    // Returns a copy normalised so that the largest absolute sample equals peak, leaving the Mix
    // unchanged. With a largest sample of 1.6 and a peak of 0.8, every sample is halved.
    std::vector<float> scaledToPeak(double peak) const
    {
        float largest = 0;
        for (float s : samples_)
            largest = std::max(largest, std::abs(s));
        std::vector<float> out(samples_);
        for (float& s : out)
            s = static_cast<float>(s * peak / largest);
        return out;
    }

    double seconds() const { return double(samples_.size()) / rate; }

private:
    // Mixes the generator's output in from sample floor(at·rate) onwards, passing it the time
    // since onset in seconds. Samples past the end are dropped rather than growing the buffer, and
    // overlapping sounds add together.
    template <typename Sound> void add(double at, double length, Sound sound)
    {
        const auto first = static_cast<size_t>(at * rate);
        for (size_t i = 0; i < static_cast<size_t>(length * rate) && first + i < samples_.size();
             ++i)
            samples_[first + i] += static_cast<float>(sound(double(i) / rate));
    }

    std::vector<float> samples_;
    // Noise seed shared by all noise bursts of this Mix, which keeps the rendered audio
    // deterministic.
    quint32 seed_ = 1;
};

// Drum and chord patterns that song lays over the same harmonic material. Only waltz has three
// beats to the bar.
enum class Groove { fourOnTheFloor, backbeat, swing, waltz };

int beatsPerBar(Groove groove)
{
    // The tests use this both to build grooves and to check that loops span whole bars.
    return groove == Groove::waltz ? 3 : 4;
}

// A groove with a root–fifth bass and chords: I–IV–V–I (major, tonic `root` as a MIDI note
// number) or i–iv–V–i (minor), one chord per bar.
Mix song(Groove groove, double bpm, int root, bool minor, double seconds, bool drums = true)
{
    Mix mix(seconds);
    // Seconds per beat: 120 BPM gives 0.5 s.
    const double beat = 60.0 / bpm;
    const int bar = beatsPerBar(groove);
    // Semitones from the root to the chord third: 3 for minor, 4 for major.
    const int third = minor ? 3 : 4;
    // Chord tones as semitone offsets from the tonic. The third chord is a major triad on the
    // fifth degree (7, 11, 14) in both modes, so minor keys get the raised leading tone of
    // i–iv–V–i.
    const std::vector<std::vector<int>> chords
        = {{0, third, 7}, {5, 5 + third, 12}, {7, 11, 14}, {0, third, 7}};
    int index = 0;
    // One iteration per beat, starting at firstBeat. The condition stops while a full beat still
    // fits, so no beat starts within the last beat-length of the buffer.
    for (double t = firstBeat; t + beat < seconds; t += beat, ++index) {
        const int inBar = index % bar;
        // Integer division advances the chord once per bar, and the modulo cycles through the four
        // chords. In 4/4, beat index 9 lies in bar 2 (counting from 0), so the V chord sounds.
        const auto& chord = chords[static_cast<size_t>(index / bar) % chords.size()];
        const int bass = root - 24 + chord[0];
        if (inBar == 0)
            mix.tone(t, beat * 0.9, bass, 0.12);
        // The fifth is added on beat 3, and only in four-beat bars.
        if (inBar == 2 && bar == 4)
            mix.tone(t, beat * 0.9, bass + 7, 0.12);
        // Waltz plays short chords on beats 2 and 3 against the bass on 1. The other grooves hold
        // one chord from beat 1 for almost the whole bar.
        const bool stab = groove == Groove::waltz ? inBar != 0 : inBar == 0;
        if (stab)
            for (int note : chord)
                mix.tone(
                    t, groove == Groove::waltz ? beat * 0.6 : beat * bar * 0.95, root + note, 0.05);
        // Without drums only bass and chords remain: the sparse material that the energy test
        // expects to score low.
        if (!drums)
            continue;
        switch (groove) {
        case Groove::fourOnTheFloor:
            // Kick on every beat and a hat on each offbeat eighth.
            mix.kick(t);
            mix.hat(t + beat / 2);
            break;
        case Groove::backbeat:
            // Kick on beats 1 and 3 (even indices) and snare on 2 and 4.
            if (inBar % 2 == 0)
                mix.kick(t);
            else
                mix.snare(t);
            // Hats on every eighth note, on the beat and halfway through it.
            mix.hat(t);
            mix.hat(t + beat / 2);
            break;
        case Groove::swing:
            if (inBar % 2 == 0)
                mix.kick(t);
            else
                mix.snare(t);
            mix.hat(t);
            // The second hat falls two thirds into the beat, a triplet swing rather than straight
            // eighths.
            mix.hat(t + beat * 2 / 3);
            break;
        case Groove::waltz:
            // Kick on beat 1 and hats on beats 2 and 3.
            if (inBar == 0)
                mix.kick(t);
            else
                mix.hat(t);
            break;
        }
    }
    return mix;
}

// A sung line: a melody of MIDI notes, one per 0.4 s with short rests.
std::vector<float> melody(const std::vector<int>& notes, double seconds)
{
    Mix mix(seconds);
    size_t index = 0;
    // Notes start every 0.45 s and last 0.4 s, leaving 50 ms rests. The index wraps around the
    // note list, so the phrase repeats for as long as the buffer lasts.
    for (double t = 0; t + 0.4 < seconds; t += 0.45, ++index)
        mix.tone(t, 0.4, notes[index % notes.size()], 0.1);
    // Normalised to a peak of 0.5 on its own, independently of the mix it is paired with.
    return mix.scaledToPeak(0.5);
}

// A generated dance piece; the first bar's first beat is at `danceStart`.
struct Dance {
    // Passed to the generator as is, and also read by danceMetre.
    const char* style;
    double bpm;
    int root; // pitch class, 0 = C
    // Compared directly with the detected mode in KeysHoldWithDrumsAndAVoiceOnTop.
    const char* mode;
    // Generator seed, so the same piece is rendered on every run and in both the plain and limited
    // renders of one case.
    int seed;
    // Extra generator arguments, appended after the fixed ones.
    QStringList options = {};
};

// Offset from which offBarLine measures loop starts.
constexpr double danceStart = 0.3;

int danceMetre(const Dance& dance)
{
    // Styles whose name ends in "Walzer" count three beats to the bar; every other style counts
    // four.
    return QString::fromUtf8(dance.style).endsWith(QStringLiteral("Walzer")) ? 3 : 4;
}

QString describe(const Dance& dance)
{
    // Names the case in SCOPED_TRACE so a failing iteration can be told apart. The options are
    // joined with spaces.
    return QStringLiteral("%1 at %2 BPM, root %3 %4 %5")
        .arg(QString::fromUtf8(dance.style))
        .arg(dance.bpm)
        .arg(dance.root)
        .arg(QString::fromUtf8(dance.mode), dance.options.join(QLatin1Char(' ')));
}

// How far a loop start lies from the nearest bar line, in beats.
double offBarLine(double loopStart, const Dance& dance)
{
    // The loop start expressed in beats after the first downbeat.
    const double beats = (loopStart - danceStart) * dance.bpm / 60.0;
    const int metre = danceMetre(dance);
    // Signed distance to the nearest multiple of the metre. At 120 BPM in 4/4, a start at 2.55 s
    // is 4.5 beats, round(4.5/4) = 1, so the result is 0.5. A start at 1.8 s is 3 beats and gives
    // −1, one beat before the line.
    return beats - metre * std::round(beats / metre);
}

// Renders audio into a temporary directory and runs analyze.py on it with the system Python,
// returning the parsed JSON.
class AnalyzeAccuracyTest : public ::testing::Test {
protected:
    // By default long enough for a loop of four bars in the first half.
    QString dance(const Dance& dance, const QStringList& extra = {}, double seconds = 0)
    {
        // The default is at least 20 s, or 8.5 bars when that is longer. A blues at 66 BPM in 4/4
        // needs 8.5·4·60/66 ≈ 30.9 s.
        if (seconds <= 0)
            seconds = std::max(20.0, 8.5 * danceMetre(dance) * 60.0 / dance.bpm);
        // files_ is incremented before use, so every file rendered in this fixture's directory
        // gets a new name.
        const QString path = dir_.filePath(QStringLiteral("dance%1.wav").arg(++files_));
        // Generator arguments in order: output path, style, bpm, root, mode, seed, then --seconds,
        // the case options and any extra arguments.
        const ProcessResult made = awaitFuture(
            ProcessRunner::run(QStringLiteral("/usr/bin/python3"),
                QStringList{QDir(QStringLiteral(VELVORA_SOURCE_DIR))
                                .filePath(QStringLiteral("tests/processing/dance_material.py")),
                    path, QString::fromUtf8(dance.style), QString::number(dance.bpm),
                    QString::number(dance.root), QString::fromUtf8(dance.mode),
                    QString::number(dance.seed), QStringLiteral("--seconds"),
                    QString::number(seconds)}
                    + dance.options + extra))
                                       .result();
        // A failed render is reported but the path is still returned. Analysing the missing file
        // then fails with its own message.
        EXPECT_EQ(made.exitCode, 0) << made.standardError.toStdString();
        return path;
    }

    QString wav(const std::vector<float>& samples)
    {
        const QString path = dir_.filePath(QStringLiteral("audio%1.wav").arg(++files_));
        // Written as mono at the shared rate.
        EXPECT_TRUE(test::writeWav(path, samples, rate, 1));
        return path;
    }

    // Runs the analysis script on the given files: the mix first, optionally followed by a vocals
    // stem. Exit code and output are returned unchecked, for tests that expect failure.
    ProcessResult run(const QStringList& files)
    {
        return awaitFuture(ProcessRunner::run(QStringLiteral("/usr/bin/python3"),
                               QStringList{QDir(QStringLiteral(VELVORA_SOURCE_DIR))
                                               .filePath(QStringLiteral("resources/analyze.py"))}
                                   + files))
            .result();
    }

    QJsonObject analyse(const QStringList& files)
    {
        const ProcessResult result = run(files);
        EXPECT_EQ(result.exitCode, 0) << result.standardError.toStdString();
        // Output that is not a JSON object yields an empty object, so the value checks that follow
        // fail instead of crashing.
        return QJsonDocument::fromJson(result.standardOutput.toUtf8()).object();
    }

    QTemporaryDir dir_;
    int files_ = 0;
};

} // namespace

// Sixteen tempi from 62 to 214 BPM across the four grooves, all in C major. Each tempo must be
// read within 2 %, with a loop that starts on a bar line and spans at least four whole bars.
TEST_F(AnalyzeAccuracyTest, TempoInTheRightOctaveAndLoopsOfWholeBarsFromBeatOne)
{
    struct Case {
        Groove groove;
        double bpm;
    };
    const Case cases[] = {
        {Groove::fourOnTheFloor, 62},
        {Groove::fourOnTheFloor, 124},
        {Groove::fourOnTheFloor, 180},
        {Groove::fourOnTheFloor, 214},
        {Groove::backbeat, 64},
        {Groove::backbeat, 78},
        {Groove::backbeat, 100},
        {Groove::backbeat, 176},
        {Groove::backbeat, 200},
        {Groove::swing, 66},
        {Groove::swing, 86},
        {Groove::swing, 120},
        {Groove::swing, 176},
        {Groove::waltz, 84},
        {Groove::waltz, 90},
        {Groove::waltz, 176},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "groove " << int(c.groove) << " at " << c.bpm);
        // At 62 BPM a beat is about 0.968 s, so four bars take 15.5 s and the rendered piece runs
        // about 38.7 s. At 214 BPM the 12 s floor applies.
        const double beat = 60.0 / c.bpm;
        const int bar = beatsPerBar(c.groove);
        // Long enough for a loop of four bars in its first half.
        const double seconds = std::max(12.0, 2.5 * 4 * bar * beat);
        const QJsonObject result
            = analyse({wav(song(c.groove, c.bpm, 60, false, seconds).scaledToPeak(0.8))});
        // The tolerance is 2 % of the true tempo (±2.48 BPM at 124), so a half or double reading
        // fails.
        EXPECT_NEAR(result.value("bpm").toDouble(), c.bpm, 0.02 * c.bpm);
        ASSERT_TRUE(result.contains("loop_start"));
        // Loop start in beats after the first beat. At 124 BPM a start at 4.0 s gives 3.9/0.4839 ≈
        // 8.06 beats, 2.015 bars, which is inside the tolerance below.
        const double start = (result.value("loop_start").toDouble() - firstBeat) / beat;
        const double length = result.value("loop_length").toDouble() / beat;
        // A tolerance of 0.05 bars is 0.2 beats in 4/4 and 0.15 beats in 3/4.
        EXPECT_NEAR(start / bar, std::round(start / bar), 0.05) << "start in beats " << start;
        EXPECT_NEAR(length / bar, std::round(length / bar), 0.05) << "length in beats " << length;
        // Shorter loops are rejected even when they are whole bars.
        EXPECT_GE(std::round(length / bar), 4);
    }
}

// Five major and four minor keys, each rendered as a 14 s backbeat at 110 BPM. Root name, mode and
// Camelot code must all match.
TEST_F(AnalyzeAccuracyTest, KeyOfSongsWithHarmonicsAndRootFifthBass)
{
    struct Case {
        int root; // MIDI note of the tonic
        bool minor;
        const char* name;
        const char* camelot;
    };
    const Case cases[] = {
        {67, false, "G", "9B"},
        {60, false, "C", "8B"},
        {62, false, "D", "10B"},
        {65, false, "F", "7B"},
        {70, false, "Bb", "6B"},
        {69, true, "A", "8A"},
        {64, true, "E", "9A"},
        {62, true, "D", "7A"},
        {66, true, "F#", "11A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + std::string(c.minor ? " minor" : " major"));
        const QJsonObject key
            = analyse({wav(song(Groove::backbeat, 110, c.root, c.minor, 14).scaledToPeak(0.8))})
                  .value("key")
                  .toObject();
        EXPECT_EQ(key.value("root").toString(), QString::fromUtf8(c.name));
        EXPECT_EQ(key.value("mode").toString(), c.minor ? "minor" : "major");
        EXPECT_EQ(key.value("camelot").toString(), QString::fromUtf8(c.camelot));
    }
}

TEST_F(AnalyzeAccuracyTest, VoiceSplitSuitsSingers)
{
    // One mix serves every singer, so only the vocals stem changes between cases.
    const QString mix = wav(song(Groove::backbeat, 120, 60, false, 12).scaledToPeak(0.8));
    struct Case {
        const char* name;
        std::vector<int> notes;
        const char* voice;
    };
    // Baritone notes 45–53 run from 110 to about 175 Hz. Soprano notes 67–76 run from about 392 to
    // 659 Hz.
    const Case cases[] = {
        {"baritone", {45, 48, 50, 52, 53, 50, 48, 47}, "male"},
        {"tenor", {52, 55, 57, 59, 60, 57, 55, 57}, "male"},
        {"alto", {60, 64, 65, 67, 69, 65, 64, 62}, "female"},
        {"soprano", {67, 71, 72, 74, 76, 72, 71, 69}, "female"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second file is read as the vocals stem; only then do instrumental and voice appear
        // in the result.
        const QJsonObject result = analyse({mix, wav(melody(c.notes, 12))});
        EXPECT_EQ(result.value("instrumental"), QJsonValue(false));
        EXPECT_EQ(result.value("voice").toString(), QString::fromUtf8(c.voice));
    }
}

TEST_F(AnalyzeAccuracyTest, EnergyAndMoodDoNotFollowTheMasterLevel)
{
    // Built once, so the two renders differ only in scale. Peaks of 0.1 and 0.9 are about 19 dB
    // apart.
    const Mix track = song(Groove::backbeat, 126, 64, true, 14);
    const QJsonObject quiet = analyse({wav(track.scaledToPeak(0.1))});
    const QJsonObject loud = analyse({wav(track.scaledToPeak(0.9))});
    EXPECT_EQ(quiet.value("energy").toInt(), loud.value("energy").toInt());
    EXPECT_EQ(quiet.value("mood").toString(), loud.value("mood").toString());
    // The tempo may drift by at most half a BPM between the two levels.
    EXPECT_NEAR(quiet.value("bpm").toDouble(), loud.value("bpm").toDouble(), 0.5);

    // A slow, sparse song scores below a fast, busy one.
    const QJsonObject calm
        = analyse({wav(song(Groove::waltz, 84, 60, false, 14, false).scaledToPeak(0.9))});
    // The drumless waltz at 84 BPM must score below the loud backbeat at 126 BPM.
    EXPECT_LT(calm.value("energy").toInt(), loud.value("energy").toInt());
    EXPECT_EQ(calm.value("mood").toString(), "ruhig");
}

TEST_F(AnalyzeAccuracyTest, WhiteNoiseHasNoBeat)
{
    // Ten seconds of steady noise: decay 0 keeps the level constant, so there are no onsets to
    // find.
    Mix noise(10);
    noise.noise(0, 10, 0.5, 0, false);
    const ProcessResult result = run({wav(noise.scaledToPeak(0.8))});
    // Exit code 1 specifically, and nothing on standard output, so a caller never parses a partial
    // result.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.standardOutput.isEmpty()) << result.standardOutput.toStdString();
    EXPECT_TRUE(result.standardError.contains(QStringLiteral("Kein Takt erkennbar")))
        << result.standardError.toStdString();
}

// Twelve dance styles from 66 to 204 BPM, each generated from a fixed seed. Tempo within 2 %, loop
// start within 0.2 beats of a bar line, and a whole number of bars.
TEST_F(AnalyzeAccuracyTest, DanceTempiAreReadInTheOctaveDancersCount)
{
    // Fast dances, beats 1 and 3 accented over soft 2 and 4, and running eighth notes on a slower
    // beat: the tempo is the one the dance is counted in, and the loop starts on a bar line.
    const Dance cases[] = {
        {"tango", 128, 2, "minor", 12},
        {"chaChaCha", 124, 4, "minor", 16},
        {"pasoDoble", 120, 1, "minor", 26, {"--accent13"}},
        {"quickstep", 204, 7, "major", 13, {"--accent13"}},
        {"jive", 176, 9, "major", 14},
        {"wienerWalzer", 176, 2, "major", 21},
        {"slowfox", 116, 3, "major", 18, {"--piano", "eighths"}},
        {"westCoastSwing", 100, 10, "major", 20, {"--piano", "eighths"}},
        {"rumba", 100, 5, "minor", 19, {"--piano", "eighths"}},
        {"langsamerWalzer", 86, 7, "major", 22},
        {"kizomba", 86, 5, "major", 24},
        {"blues", 66, 4, "major", 25},
    };
    for (const Dance& c : cases) {
        SCOPED_TRACE(describe(c).toStdString());
        const QJsonObject result = analyse({dance(c)});
        EXPECT_NEAR(result.value("bpm").toDouble(), c.bpm, 0.02 * c.bpm);
        ASSERT_TRUE(result.contains("loop_start"));
        // The 0.2-beat tolerance applies on either side of the line, since offBarLine is signed.
        EXPECT_NEAR(offBarLine(result.value("loop_start").toDouble(), c), 0.0, 0.2);
        // Loop length in bars: at 176 BPM in 3/4, a loop of 8.18 s gives 8.18·176/60/3 ≈ 8.0 bars.
        const double bars = result.value("loop_length").toDouble() * c.bpm / 60.0 / danceMetre(c);
        EXPECT_NEAR(bars, std::round(bars), 0.05);
    }
}

// Nine dances with a male or female sung line, each 12 s long, in sharp and flat keys. The
// detected root, mode and Camelot code must match the generated key.
TEST_F(AnalyzeAccuracyTest, KeysHoldWithDrumsAndAVoiceOnTop)
{
    // Chord progressions in sharp and flat keys under drums, a bass line and a sung line whose
    // vowel formants make its partials stronger than its fundamental.
    struct Case {
        Dance dance;
        const char* root;
        const char* camelot;
    };
    const Case cases[] = {
        {{"jive", 176, 9, "major", 31, {"--voice", "male"}}, "A", "11B"},
        {{"rumba", 100, 3, "major", 33, {"--voice", "male"}}, "Eb", "5B"},
        {{"slowfox", 116, 8, "major", 34, {"--voice", "female"}}, "Ab", "4B"},
        {{"merengue", 140, 2, "major", 39, {"--voice", "male"}}, "D", "10B"},
        {{"bachata", 128, 11, "major", 41, {"--voice", "female"}}, "B", "1B"},
        {{"chaChaCha", 124, 6, "minor", 35, {"--voice", "male"}}, "F#", "11A"},
        {{"samba", 100, 10, "minor", 37, {"--voice", "male"}}, "Bb", "3A"},
        {{"kizomba", 86, 7, "minor", 40, {"--voice", "male"}}, "G", "6A"},
        {{"langsamerWalzer", 86, 3, "minor", 42, {"--voice", "male"}}, "Eb", "2A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.dance).toStdString());
        // Fixed at 12 s, whatever the tempo, instead of the default length.
        const QJsonObject key = analyse({dance(c.dance, {}, 12)}).value("key").toObject();
        EXPECT_EQ(key.value("root").toString(), QString::fromUtf8(c.root));
        EXPECT_EQ(key.value("mode").toString(), QString::fromUtf8(c.dance.mode));
        EXPECT_EQ(key.value("camelot").toString(), QString::fromUtf8(c.camelot));
    }
}

// A salsa at 200 BPM with running piano eighths must reach energy 4 or more and not be read as
// calm. A slow waltz must stay at 2 or below.
TEST_F(AnalyzeAccuracyTest, EnergyFollowsThePaceNotTheOctaveOfTheBeat)
{
    // A salsa whose tempo reads as half its count still runs eighth notes at 400 a minute; a slow
    // waltz stays calm.
    const QJsonObject salsa
        = analyse({dance({"salsa", 200, 0, "minor", 27, {"--piano", "eighths"}})});
    // The reported tempo is printed on failure, to show which octave the salsa was read in.
    EXPECT_GE(salsa.value("energy").toInt(), 4) << "read at " << salsa.value("bpm").toDouble();
    EXPECT_NE(salsa.value("mood").toString(), "ruhig");
    const QJsonObject waltz = analyse({dance({"langsamerWalzer", 86, 7, "major", 22})});
    EXPECT_LE(waltz.value("energy").toInt(), 2);
}

// Five dances, each rendered plain and limited. The loop start may move at most a tenth of a beat,
// must still sit on a bar line, and the tempo may differ by at most 1 %.
TEST_F(AnalyzeAccuracyTest, LoopStartDoesNotMoveWithLoudnessProcessing)
{
    // The same music, once as mixed and once driven 9 dB into a brick-wall limiter.
    const Dance cases[] = {
        {"quickstep", 204, 7, "major", 13},
        {"discofox", 128, 0, "major", 15},
        {"tango", 128, 2, "minor", 12},
        {"chaChaCha", 124, 4, "minor", 57},
        {"wienerWalzer", 176, 2, "major", 21},
    };
    for (const Dance& c : cases) {
        SCOPED_TRACE(describe(c).toStdString());
        const QJsonObject plain = analyse({dance(c)});
        // Same style and seed rendered again with --limit 9, so only the loudness processing
        // differs.
        const QJsonObject limited = analyse({dance(c, {"--limit", "9"})});
        ASSERT_TRUE(plain.contains("loop_start"));
        ASSERT_TRUE(limited.contains("loop_start"));
        // A tenth of a beat: 46.9 ms at 128 BPM and 29.4 ms at 204.
        EXPECT_NEAR(plain.value("loop_start").toDouble(), limited.value("loop_start").toDouble(),
            0.1 * 60.0 / c.bpm);
        EXPECT_NEAR(offBarLine(plain.value("loop_start").toDouble(), c), 0.0, 0.2);
        EXPECT_NEAR(limited.value("bpm").toDouble(), plain.value("bpm").toDouble(), 0.01 * c.bpm);
    }
}
