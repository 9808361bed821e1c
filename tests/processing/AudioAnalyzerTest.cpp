/*
 * Exercises AudioAnalyzer in three ways: parsing the analysis JSON, running the analysis script,
 * and locating that script. The parse tests go through `parsed`, which turns every AnalyzerError
 * into an empty optional and checks its text, so each case table only has to say whether the input
 * is readable and what survives. The run tests write a fake python and an `analyze.py` into a
 * scoped data home. FAKE_ANALYSIS_* environment variables tell the fake what to print, which exit
 * code to return and where to record its arguments. Each future is awaited, and `result()`
 * rethrows any failure as the typed exception.
 */
#include "processing/AudioAnalyzer.h"

#include "core/DebugLog.h"
#include "processing/PythonEnvironment.h"
#include "support/FakeTools.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <tuple>

using namespace velvora;
using velvora::test::awaitFuture;
using velvora::test::debugLogMessages;
using velvora::test::ScopedDataHome;
using velvora::test::ScopedEnvironmentVariable;
using velvora::test::writeFakePython;
using velvora::test::writeScript;

namespace {

using Analysis = AudioAnalyzer::Analysis;

// Ties all eight members so that two Analysis values can be compared member by member through the
// tuple's `operator==`, which also prints nothing extra on failure beyond the case name.
auto fields(const Analysis& a)
{
    return std::tie(
        a.bpm, a.key, a.instrumental, a.voice, a.mood, a.energy, a.loopStart, a.loopLength);
}

// A complete key object that parse accepts, as the "minimal" case shows; the required-entry cases
// alter it inline rather than through this constant.
const QByteArray validKey = R"("key": {"root": "A", "mode": "minor", "camelot": "8A"})";

// Puts the valid key first and appends the other members after a comma. For example,
// `withKey("\"bpm\": 120")` yields `{"key": {...}, "bpm": 120}`. An empty argument adds no comma,
// which gives the key-only object used for "bpm missing".
QByteArray withKey(const QByteArray& rest)
{
    return "{" + validKey + (rest.isEmpty() ? QByteArray() : ", " + rest) + "}";
}

// Lets only AnalyzerError through as an empty result, and requires it to carry the one German
// message, so every kind of unreadable input reports the same text; any other exception escapes
// and fails the test.
std::optional<Analysis> parsed(
    const QByteArray& json, std::optional<double> duration = std::nullopt)
{
    try {
        return AudioAnalyzer::parse(json, duration);
    } catch (const AudioAnalyzer::AnalyzerError& error) {
        EXPECT_EQ(
            error.description(), QStringLiteral("Analyse-Ergebnis konnte nicht gelesen werden."));
        return std::nullopt;
    }
}

} // namespace

TEST(AudioAnalyzerParse, RequiredEntriesMakeOrBreakTheResult)
{
    struct Case {
        const char* name;
        QByteArray json;
        bool readable;
    };
    // Parse takes only a single JSON object, optionally surrounded by white space. A log line
    // before it, text after it, an array around it, a bpm given as text, a null or missing
    // camelot, a capitalised mode, a non-text extra member inside key, or a missing key each make
    // the whole result unreadable.
    const Case cases[] = {
        {"minimal", withKey(R"("bpm": 120)"), true},
        {"white space around", "\n  " + withKey(R"("bpm": 120)") + " \n", true},
        {"warning line before the JSON", "Warnung: langsam\n" + withKey(R"("bpm": 120)"), false},
        {"text after the JSON", withKey(R"("bpm": 120)") + "\nfertig", false},
        {"array at top level", "[" + withKey(R"("bpm": 120)") + "]", false},
        {"bpm missing", withKey(""), false},
        {"bpm as text", withKey(R"("bpm": "120")"), false},
        {"camelot null", R"({"bpm": 120, "key": {"root": "A", "mode": "minor", "camelot": null}})",
            false},
        {"camelot missing", R"({"bpm": 120, "key": {"root": "A", "mode": "minor"}})", false},
        {"mode with a capital",
            R"({"bpm": 120, "key": {"root": "A", "mode": "Minor", "camelot": "8A"}})", false},
        {"extra key member not text",
            R"({"bpm": 1, "key": {"root": "A", "mode": "minor", "camelot": "8A", "x": 1}})", false},
        {"key missing", R"({"bpm": 120})", false},
        {"empty output", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parsed(c.json).has_value(), c.readable) << c.name;
}

TEST(AudioAnalyzerParse, OptionalEntriesAreTakenOneByOne)
{
    // Energy 3.7 comes back as 3, so the fraction is cut off rather than rounded. A loop is kept
    // here without any duration, and the unknown member is ignored.
    const Analysis full = *parsed(withKey(R"("bpm": 120, "instrumental": false, "voice": "female",
        "mood": "rhythmisch", "energy": 3.7, "loop_start": 12.5, "loop_length": 16, "unknown": [1])"));
    EXPECT_EQ(full.bpm, 120.0);
    EXPECT_EQ(full.key, (MusicalKey{"A", MusicalKey::Mode::minor, QStringLiteral("8A")}));
    EXPECT_EQ(full.instrumental, false);
    EXPECT_EQ(full.voice, VoiceGender::female);
    EXPECT_EQ(full.mood, Mood::rhythmisch);
    EXPECT_EQ(full.energy, 3);
    EXPECT_EQ(full.loopStart, 12.5);
    EXPECT_EQ(full.loopLength, 16.0);

    struct Case {
        const char* name;
        QByteArray entries;
        std::optional<double> duration;
        Analysis expected; // bpm and key as in withKey, bpm 100
    };
    const MusicalKey key{"A", MusicalKey::Mode::minor, QStringLiteral("8A")};
    auto analysis = [&](auto change) {
        // Bpm 100 and the key are the only members set; every optional member starts empty, and
        // each case's lambda sets just the members expected to survive parsing.
        Analysis a{100, key, {}, {}, {}, {}, {}, {}};
        change(a);
        return a;
    };
    // Energy cases: 4.9 gives 4, true counts as 1, and 0.5, 7, 1e300 and text are all dropped. For
    // loops, a negative start drops only the start. With duration 18, start 10 plus length 8 ends
    // exactly at 18 and both are kept, while length 8.5 ends at 18.5 and drops both.
    const Case cases[] = {
        {"instrumental missing is absent, not false", R"("mood": "ruhig")", {},
            analysis([](Analysis& a) { a.mood = Mood::ruhig; })},
        {"unknown mood, rest stands", R"("mood": "traurig", "voice": "male")", {},
            analysis([](Analysis& a) { a.voice = VoiceGender::male; })},
        {"null and wrong types are absent",
            R"("instrumental": null, "voice": 1, "loop_start": "3")", {},
            analysis([](Analysis&) {})},
        {"energy 4.9", R"("energy": 4.9)", {}, analysis([](Analysis& a) { a.energy = 4; })},
        {"energy as text", R"("energy": "4")", {}, analysis([](Analysis&) {})},
        {"energy 1e300", R"("energy": 1e300)", {}, analysis([](Analysis&) {})},
        {"energy 0.5", R"("energy": 0.5)", {}, analysis([](Analysis&) {})},
        {"energy 7", R"("energy": 7)", {}, analysis([](Analysis&) {})},
        {"energy true", R"("energy": true)", {}, analysis([](Analysis& a) { a.energy = 1; })},
        {"negative loop start", R"("loop_start": -1, "loop_length": 8)", {},
            analysis([](Analysis& a) { a.loopLength = 8; })},
        {"loop inside the track", R"("loop_start": 10, "loop_length": 8)", 18.0,
            analysis([](Analysis& a) {
                a.loopStart = 10;
                a.loopLength = 8;
            })},
        {"loop past the end", R"("loop_start": 10, "loop_length": 8.5)", 18.0,
            analysis([](Analysis&) {})},
        {"huge loop length", R"("loop_start": 0, "loop_length": 1e308)", 180.0,
            analysis([](Analysis&) {})},
    };
    for (const Case& c : cases) {
        // Each case's entries follow `"bpm": 100, ` so they must be non-empty to keep the JSON
        // valid.
        const std::optional<Analysis> result
            = parsed(withKey(R"("bpm": 100, )" + c.entries), c.duration);
        ASSERT_TRUE(result.has_value()) << c.name;
        EXPECT_TRUE(fields(*result) == fields(c.expected)) << c.name;
    }
}

// Every test gets a cleared debug log, a fake interpreter under venv/bin and a script that merely
// exits 0. The audio path contains a space to show it reaches the script as one argument.
class AudioAnalyzerRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DebugLog::shared().setText(QString());
        python_ = writeFakePython(dataHome_.filePath("venv/bin"), QStringLiteral("python"));
        script_ = writeScript(
            dataHome_.filePath("share"), QStringLiteral("analyze.py"), QStringLiteral("exit 0\n"));
    }

    QFuture<Analysis> analyse(const std::optional<QString>& vocals = std::nullopt)
    {
        return awaitFuture(
            AudioAnalyzer(python_, script_).analyze(QStringLiteral("/music/a song.mp3"), vocals));
    }

    ScopedDataHome dataHome_;
    QString python_;
    QString script_;
};

TEST_F(AudioAnalyzerRunTest, ScriptGetsItsPathTheAudioAndTheVocalsWhenGiven)
{
    const QString argumentsFile = dataHome_.filePath("arguments.txt");
    // The fake python appends one line per call to this file: its argument count, then its
    // arguments separated by spaces.
    ScopedEnvironmentVariable arguments("FAKE_ANALYSIS_ARGS", argumentsFile.toUtf8());
    ScopedEnvironmentVariable output(
        "FAKE_ANALYSIS_OUTPUT", withKey(R"("bpm": 128.5, "energy": 2)") + "\n");
    EXPECT_EQ(analyse().result().bpm, 128.5);
    EXPECT_EQ(analyse(QStringLiteral("/stems/vocals.mp3")).result().energy, 2);
    QFile file(argumentsFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The first call got 2 arguments (script and audio) and the second got 3 (with the vocals path
    // appended), so the vocals argument is passed only when given.
    EXPECT_EQ(QString::fromUtf8(file.readAll()),
        "2 " + script_ + " /music/a song.mp3\n3 " + script_
            + " /music/a song.mp3 /stems/vocals.mp3\n");
}

TEST_F(AudioAnalyzerRunTest, FailuresAndTheirTexts)
{
    ScopedEnvironmentVariable output("FAKE_ANALYSIS_OUTPUT", withKey(R"("bpm": 120)"));
    {
        // A non-zero exit fails the analysis with the exit code in the text, even though the
        // output would parse.
        ScopedEnvironmentVariable exit("FAKE_ANALYSIS_EXIT", "2"); // valid JSON is not read then
        try {
            analyse().result();
            FAIL();
        } catch (const AudioAnalyzer::AnalyzerError& error) {
            EXPECT_EQ(error.description(), QStringLiteral("Analyse fehlgeschlagen: Exit 2"));
        }
    }
    {
        DebugLog::shared().setText(QString());
        try {
            // Without a script path, analyze fails with the bundle message; the empty debug log
            // shows this happens before any process is started.
            awaitFuture(AudioAnalyzer(python_, std::nullopt).analyze(QStringLiteral("/a.mp3")))
                .result();
            FAIL();
        } catch (const AudioAnalyzer::AnalyzerError& error) {
            EXPECT_EQ(error.description(),
                QStringLiteral("analyze.py wurde nicht im App-Bundle gefunden."));
        }
        EXPECT_TRUE(debugLogMessages().isEmpty()); // no process ran
    }
    try {
        // A missing interpreter surfaces as ProcessRunner::RunError, not wrapped in an
        // AnalyzerError.
        awaitFuture(AudioAnalyzer(dataHome_.filePath("gone/python"), script_)
                        .analyze(QStringLiteral("/a.mp3")))
            .result();
        FAIL();
    } catch (const ProcessRunner::RunError&) {
    }
}

TEST(AudioAnalyzerScript, NeverTakenFromTheCurrentDirectory)
{
    QTemporaryDir dir;
    QFile(dir.filePath("analyze.py")).open(QIODevice::WriteOnly);
    const QString previous = QDir::currentPath();
    // The working directory is restored before the assertion, so a failure cannot leave later
    // tests running in the temporary folder.
    QDir::setCurrent(dir.path());
    const std::optional<QString> found = AudioAnalyzer::locateScript();
    QDir::setCurrent(previous);
    // Beside this test program there is no script, so the one in the current folder must not
    // count either.
    EXPECT_EQ(found, std::nullopt);
}
