#include "processing/PythonEnvironment.h"

#include "core/LibraryFolders.h"
#include "core/SafeRemove.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QPromise>
#include <QSet>
#include <functional>
#include <stdexcept>

namespace velvora {

namespace {

const QString certifiQuery = QStringLiteral("import certifi; print(certifi.where())");
const QString importTest = QStringLiteral("import demucs, beat_this");
const QStringList toolFolders{
    QStringLiteral("/opt/homebrew/bin"), QStringLiteral("/usr/local/bin")};
const QString fallbackSearchPath = QStringLiteral("/usr/bin:/bin");

// "▶︎": U+25B6 with the text-presentation selector.
const QString heading = QStringLiteral("\u25B6\uFE0E ");

QFuture<std::optional<QString>> queryCertifi(const QString& interpreter)
{
    return ProcessRunner::run(interpreter, {QStringLiteral("-c"), certifiQuery})
        .then([](QFuture<ProcessResult> finished) -> std::optional<QString> {
            try {
                const ProcessResult result = finished.result();
                if (result.exitCode != 0)
                    return std::nullopt;
                const QString path = result.standardOutput.trimmed();
                if (path.isEmpty())
                    return std::nullopt;
                return path;
            } catch (const std::exception&) {
                return std::nullopt;
            }
        });
}

// What pip writes when it cannot reach the package index (its network library's errors).
bool indexUnreachable(const ProcessResult& result)
{
    static const QStringList marks{QStringLiteral("NewConnectionError"),
        QStringLiteral("ConnectTimeoutError"), QStringLiteral("ReadTimeoutError"),
        QStringLiteral("ProxyError"), QStringLiteral("Failed to establish a new connection"),
        QStringLiteral("Temporary failure in name resolution"),
        QStringLiteral("Name or service not known"), QStringLiteral("Network is unreachable")};
    for (const QString& mark : marks) {
        if (result.standardError.contains(mark) || result.standardOutput.contains(mark))
            return true;
    }
    return false;
}

// Why the environment folder must not be built in as it stands: a link at its place or at its
// "bin" folder would lead the interpreter's files, the packages and the emptying of "--clear"
// into a folder elsewhere. Nothing when the folder is missing or a real folder of its own.
std::optional<QString> linkInEnvironment(const QString& venv)
{
    if (QFileInfo(venv).isSymLink())
        return QStringLiteral("Der Environment-Ordner ist ein Link");
    if (QFileInfo(QDir(venv).filePath(QStringLiteral("bin"))).isSymLink())
        return QStringLiteral("Der Ordner bin im Environment ist ein Link");
    return std::nullopt;
}

// Python's own SSL and the requests library each read a variable of their own.
void insertCertificates(
    PythonEnvironment::Environment& environment, const std::optional<QString>& certificatePath)
{
    if (certificatePath) {
        environment.insert(QStringLiteral("SSL_CERT_FILE"), *certificatePath);
        environment.insert(QStringLiteral("REQUESTS_CA_BUNDLE"), *certificatePath);
    }
}

QFuture<void> failedStage(const QString& description)
{
    QPromise<void> promise;
    promise.start();
    promise.setException(std::make_exception_ptr(std::runtime_error(description.toStdString())));
    promise.finish();
    return promise.future();
}

QString describe(const std::exception& error)
{
    if (const auto* run = dynamic_cast<const ProcessRunner::RunError*>(&error))
        return run->description();
    if (const auto* step = dynamic_cast<const PythonEnvironment::StepError*>(&error))
        return step->description();
    return QString::fromUtf8(error.what());
}

} // namespace

struct PythonEnvironment::SetupRun {
    QString basePython;
    // The environment's interpreter, as the folders stood when the setup started.
    QString python;
    // The environment's interpreter exists but has no pip: the venv module of the base
    // interpreter was incomplete when it was made, and it is made again.
    bool withoutPip = false;
    std::optional<QString> certificatePath;
    QList<Stage> stages;
    QPromise<void> done;
};

PythonEnvironment::StepError::StepError(int exitCode)
    : code_(exitCode)
    , what_(description().toUtf8())
{
}

QString PythonEnvironment::StepError::description() const
{
    return QStringLiteral("Schritt fehlgeschlagen (Exit ") + QString::number(code_)
        + QStringLiteral(").");
}

// The import test loads the separation tool and the beat tracker, and with them PyTorch, its
// audio part and their native libraries: several hundred megabytes of files. Warm, that takes a
// few seconds; on a cold start from a slow disk, up to about thirty. Three times that leaves room
// for a machine that is busy besides, while a check that hangs (a network drive that does not
// answer, an interpreter stuck on a lock) still ends within a minute and a half. Only the stem
// processing and the setup assistant's status wait for the check; the library is read meanwhile.
const std::chrono::seconds PythonEnvironment::defaultImportTestLimit{90};

PythonEnvironment::PythonEnvironment(QObject* parent)
    : PythonEnvironment(defaultBaseCandidates(), defaultImportTestLimit, parent)
{
}

PythonEnvironment::PythonEnvironment(
    QStringList baseCandidates, std::chrono::seconds importTestLimit, QObject* parent)
    : QObject(parent)
    , baseCandidates_(std::move(baseCandidates))
    , importTestLimit_(importTestLimit)
{
}

PythonEnvironment::~PythonEnvironment() = default;

QStringList PythonEnvironment::defaultBaseCandidates()
{
    return {QStringLiteral("/opt/homebrew/bin/python3.11"),
        QStringLiteral("/usr/local/bin/python3.11"), QStringLiteral("/opt/homebrew/bin/python3"),
        QStringLiteral("/usr/local/bin/python3"), QStringLiteral("/usr/bin/python3")};
}

QString PythonEnvironment::venvPath()
{
    return QDir(LibraryFolders::applicationSupport()).filePath(QStringLiteral("venv"));
}

QString PythonEnvironment::pythonPath()
{
    return QDir(venvPath()).filePath(QStringLiteral("bin/python"));
}

QFuture<void> PythonEnvironment::refreshStatus()
{
    if (refreshing_.isFinished()) // a QFuture made empty counts as finished
        refreshing_ = refresh(false);
    return refreshing_;
}

QFuture<void> PythonEnvironment::refresh(bool bySetup)
{
    // A refresh that overlaps a setup must not hand the status back while the setup still works
    // on the folder, or a second setup could start on it.
    auto apply = [this, bySetup](Status status, const QString& reason = {}) {
        if (setupRunning_ && !bySetup)
            return;
        setStatus(status, reason);
    };
    if (!QFileInfo::exists(pythonPath())) {
        apply(Status::notInstalled);
        return QtFuture::makeReadyFuture();
    }
    return runImportTest().then(this, [this, apply](ImportOutcome outcome) {
        switch (outcome) {
        case ImportOutcome::passed:
            apply(Status::ready);
            break;
        case ImportOutcome::failed:
            apply(Status::notInstalled);
            break;
        case ImportOutcome::timedOut:
            apply(Status::notInstalled, timedOutReason());
            break;
        }
    });
}

QFuture<PythonEnvironment::ImportOutcome> PythonEnvironment::runImportTest() const
{
    return ProcessRunner::run(
        pythonPath(), {QStringLiteral("-c"), importTest}, std::nullopt, {}, importTestLimit_)
        .then([](QFuture<ProcessResult> finished) {
            try {
                const ProcessResult result = finished.result();
                if (result.timedOut)
                    return ImportOutcome::timedOut;
                return result.exitCode == 0 ? ImportOutcome::passed : ImportOutcome::failed;
            } catch (const std::exception&) {
                return ImportOutcome::failed;
            }
        });
}

QString PythonEnvironment::timedOutReason() const
{
    const auto seconds = importTestLimit_.count();
    return QStringLiteral("Die Python-Umgebung hat nicht innerhalb von %1 %2 geantwortet.")
        .arg(seconds)
        .arg(seconds == 1 ? QStringLiteral("Sekunde") : QStringLiteral("Sekunden"));
}

std::optional<QString> PythonEnvironment::findBasePython() const
{
    for (const QString& candidate : baseCandidates_) {
        const QFileInfo info(candidate);
        if (info.isFile() && info.isExecutable())
            return candidate;
    }
    return std::nullopt;
}

QFuture<bool> PythonEnvironment::checkImports() const
{
    return runImportTest().then(
        [](ImportOutcome outcome) { return outcome == ImportOutcome::passed; });
}

QFuture<std::optional<QString>> PythonEnvironment::certifiPath() const
{
    return queryCertifi(pythonPath());
}

PythonEnvironment::Environment PythonEnvironment::sslEnvironment(
    const std::optional<QString>& certificatePath)
{
    Environment environment = ProcessRunner::currentEnvironment();
    insertCertificates(environment, certificatePath);
    return environment;
}

QString PythonEnvironment::toolSearchPath(const std::optional<QString>& programPath)
{
    QStringList entries = toolFolders;
    entries += programPath.value_or(fallbackSearchPath).split(u':', Qt::SkipEmptyParts);
    QStringList kept;
    QSet<QString> seen;
    for (const QString& entry : entries) {
        if (!seen.contains(entry)) {
            seen.insert(entry);
            kept << entry;
        }
    }
    return kept.join(u':');
}

QFuture<PythonEnvironment::Environment> PythonEnvironment::processEnvironment(
    const QString& interpreter)
{
    Environment environment = ProcessRunner::currentEnvironment();
    const QString pathName = QStringLiteral("PATH");
    environment.insert(pathName,
        toolSearchPath(environment.contains(pathName) ? std::optional(environment.value(pathName))
                                                      : std::nullopt));
    // The query itself runs with the program's unchanged environment.
    return queryCertifi(interpreter)
        .then([environment](std::optional<QString> certificates) mutable {
            insertCertificates(environment, certificates);
            return environment;
        });
}

QFuture<void> PythonEnvironment::runStep(const QString& executable, const QStringList& arguments,
    std::optional<Environment> environment, bool installs)
{
    // Output chunks and the step's end travel to the main thread through the same queue, the end
    // last, so that a step's output always stands in the log before what follows the step.
    // The event loop, not a Scheduler: what follows a step goes on in its callers' whenFinished.
    QPointer<PythonEnvironment> self(this);
    const auto toMainThread = [](std::function<void()> work) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
    };
    auto onOutput = [self, toMainThread](const QString& chunk) {
        toMainThread([self, chunk] {
            if (self)
                self->appendLog(chunk);
        });
    };
    auto step = std::make_shared<QPromise<void>>();
    step->start();
    QFuture<void> ended = step->future();
    ProcessRunner::run(executable, arguments, environment, onOutput)
        .then([self, step, toMainThread, installs](QFuture<ProcessResult> finished) {
            std::exception_ptr failure;
            bool unreachable = false;
            try {
                const ProcessResult result = finished.result();
                if (result.exitCode != 0) {
                    unreachable = installs && indexUnreachable(result);
                    throw StepError(result.exitCode);
                }
            } catch (...) {
                failure = std::current_exception();
            }
            toMainThread([self, step, failure, unreachable] {
                // After pip's own output, which reached the log through the same queue.
                if (unreachable && self)
                    self->appendLog((self->setupLog_.isEmpty() || self->setupLog_.endsWith(u'\n')
                                            ? QString()
                                            : QStringLiteral("\n"))
                        + QStringLiteral("⚠\uFE0F Der Paketindex (PyPI) ist nicht erreichbar – "
                                         "bitte die Internetverbindung prüfen.\n"));
                if (failure)
                    step->setException(failure);
                step->finish();
            });
        });
    return ended;
}

QFuture<void> PythonEnvironment::setup()
{
    if (status_ == Status::settingUp || setupRunning_)
        return QtFuture::makeReadyFuture();
    setupRunning_ = true;
    setStatus(Status::settingUp);
    setupLog_.clear();
    emit setupLogChanged(setupLog_);

    auto run = std::make_shared<SetupRun>();
    run->done.start();
    QFuture<void> done = run->done.future();
    if (!prepareSetup(*run))
        return done;
    run->stages = {
        std::bind_front(&PythonEnvironment::checkPip, this),
        std::bind_front(&PythonEnvironment::createEnvironment, this),
        [this](SetupRun& setup) {
            appendLog(QStringLiteral("\n") + heading
                + QStringLiteral(
                    "Installiere/aktualisiere Pakete (übersprungen, falls vorhanden) …\n"));
            return installPackages(setup, {QStringLiteral("--upgrade"), QStringLiteral("pip")});
        },
        [this](SetupRun& setup) {
            return installPackages(setup,
                {QStringLiteral("demucs"), QStringLiteral("librosa"), QStringLiteral("numpy")});
        },
        [this](SetupRun& setup) {
            return installPackages(setup,
                {QStringLiteral("beat-this"), QStringLiteral("einops"), QStringLiteral("soxr"),
                    QStringLiteral("rotary-embedding-torch"), QStringLiteral("tqdm")});
        },
        std::bind_front(&PythonEnvironment::takeCertificates, this),
        [this](SetupRun& setup) {
            appendLog(QStringLiteral("\n") + heading
                + QStringLiteral("Lade Demucs-Modell htdemucs vor …\n"));
            if (setup.certificatePath)
                appendLog(QStringLiteral("   (SSL über certifi-Zertifikate)\n"));
            return preloadModel(setup,
                QStringLiteral("from demucs.pretrained import get_model; get_model('htdemucs')"));
        },
        [this](SetupRun& setup) {
            appendLog(QStringLiteral("\n") + heading
                + QStringLiteral("Lade Beat-This-Modell (BPM-Erkennung) vor …\n"));
            return preloadModel(setup,
                QStringLiteral("from beat_this.inference import Audio2Beats; "
                               "Audio2Beats(checkpoint_path='final0', device='cpu')"));
        },
        [this](SetupRun&) { return reportOutcome(); },
    };
    runStages(run, 0);
    return done;
}

bool PythonEnvironment::prepareSetup(SetupRun& run)
{
    const std::optional<QString> base = findBasePython();
    if (!base) {
        appendLog(QStringLiteral("❌ Kein Python 3 gefunden.\n"));
        appendLog(
            QStringLiteral("Bitte zuerst installieren:  sudo apt install python3 python3-venv\n"));
        setupRunning_ = false;
        setStatus(Status::notInstalled);
        run.done.finish();
        return false;
    }
    run.basePython = *base;
    appendLog(heading + QStringLiteral("Verwende Basis-Python: ") + *base + u'\n');

    const QString support = LibraryFolders::applicationSupport();
    if (!QDir().mkpath(support)) {
        failSetup(run, QStringLiteral("Ordner konnte nicht angelegt werden: ") + support);
        return false;
    }
    if (!removeLinkedEnvironment()) {
        failSetup(run, QStringLiteral("Link konnte nicht entfernt werden: ") + venvPath());
        return false;
    }
    run.python = pythonPath();
    return true;
}

QFuture<void> PythonEnvironment::checkPip(SetupRun& setup)
{
    if (!QFileInfo::exists(setup.python))
        return QtFuture::makeReadyFuture();
    // Debian's venv module without its ensurepip part leaves an interpreter without pip behind;
    // every later setup would fail on it. An interpreter that cannot be started at all is left
    // to the package steps, which report it.
    SetupRun* target = &setup;
    return ProcessRunner::run(
        setup.python, {QStringLiteral("-m"), QStringLiteral("pip"), QStringLiteral("--version")})
        .then(this, [target](QFuture<ProcessResult> finished) {
            try {
                target->withoutPip = finished.result().exitCode != 0;
            } catch (const std::exception&) {
                target->withoutPip = false;
            }
        });
}

QFuture<void> PythonEnvironment::createEnvironment(SetupRun& setup)
{
    const QString dash_m = QStringLiteral("-m");
    const QString venv = QStringLiteral("venv");
    if (setup.withoutPip) {
        appendLog(
            heading + QStringLiteral("Vorhandenes Environment ohne pip – erstelle es neu …\n"));
        // "--clear" empties whatever the path leads to: only a real folder gets it. A link that
        // appeared since the start is removed as a link instead.
        if (linkInEnvironment(venvPath())) {
            if (!removeLinkedEnvironment())
                return failedStage(
                    QStringLiteral("Link konnte nicht entfernt werden: ") + venvPath());
            return runStep(setup.basePython, {dash_m, venv, venvPath()});
        }
        return runStep(setup.basePython, {dash_m, venv, QStringLiteral("--clear"), venvPath()});
    }
    if (QFileInfo::exists(setup.python)) {
        appendLog(heading
            + QStringLiteral("Vorhandenes Environment gefunden – überspringe Erstellung.\n"));
        return QtFuture::makeReadyFuture();
    }
    appendLog(heading + QStringLiteral("Erstelle virtuelles Environment …\n"));
    return runStep(setup.basePython, {dash_m, venv, venvPath()});
}

QFuture<void> PythonEnvironment::installPackages(SetupRun& setup, const QStringList& packages)
{
    return runStep(setup.python,
        QStringList{QStringLiteral("-m"), QStringLiteral("pip"), QStringLiteral("install")}
            + packages,
        {}, true);
}

QFuture<void> PythonEnvironment::takeCertificates(SetupRun& setup)
{
    // The run object outlives every stage: runStages holds it until the last one ends.
    SetupRun* target = &setup;
    return certifiPath().then(
        this, [target](std::optional<QString> path) { target->certificatePath = path; });
}

QFuture<void> PythonEnvironment::preloadModel(SetupRun& setup, const QString& code)
{
    return runStep(
        setup.python, {QStringLiteral("-c"), code}, sslEnvironment(setup.certificatePath));
}

QFuture<void> PythonEnvironment::reportOutcome()
{
    return refresh(true).then(this, [this] {
        if (status_ == Status::ready)
            appendLog(QStringLiteral("\n✅ Setup abgeschlossen – Stem-Verarbeitung bereit.\n"));
        else
            appendLog(
                QStringLiteral("\n⚠\uFE0F Setup beendet, aber Demucs ist nicht importierbar.\n"));
    });
}

bool PythonEnvironment::removeLinkedEnvironment()
{
    const QString venv = venvPath();
    const std::optional<QString> link = linkInEnvironment(venv);
    if (!link)
        return true;
    appendLog(heading + *link
        + QStringLiteral(" – entferne das Environment, ohne dem Link zu folgen, und erstelle es "
                         "neu …\n"));
    return SafeRemove::removeTree(venv);
}

void PythonEnvironment::runStages(std::shared_ptr<SetupRun> run, qsizetype index)
{
    if (index == run->stages.size()) {
        setupRunning_ = false;
        run->done.finish();
        return;
    }
    run->stages[index](*run).then(this, [this, run, index](QFuture<void> finished) {
        try {
            finished.waitForFinished();
        } catch (const std::exception& error) {
            failSetup(*run, describe(error));
            return;
        }
        runStages(run, index + 1);
    });
}

void PythonEnvironment::failSetup(SetupRun& run, const QString& description)
{
    appendLog(QStringLiteral("\n❌ Setup fehlgeschlagen: ") + description + u'\n');
    setupRunning_ = false;
    setStatus(Status::notInstalled);
    run.done.finish();
}

void PythonEnvironment::setStatus(Status status, const QString& reason)
{
    // The reason first, so that a view redrawn on the status change shows both.
    if (statusReason_ != reason) {
        statusReason_ = reason;
        emit statusReasonChanged(statusReason_);
    }
    if (status_ == status)
        return;
    status_ = status;
    emit statusChanged(status_);
}

void PythonEnvironment::appendLog(const QString& text)
{
    setupLog_ += text;
    emit setupLogChanged(setupLog_);
}

} // namespace velvora
