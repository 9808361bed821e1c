/*
 * Separates a track into drums, bass, vocals and other MP3 stems with demucs run through the
 * Python environment. separate makes a fresh work folder beside the track's stem folder and
 * converts the audio there to a 16-bit WAV with the converter. It then fetches the interpreter's
 * environment, probes for a CUDA device, and runs demucs on each device in turn until one succeeds
 * or none is left. A finished work folder is checked for all four stems before install swaps it
 * into place; the result is then read again from the final folder. One Separation, shared by every
 * continuation, carries the job's state and the promise that each path finishes.
 */
#include "processing/DemucsProcessor.h"

#include "core/DebugLog.h"
#include "core/LibraryFolders.h"
#include "core/SafeRemove.h"
#include "core/Track.h"
#include "processing/ProcessRunner.h"
#include "processing/PythonEnvironment.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QPromise>
#include <QRegularExpression>
#include <QStandardPaths>
#include <filesystem>
#include <memory>
#include <system_error>

namespace velvora {

namespace {

// Only the last 400 characters of demucs' standard error go into processFailed's description.
constexpr qsizetype errorTailCharacters = 400;
// Asks the environment's torch whether a CUDA device is usable. "mps" exists only on Apple
// hardware, so Linux never asks for it.
const QString deviceProbe
    = QStringLiteral("import torch; print('cuda' if torch.cuda.is_available() else 'cpu')");
// Passed to demucs with -n, and also the folder under which collectStems looks for its output.
const QString modelFolderName = QStringLiteral("htdemucs");
const QString wavName = QStringLiteral("_input.wav");
// New stems are built here, beside the track's folder, and moved into place only when complete.
const QString workSuffix = QStringLiteral(".partial");
// Old stems wait under this suffix while install moves the new folder into place.
const QString retiredSuffix = QStringLiteral(".old");

// One separation's state. Each continuation holds it by shared_ptr, so it lives until the last of
// them has run.
struct Separation {
    QString pythonPath;
    QString converterPath;
    QString audioPath;
    QUuid trackId;
    QString workFolder;
    QString finalFolder;
    QString wavPath;
    ProcessRunner::Environment environment;
    QStringList devices;
    DemucsProcessor::ProgressHandler onProgress;
    QPromise<Stems> promise;

    // Finishes the promise, so every caller returns right after calling it and adds no result
    // afterwards.
    void fail(const std::exception_ptr& error)
    {
        promise.setException(error);
        promise.finish();
    }

    // Wraps an error value. An std::exception_ptr argument picks the overload above, which matches
    // it exactly without a template.
    template <typename Error> void fail(const Error& error)
    {
        fail(std::make_exception_ptr(error));
    }
};

// Moves the entry at `from` itself, also a link whose target is gone (QDir::rename looks through
// links and refuses those, leaving them in the way).
bool moveEntry(const QString& from, const QString& to)
{
    // The error_code overload never throws; any failure only turns into false.
    std::error_code error;
    std::filesystem::rename(
        QFile::encodeName(from).toStdString(), QFile::encodeName(to).toStdString(), error);
    return !error;
}

// Also true for a link, whatever it points to.
bool entryExists(const QString& path)
{
    std::error_code error;
    // symlink_status does not follow a link, so a link to a missing target counts as present. An
    // error reading the entry counts as absent.
    return std::filesystem::exists(
        std::filesystem::symlink_status(QFile::encodeName(path).toStdString(), error));
}

// Replaces the track's folder by the finished work folder. The old stems are moved aside first
// and put back when the new folder cannot take their place. What stands at the track's name may
// be a link to a folder elsewhere; it is moved and removed as a link, never emptied.
void install(const Separation& job)
{
    // For the folder <id>, a stale <id>.old is cleared first so the current stems have somewhere
    // to go. The current stems then become <id>.old, and the work folder becomes <id>.
    const QString retired = job.finalFolder + retiredSuffix;
    // When the stale folder cannot be cleared, the call stops before the current stems are
    // touched.
    if (!SafeRemove::removeTree(retired))
        throw DemucsProcessor::FileError(
            QStringLiteral("Alte Stems konnten nicht ersetzt werden: ") + job.finalFolder);
    const bool hadOld = entryExists(job.finalFolder);
    if (hadOld && !moveEntry(job.finalFolder, retired))
        throw DemucsProcessor::FileError(
            QStringLiteral("Alte Stems konnten nicht ersetzt werden: ") + job.finalFolder);
    // When the new folder cannot be moved in, the old stems are moved back to their name before
    // the error is thrown.
    if (!moveEntry(job.workFolder, job.finalFolder)) {
        if (hadOld)
            moveEntry(retired, job.finalFolder);
        throw DemucsProcessor::FileError(
            QStringLiteral("Neue Stems konnten nicht abgelegt werden: ") + job.finalFolder);
    }
    // A leftover is cleared by the next separation of this track.
    (void)SafeRemove::removeTree(retired);
}

// Tries job->devices from `index` on; each nonzero exit moves to the next device while one is
// left.
void runDevice(const std::shared_ptr<Separation>& job, qsizetype index)
{
    const QString device = job->devices.at(index);
    // With --mp3 and --filename "{stem}.{ext}", demucs writes drums.mp3, bass.mp3, vocals.mp3 and
    // other.mp3, the names collectStems requires, at 320 kbit/s.
    const QStringList arguments{QStringLiteral("-m"), QStringLiteral("demucs"),
        QStringLiteral("--out"), job->workFolder, QStringLiteral("-n"), modelFolderName,
        QStringLiteral("-d"), device, QStringLiteral("--mp3"), QStringLiteral("--mp3-bitrate"),
        QStringLiteral("320"), QStringLiteral("--filename"), QStringLiteral("{stem}.{ext}"),
        job->wavPath};
    // Output chunks without a percentage leave progress unchanged.
    auto onOutput = [job](const QString& chunk) {
        if (!job->onProgress)
            return;
        if (const auto fraction = DemucsProcessor::parseProgress(chunk))
            job->onProgress(*fraction);
    };
    ProcessRunner::run(job->pythonPath, arguments, job->environment, onOutput)
        .then([job, index, device](QFuture<ProcessResult> finished) {
            ProcessResult result;
            try {
                result = finished.result();
            } catch (...) {
                // A run that could not be carried out is not retried on the next device.
                job->fail(std::current_exception()); // the WAV file stays for a look
                return;
            }
            // With devices {cuda, cpu}, a CUDA run that exits with 1 leads to index 1, the CPU. A
            // CPU failure reaches processFailed below.
            if (result.exitCode != 0 && index + 1 < job->devices.size()) {
                DebugLog::logOnMainActor(QStringLiteral("Demucs auf ") + device
                    + QStringLiteral(" fehlgeschlagen – versuche Fallback …"));
                runDevice(job, index + 1);
                return;
            }
            // Removed once no further device will be tried, whether demucs succeeded or not.
            QFile::remove(job->wavPath);
            if (result.exitCode != 0) {
                job->fail(DemucsProcessor::DemucsError::processFailed(
                    result.exitCode, result.standardError));
                return;
            }
            try {
                (void)DemucsProcessor::collectStems(job->workFolder, job->trackId);
                install(*job);
                // Collected again so the stems' locations name the installed folder, not the
                // renamed work folder.
                job->promise.addResult(
                    DemucsProcessor::collectStems(job->finalFolder, job->trackId));
                job->promise.finish();
            } catch (...) {
                job->fail(std::current_exception());
            }
        });
}

// The probe's answer decides the devices; a probe that cannot run leaves the CPU, which
// always works.
void chooseDevices(const std::shared_ptr<Separation>& job)
{
    ProcessRunner::run(job->pythonPath, {QStringLiteral("-c"), deviceProbe}, job->environment)
        .then([job](QFuture<ProcessResult> finished) {
            std::optional<ProcessResult> probe;
            try {
                probe = finished.result();
            } catch (...) {
                // An empty probe leads devicesFromProbe to choose the CPU alone.
                probe.reset(); // the runner has logged why
            }
            job->devices = DemucsProcessor::devicesFromProbe(probe);
            runDevice(job, 0);
        });
}

} // namespace

// Only the last line of the trimmed output counts. "UserWarning …\ncuda\n" gives cuda then cpu,
// while "cpu", a nonzero exit or no probe gives the CPU alone.
QStringList DemucsProcessor::devicesFromProbe(const std::optional<ProcessResult>& probe)
{
    const bool cuda = probe && probe->exitCode == 0
        && probe->standardOutput.trimmed().split(u'\n').constLast().trimmed()
            == QStringLiteral("cuda");
    if (cuda)
        return {QStringLiteral("cuda"), QStringLiteral("cpu")};
    return {QStringLiteral("cpu")};
}

DemucsProcessor::DemucsError::DemucsError(
    Kind kind, int exitCode, QString standardError, QString stem)
    : kind_(kind)
    , exitCode_(exitCode)
    , standardError_(std::move(standardError))
    , stem_(std::move(stem))
    , what_(description().toUtf8())
{
}

DemucsProcessor::DemucsError DemucsProcessor::DemucsError::processFailed(
    int exitCode, const QString& standardError)
{
    return DemucsError(Kind::processFailed, exitCode, standardError, {});
}

DemucsProcessor::DemucsError DemucsProcessor::DemucsError::outputMissing(const QString& stem)
{
    return DemucsError(Kind::outputMissing, 0, {}, stem);
}

DemucsProcessor::DemucsError DemucsProcessor::DemucsError::pythonNotFound()
{
    return DemucsError(Kind::pythonNotFound, 0, {}, {});
}

// For example exit 1 gives "Demucs ist fehlgeschlagen (Exit 1). " followed by the tail of standard
// error.
QString DemucsProcessor::DemucsError::description() const
{
    switch (kind_) {
    case Kind::processFailed:
        return QStringLiteral("Demucs ist fehlgeschlagen (Exit ") + QString::number(exitCode_)
            + QStringLiteral("). ")
            + ProcessRunner::lastCharacters(standardError_, errorTailCharacters);
    case Kind::outputMissing:
        return QStringLiteral("Erwartete Stem-Datei fehlt: ") + stem_;
    case Kind::pythonNotFound:
        return QStringLiteral(
            "Python-Environment nicht gefunden. Bitte zuerst die Stem-Verarbeitung einrichten.");
    }
    return {};
}

DemucsProcessor::FileError::FileError(QString description)
    : description_(std::move(description))
    , what_(description_.toUtf8())
{
}

DemucsProcessor::DemucsProcessor(QString pythonPath, QString converterPath)
    : pythonPath_(std::move(pythonPath))
    , converterPath_(std::move(converterPath))
{
}

// Searches PATH. When nothing is found, the fixed path is returned without checking that it
// exists, and a missing converter shows only when it is run.
QString DemucsProcessor::defaultConverterPath()
{
    const QString found = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    return found.isEmpty() ? QStringLiteral("/usr/bin/ffmpeg") : found;
}

QString DemucsProcessor::outputFolder(const QUuid& trackId)
{
    return QDir(LibraryFolders::stems()).filePath(uuidText(trackId));
}

QFuture<Stems> DemucsProcessor::separate(
    const QString& audioPath, const QUuid& trackId, ProgressHandler onProgress) const
{
    // Made before any check so that each early failure already has a promise to fail.
    auto job = std::make_shared<Separation>();
    job->promise.start();
    QFuture<Stems> future = job->promise.future();

    // Only the interpreter's existence is checked here; whether demucs is installed shows when it
    // runs.
    if (!QFileInfo::exists(pythonPath_)) {
        job->fail(DemucsError::pythonNotFound());
        return future;
    }
    job->pythonPath = pythonPath_;
    job->converterPath = converterPath_;
    job->audioPath = audioPath;
    job->trackId = trackId;
    job->onProgress = std::move(onProgress);
    job->finalFolder = outputFolder(trackId);
    job->workFolder = job->finalFolder + workSuffix;
    job->wavPath = QDir(job->workFolder).filePath(wavName);

    // Whatever an earlier, failed separation left under the work folder's name goes, and the
    // stems are built in a folder made now, never through a link or into a stranger's folder;
    // the track's own folder is not touched until the new stems are complete.
    if (!SafeRemove::makeFreshFolder(job->workFolder)) {
        job->fail(
            FileError(QStringLiteral("Ordner konnte nicht angelegt werden: ") + job->workFolder));
        return future;
    }

    DebugLog::logOnMainActor(QStringLiteral("Demucs-Job: ") + QFileInfo(audioPath).fileName());

    // The "file:" prefix makes ffmpeg read and write the paths as plain files whatever they
    // contain. -map 0:a:0 takes only the first audio stream, -y overwrites, and -nostdin keeps
    // ffmpeg from reading input.
    const QStringList convert{QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"),
        QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"),
        QStringLiteral("-i"), QStringLiteral("file:") + audioPath, QStringLiteral("-map"),
        QStringLiteral("0:a:0"), QStringLiteral("-c:a"), QStringLiteral("pcm_s16le"),
        QStringLiteral("-f"), QStringLiteral("wav"), QStringLiteral("file:") + job->wavPath};
    // The converter runs without the Python environment, which is fetched only after the WAV
    // exists.
    ProcessRunner::run(converterPath_, convert).then([job](QFuture<ProcessResult> finished) {
        ProcessResult result;
        try {
            result = finished.result();
        } catch (...) {
            job->fail(std::current_exception());
            return;
        }
        // A zero exit without the WAV file also counts as a failed conversion.
        if (result.exitCode != 0 || !QFileInfo::exists(job->wavPath)) {
            job->fail(DemucsError::processFailed(result.exitCode,
                QStringLiteral("Konvertierung nach WAV fehlgeschlagen. ") + result.standardError));
            return;
        }
        PythonEnvironment::processEnvironment(job->pythonPath)
            .then([job](const ProcessRunner::Environment& environment) {
                job->environment = environment;
                chooseDevices(job);
            });
    });
    return future;
}

// "foo.partial" is skipped because it parses to a null id. A UUID written in another form fails
// the round trip through uuidText and is skipped as well.
void DemucsProcessor::clearLeftovers()
{
    const QDir stems(LibraryFolders::stems());
    // Only names the program makes: a shared or linked Stems folder may hold strangers' files.
    const QStringList names = stems.entryList(QStringList{QStringLiteral("*") + workSuffix},
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        const QUuid id = QUuid::fromString(name.chopped(workSuffix.size()));
        if (id.isNull() || name != uuidText(id) + workSuffix)
            continue;
        const QString path = stems.filePath(name);
        // A tree that cannot be removed is left without a log entry.
        if (SafeRemove::removeTree(path))
            DebugLog::logOnMainActor(QStringLiteral("Unfertige Stems entfernt: ") + name);
    }
}

// Reads the first "NN%|" in a chunk, so "45%|███" gives 0.45 and a bare "45%" gives none.
std::optional<double> DemucsProcessor::parseProgress(const QString& chunk)
{
    static const QRegularExpression pattern(QStringLiteral("(\\d+)%\\|"));
    if (!pattern.isValid())
        return std::nullopt;
    const QRegularExpressionMatch match = pattern.match(chunk);
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const qlonglong percent = match.captured(1).toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return static_cast<double>(percent) / 100.0;
}

Stems DemucsProcessor::collectStems(const QString& folder, const QUuid& trackId)
{
    // Output directly under htdemucs is used first. Otherwise the first subfolder in unsorted
    // directory order wins, whatever its name.
    const QDir modelRoot(QDir(folder).filePath(modelFolderName));
    QString modelFolder;
    if (QFileInfo::exists(modelRoot.filePath(QStringLiteral("drums.mp3")))) {
        modelFolder = modelRoot.path();
    } else {
        // Demucs may add a folder of its own (named after the input); the first listed wins.
        const QFileInfoList entries = modelRoot.entryInfoList(
            QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Unsorted);
        if (!entries.isEmpty())
            modelFolder = entries.first().filePath();
    }
    if (modelFolder.isEmpty())
        throw DemucsError::outputMissing(QStringLiteral("Ausgabeverzeichnis"));

    const QDir model(modelFolder);
    Stems stems;
    stems.trackId = trackId;
    stems.modelVersion = QString::fromLatin1(modelVersion);
    // Every stem must exist; the first missing one, say bass, is named in outputMissing("bass")
    // and no Stems is returned.
    const std::array<std::pair<const char*, Location*>, 4> files{{
        {"drums", &stems.drumsURL},
        {"bass", &stems.bassURL},
        {"vocals", &stems.vocalsURL},
        {"other", &stems.otherURL},
    }};
    for (const auto& [name, location] : files) {
        const QString path = model.filePath(QString::fromLatin1(name) + QStringLiteral(".mp3"));
        if (!QFileInfo::exists(path))
            throw DemucsError::outputMissing(QString::fromLatin1(name));
        *location = Location::fromLocalFile(path);
    }
    return stems;
}

} // namespace velvora
