/*
 * Tests DemucsProcessor: reading progress from Demucs output, choosing devices from a torch probe,
 * running a separation through a fake python and a fake ffmpeg converter, reporting failures, and
 * cleaning up. The fixture installs the fake at PythonEnvironment::pythonPath so the processor
 * finds it, and seeds four old stems reading "old" in the track's htdemucs folder. Each test
 * steers the fakes with FAKE_* environment variables kept in `variables_`. The separation tests
 * check that stems are built in a ".partial" work folder and only then replace the old set, that
 * failures leave the old set untouched, and that links or files under the work-folder names are
 * removed without touching what they point to.
 */
#include "processing/DemucsProcessor.h"

#include "core/DebugLog.h"
#include "core/LibraryFolders.h"
#include "core/Track.h"
#include "processing/PythonEnvironment.h"
#include "support/FakeTools.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

using namespace velvora;
using velvora::test::awaitFuture;
using velvora::test::debugLogMessages;
using velvora::test::ScopedDataHome;
using velvora::test::ScopedEnvironmentVariable;
using velvora::test::writeFakeConverter;
using velvora::test::writeFakePython;

namespace {

// Returns an empty string when the file cannot be opened, so a missing stem compares unequal to
// "old" instead of aborting the test.
QString readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void writeFile(const QString& path, const QByteArray& content)
{
    // Creates the parent folders first, so nested paths such as a stem under htdemucs can be
    // written in one call.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// A venv whose python is the fake, a fake ffmpeg, and the stems of an earlier separation.
class DemucsProcessorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DebugLog::shared().setText(QString());
        // The fake is written under a temporary name and then renamed onto the interpreter path,
        // so the processor runs it exactly where a real environment's python would be.
        const QString venvBin = QFileInfo(PythonEnvironment::pythonPath()).path();
        QFile::rename(
            writeFakePython(venvBin, QStringLiteral("fake")), PythonEnvironment::pythonPath());
        converter_ = writeFakeConverter(dataHome_.filePath(QStringLiteral("tools")));
        input_ = dataHome_.filePath(QStringLiteral("Media/My Song.m4a"));
        writeFile(input_, "audio");
        // The htdemucs subfolder of the track's output folder is where a successful separation
        // installs its stems, as the path checks in the tests below show.
        oldStems_
            = QDir(DemucsProcessor::outputFolder(trackId_)).filePath(QStringLiteral("htdemucs"));
        for (const char* stem : {"drums", "bass", "vocals", "other"})
            writeFile(QDir(oldStems_).filePath(QString::fromLatin1(stem) + ".mp3"), "old");
    }

    void TearDown() override
    {
        // Pops from the back so the variables are restored in the reverse order they were set; a
        // name set twice thus ends at its value from before the test.
        while (!variables_.empty())
            variables_.pop_back();
    }

    void set(const char* name, const QByteArray& value)
    {
        variables_.push_back(std::make_unique<ScopedEnvironmentVariable>(name, value));
    }

    // The progress callback may run on another thread, so it appends under `mutex_`, and readers
    // take the same lock before looking at the vector.
    QFuture<Stems> separate(std::vector<double>* progress = nullptr)
    {
        DemucsProcessor processor(PythonEnvironment::pythonPath(), converter_);
        return awaitFuture(processor.separate(input_, trackId_, [this, progress](double fraction) {
            QMutexLocker locker(&mutex_);
            if (progress)
                progress->push_back(fraction);
        }));
    }

    // Counts exact occurrences of the fallback log line, which the processor writes when the cuda
    // run fails and it retries.
    int fallbackLines() const
    {
        return static_cast<int>(debugLogMessages().count(
            QStringLiteral("Demucs auf cuda fehlgeschlagen – versuche Fallback …")));
    }

    bool oldStemsIntact() const
    {
        for (const char* stem : {"drums", "bass", "vocals", "other"}) {
            if (readFile(QDir(oldStems_).filePath(QString::fromLatin1(stem) + ".mp3")) != "old")
                return false;
        }
        return true;
    }

    // The work folder is the final output folder's path with ".partial" appended.
    QString workFolder() const { return DemucsProcessor::outputFolder(trackId_) + ".partial"; }

    ScopedDataHome dataHome_;
    std::vector<std::unique_ptr<ScopedEnvironmentVariable>> variables_;
    QMutex mutex_;
    QString converter_;
    QString input_;
    QString oldStems_;
    QUuid trackId_ = QUuid::createUuid();
};

// Returns the description of an error of the expected type, "unexpected: " plus `what()` for any
// other std::exception, or "no failure" when the future holds stems.
template <typename Error> QString failureOf(QFuture<Stems> future)
{
    try {
        future.result();
    } catch (const Error& error) {
        return error.description();
    } catch (const std::exception& other) {
        return QStringLiteral("unexpected: ") + QString::fromUtf8(other.what());
    }
    return QStringLiteral("no failure");
}

} // namespace

// Only a number directly followed by "%|" counts, and only the first match is used. For example,
// "12%|# 13%|##" gives 0.12. 150% gives 1.5 without clamping, a space before or after the percent
// sign rejects the chunk, and a number too large to read gives no value.
TEST(DemucsProgress, FirstPercentFollowedByABar)
{
    struct Case {
        const char* chunk;
        std::optional<double> fraction;
    };
    const Case cases[] = {
        {" 45%|#####     | 12/30", 0.45},
        {"12%|# 13%|##", 0.12},
        {"100%|##########|", 1.0},
        {"150%|", 1.5},
        {"45% |", std::nullopt},
        {"45 %|", std::nullopt},
        {"99999999999999999999%|", std::nullopt},
        {"no progress here", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DemucsProcessor::parseProgress(QString::fromUtf8(c.chunk)), c.fraction)
            << c.chunk;
}

// The probe reports cuda and the cuda run exits 3, so the processor falls back to cpu, which
// succeeds. PATH is narrowed so that the fake can record the PATH each Demucs run sees.
TEST_F(DemucsProcessorTest, CudaFailsCpuSucceedsAndReplacesTheOldStems)
{
    set("FAKE_TORCH_DEVICE", "cuda");
    set("FAKE_DEMUCS_EXIT_CUDA", "3");
    const QString pathLog = dataHome_.filePath("demucs-path.txt");
    set("FAKE_DEMUCS_ENV", pathLog.toUtf8());
    set("PATH", "/usr/bin:/bin");
    std::vector<double> progress;
    const Stems stems = separate(&progress).result();

    const QString folder = oldStems_;
    EXPECT_EQ(stems.trackId, trackId_);
    EXPECT_EQ(stems.modelVersion, QStringLiteral("htdemucs-v4"));
    EXPECT_EQ(stems.drumsURL.localPath(), folder + "/drums.mp3");
    EXPECT_EQ(stems.otherURL.localPath(), folder + "/other.mp3");
    // The content "bass cpu" shows the installed stems come from the cpu run.
    EXPECT_EQ(readFile(stems.bassURL.localPath()), QStringLiteral("bass cpu\n"));
    EXPECT_EQ(fallbackLines(), 1);
    // Neither the work folder nor the converted WAV remains after a successful separation.
    EXPECT_FALSE(QFileInfo::exists(workFolder()));
    EXPECT_FALSE(QFileInfo::exists(DemucsProcessor::outputFolder(trackId_) + "/_input.wav"));
    // Both runs got the tool environment.
    EXPECT_EQ(readFile(pathLog),
        QStringLiteral("/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin\n").repeated(2));

    // Progress starts again with the cpu run (whose two figures may arrive as one chunk).
    QMutexLocker locker(&mutex_);
    ASSERT_GE(progress.size(), 2u);
    // 0.30 comes from the failed cuda run and 0.12 from the cpu run. The size limits allow the cpu
    // run's two figures to arrive as one chunk, which parseProgress reads as its first figure.
    EXPECT_EQ(progress[0], 0.30);
    EXPECT_EQ(progress[1], 0.12);
    EXPECT_LE(progress.size(), 3u);

    const QStringList log = debugLogMessages();
    // The job line comes first, then the converter call: it takes the first audio stream and
    // writes 16-bit PCM WAV into the work folder, with "file:" in front of both paths.
    EXPECT_EQ(log.value(0), QStringLiteral("Demucs-Job: My Song.m4a"));
    EXPECT_EQ(log.value(1),
        QStringLiteral("$ ffmpeg -nostdin -hide_banner -loglevel error -y -i file:") + input_
            + " -map 0:a:0 -c:a pcm_s16le -f wav file:" + workFolder() + "/_input.wav");
    EXPECT_TRUE(log.contains(QStringLiteral("$ python -m demucs --out ") + workFolder()
        + " -n htdemucs -d cpu --mp3 --mp3-bitrate 320 --filename {stem}.{ext} " + workFolder()
        + "/_input.wav"));
}

TEST(DemucsDevices, CudaOnlyWhenTheProbeReportsIt)
{
    // Builds a finished probe with the given exit code and stdout and an empty stderr.
    const auto answer = [](int exitCode, const char* output) {
        return std::optional<ProcessResult>(ProcessResult{exitCode, QString::fromUtf8(output), {}});
    };
    const QStringList cudaFirst{QStringLiteral("cuda"), QStringLiteral("cpu")};
    const QStringList cpuOnly{QStringLiteral("cpu")};
    const struct {
        const char* name;
        std::optional<ProcessResult> probe;
        QStringList devices;
    } cases[] = {
        {"cuda", answer(0, "cuda\n"), cudaFirst},
        {"a warning before the answer", answer(0, "UserWarning: ...\ncuda\n"), cudaFirst},
        {"cpu", answer(0, "cpu\n"), cpuOnly},
        {"cuda named, but the probe failed", answer(1, "cuda\n"), cpuOnly},
        {"no answer", answer(0, ""), cpuOnly},
        {"never started", std::nullopt, cpuOnly},
    };
    // Cuda is offered, and tried first, only when the probe exited 0 and a line of its output
    // reads cuda; warnings before that line are skipped. A failed, silent or never-started probe
    // leaves only cpu.
    for (const auto& c : cases)
        EXPECT_EQ(DemucsProcessor::devicesFromProbe(c.probe), c.devices) << c.name;
}

// The environment's torch is asked once per separation; Demucs runs on what it reports, and
// never on a device it cannot have.
TEST_F(DemucsProcessorTest, TheEnvironmentsTorchChoosesTheDevice)
{
    const struct {
        const char* name;
        std::vector<std::pair<const char*, QByteArray>> variables;
        QStringList devicesRun;
    } cases[] = {
        {"no CUDA", {}, {QStringLiteral("cpu")}},
        {"CUDA", {{"FAKE_TORCH_DEVICE", "cuda"}}, {QStringLiteral("cuda")}},
        {"torch missing", {{"FAKE_TORCH_EXIT", "1"}, {"FAKE_TORCH_DEVICE", "cuda"}},
            {QStringLiteral("cpu")}},
    };
    const QString calls = dataHome_.filePath(QStringLiteral("calls.txt"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(calls);
        DebugLog::shared().setText(QString());
        set("FAKE_CALLS", calls.toUtf8());
        for (const auto& [name, value] : c.variables)
            set(name, value);
        EXPECT_EQ(
            failureOf<DemucsProcessor::DemucsError>(separate()), QStringLiteral("no failure"));
        QStringList devicesRun;
        int probes = 0;
        // The fake logs each call's arguments to FAKE_CALLS. In "-m demucs --out <dir> -n htdemucs
        // -d <device> ...", word 1 is "demucs" and word 7 is the device; probe calls start with
        // "-c import torch".
        for (const QString& call : readFile(calls).split(u'\n', Qt::SkipEmptyParts)) {
            const QStringList words = call.split(u' ');
            if (words.value(1) == QStringLiteral("demucs"))
                devicesRun << words.value(7);
            probes += call.startsWith(QStringLiteral("-c import torch")) ? 1 : 0;
        }
        EXPECT_EQ(probes, 1);
        EXPECT_EQ(devicesRun, c.devicesRun);
        EXPECT_EQ(fallbackLines(), 0);
        // Variables are dropped after each case so the next case starts from the plain
        // environment; TearDown clears whatever the last case left.
        while (!variables_.empty())
            variables_.pop_back();
    }
}

TEST_F(DemucsProcessorTest, FailuresLeaveTheOldStemsIntact)
{
    const QString longError = QString(500, u'x');
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, QByteArray>> variables;
        QString expected;
        int fallbackLines;
    };
    // When both devices fail, the message carries the cpu run's exit code and its output. A
    // converter that exits 0 but writes no file still fails. 500 x's after the 39-character
    // conversion prefix make 539 characters of detail, and only the last 400 of them, all x, are
    // kept.
    const Case cases[] = {
        {"both devices fail",
            {{"FAKE_TORCH_DEVICE", "cuda"}, {"FAKE_DEMUCS_EXIT_CUDA", "3"},
                {"FAKE_DEMUCS_EXIT_CPU", "4"}},
            "Demucs ist fehlgeschlagen (Exit 4).  30%|#\ndemucs cpu failed\n", 1},
        {"bass missing", {{"FAKE_DEMUCS_SKIP", "bass"}}, "Erwartete Stem-Datei fehlt: bass", 0},
        {"converter fails", {{"FAKE_CONVERT_EXIT", "1"}, {"FAKE_CONVERT_STDERR", "Invalid data"}},
            "Demucs ist fehlgeschlagen (Exit 1). Konvertierung nach WAV fehlgeschlagen. Invalid "
            "data",
            0},
        {"converter writes nothing", {{"FAKE_CONVERT_NOFILE", "1"}},
            "Demucs ist fehlgeschlagen (Exit 0). Konvertierung nach WAV fehlgeschlagen. ", 0},
        {"long converter error pushes the prefix out",
            {{"FAKE_CONVERT_EXIT", "1"}, {"FAKE_CONVERT_STDERR", longError.toUtf8()}},
            "Demucs ist fehlgeschlagen (Exit 1). " + QString(400, u'x'), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DebugLog::shared().setText(QString());
        for (const auto& [name, value] : c.variables)
            set(name, value);
        EXPECT_EQ(failureOf<DemucsProcessor::DemucsError>(separate()), c.expected);
        EXPECT_EQ(fallbackLines(), c.fallbackLines);
        EXPECT_TRUE(oldStemsIntact());
        // After a fallback, the converted WAV must be gone from the work folder as well.
        if (c.fallbackLines) {
            EXPECT_FALSE(QFileInfo::exists(workFolder() + "/_input.wav"));
        }
        while (!variables_.empty())
            variables_.pop_back();
    }
}

// Demucs writes into htdemucs/_input here, and the Stems point into that subfolder, while the flat
// old set is removed on install.
TEST_F(DemucsProcessorTest, StemsInASubfolderOfTheModelFolder)
{
    set("FAKE_DEMUCS_SUBDIR", "_input");
    const Stems stems = separate().result();
    EXPECT_EQ(stems.vocalsURL.localPath(), oldStems_ + "/_input/vocals.mp3");
    EXPECT_EQ(readFile(stems.vocalsURL.localPath()), QStringLiteral("vocals cpu\n"));
    EXPECT_FALSE(QFileInfo::exists(oldStems_ + "/drums.mp3")); // the old set is gone
}

TEST_F(DemucsProcessorTest, NothingToRunWithoutInterpreterOrConverter)
{
    // A missing interpreter is reported before anything else happens: no work folder is created.
    DemucsProcessor withoutPython(dataHome_.filePath("nowhere/python"), converter_);
    EXPECT_EQ(failureOf<DemucsProcessor::DemucsError>(
                  awaitFuture(withoutPython.separate(input_, trackId_))),
        QStringLiteral(
            "Python-Environment nicht gefunden. Bitte zuerst die Stem-Verarbeitung einrichten."));
    EXPECT_FALSE(QFileInfo::exists(workFolder()));

    // A missing converter fails when its process cannot be started, and that RunError passes
    // through unchanged.
    DemucsProcessor withoutConverter(
        PythonEnvironment::pythonPath(), dataHome_.filePath("nowhere/ffmpeg"));
    EXPECT_TRUE(
        failureOf<ProcessRunner::RunError>(awaitFuture(withoutConverter.separate(input_, trackId_)))
            .startsWith(QStringLiteral("Prozess konnte nicht gestartet werden: ")));
    EXPECT_TRUE(oldStemsIntact());
}

// Names in the Stems folder that a restored backup or a sync tool may have turned into links to
// folders elsewhere, or into plain files. A separation removes them as they are and never writes
// into or empties the folder they point to.
TEST_F(DemucsProcessorTest, LinksAndFilesUnderTheStemsNamesAreNeverFollowed)
{
    struct Case {
        const char* name;
        const char* suffix; // appended to the track's folder
        bool link; // else a plain file stands there
    };
    const Case cases[] = {
        {"the track's folder links elsewhere", "", true},
        {"the work folder links elsewhere", ".partial", true},
        {"the retired folder links elsewhere", ".old", true},
        {"a file takes the work folder's name", ".partial", false},
    };
    const QString finalFolder = DemucsProcessor::outputFolder(trackId_);
    const QString elsewhere = dataHome_.filePath(QStringLiteral("Elsewhere"));
    // Removes real folders recursively, but only unlinks links and files, so clearing a planted
    // link never empties the folder elsewhere.
    const auto clear = [](const QString& path) {
        const QFileInfo entry(path);
        if (entry.isDir() && !entry.isSymLink())
            QDir(path).removeRecursively();
        else
            QFile::remove(path);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* suffix : {"", ".partial", ".old"})
            clear(finalFolder + QString::fromLatin1(suffix));
        clear(elsewhere);
        writeFile(oldStems_ + "/drums.mp3", "old");
        writeFile(elsewhere + "/htdemucs/drums.mp3", "precious");
        writeFile(elsewhere + "/notes.txt", "precious");
        const QString planted = finalFolder + QString::fromLatin1(c.suffix);
        clear(planted);
        if (c.link)
            ASSERT_TRUE(QFile::link(elsewhere, planted));
        else
            writeFile(planted, "stray");

        // Any error at all, not only a FileError, fails this check, because failureOf turns other
        // exceptions into an "unexpected" text.
        EXPECT_EQ(failureOf<DemucsProcessor::FileError>(separate()), QStringLiteral("no failure"));

        EXPECT_EQ(readFile(elsewhere + "/htdemucs/drums.mp3"), QStringLiteral("precious"));
        EXPECT_EQ(readFile(elsewhere + "/notes.txt"), QStringLiteral("precious"));
        // Elsewhere must still hold exactly its two entries, so nothing was written into it and
        // nothing was removed from it.
        EXPECT_EQ(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 2);
        const QFileInfo installed(finalFolder);
        EXPECT_TRUE(installed.isDir() && !installed.isSymLink());
        EXPECT_EQ(readFile(oldStems_ + "/drums.mp3"), QStringLiteral("drums cpu\n"));
        for (const char* leftover : {".partial", ".old"}) {
            const QFileInfo entry(finalFolder + QString::fromLatin1(leftover));
            // `exists()` follows links and is false for a dangling one, so `isSymLink()` is
            // checked as well to catch a link left behind.
            EXPECT_FALSE(entry.exists() || entry.isSymLink()) << leftover;
        }
    }
}

// An empty folder reports the output folder itself as the missing stem. With only drums under
// htdemucs/song, bass is the stem reported missing, which shows that stems are found in a
// subfolder of the model folder.
TEST(DemucsCollect, MissingModelFolderOrStem)
{
    QTemporaryDir dir;
    const QUuid id = QUuid::createUuid();
    try {
        (void)DemucsProcessor::collectStems(dir.path(), id);
        FAIL();
    } catch (const DemucsProcessor::DemucsError& error) {
        EXPECT_EQ(
            error.description(), QStringLiteral("Erwartete Stem-Datei fehlt: Ausgabeverzeichnis"));
    }
    writeFile(dir.filePath("htdemucs/song/drums.mp3"), "d");
    try {
        (void)DemucsProcessor::collectStems(dir.path(), id);
        FAIL();
    } catch (const DemucsProcessor::DemucsError& error) {
        EXPECT_EQ(error.stem(), QStringLiteral("bass"));
    }
}

TEST_F(DemucsProcessorTest, LeftoverWorkFoldersAreClearedWithoutFollowingLinks)
{
    const QDir stems(LibraryFolders::stems());
    // What a killed separation left: a work folder with the converted audio and half the stems.
    writeFile(QDir(workFolder()).filePath(QStringLiteral("_input.wav")), "RIFF");
    // Half the stems in the work folder, so clearing has to remove a non-empty folder.
    writeFile(QDir(workFolder()).filePath(QStringLiteral("htdemucs/drums.mp3")), "half");
    // Another track's work folder is a link to a folder elsewhere, whose content must stay.
    const QString decoy = dataHome_.filePath(QStringLiteral("shared/precious.txt"));
    writeFile(decoy, "keep");
    const QString linked = stems.filePath(uuidText(QUuid::createUuid()) + ".partial");
    ASSERT_TRUE(QFile::link(QFileInfo(decoy).path(), linked));
    // Names the program never makes stay.
    const QString foreign = stems.filePath(QStringLiteral("notes.partial/a.txt"));
    writeFile(foreign, "foreign");

    DemucsProcessor::clearLeftovers();

    EXPECT_FALSE(QFileInfo::exists(workFolder()));
    // The link itself is removed, while the file it led to keeps its content.
    EXPECT_FALSE(QFileInfo(linked).isSymLink());
    EXPECT_EQ(readFile(decoy), "keep");
    // A ".partial" name that is not a track id followed by ".partial" is left alone, as is a
    // finished track's stems folder.
    EXPECT_EQ(readFile(foreign), "foreign");
    EXPECT_TRUE(oldStemsIntact());
}
