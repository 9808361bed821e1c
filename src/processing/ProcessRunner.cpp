#include "processing/ProcessRunner.h"

#include "core/DebugLog.h"
#include "platform/sched/ThreadStart.h"
#include "processing/Guardian.h"
#include "processing/RunnerThread.h"

#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPromise>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <signal.h>
#include <unistd.h>

namespace velvora {

namespace {

constexpr qsizetype failureTailCharacters = 1800;

// Text of a whole chunk when it is valid UTF-8 by itself; a chunk that ends inside a multi-byte
// character is not.
std::optional<QString> decodeStrictly(const QByteArray& bytes)
{
    // A leading byte-order mark is part of the output and stays.
    QStringDecoder decoder(QStringDecoder::Utf8,
        QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

QString programName(const QString& executable)
{
    return QFileInfo(executable).fileName();
}

QProcessEnvironment toProcessEnvironment(const ProcessRunner::Environment& environment)
{
    QProcessEnvironment result;
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        result.insert(it.key(), it.value());
    return result;
}

void failToStart(QPromise<ProcessResult>& promise, const QString& reason)
{
    DebugLog::logOnMainActor(QStringLiteral("✗ Start fehlgeschlagen: ") + reason);
    promise.setException(ProcessRunner::RunError::launchFailed(reason));
    promise.finish();
}

struct Run {
    QString executable;
    QStringList arguments;
    std::optional<ProcessRunner::Environment> environment;
    ProcessRunner::OutputHandler onOutput;
    std::optional<std::chrono::milliseconds> timeLimit;
    QPromise<ProcessResult> promise;
    QByteArray standardOutput;
    QByteArray standardError;
    bool ended = false;
    bool timedOut = false;
    int report = -1; // the read end of the guardian's report

    Run() = default;
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run()
    {
        if (report >= 0)
            ::close(report);
    }

    void take(QByteArray chunk, QByteArray& buffer)
    {
        if (chunk.isEmpty())
            return;
        buffer += chunk;
        if (onOutput) {
            if (const auto text = decodeStrictly(chunk))
                onOutput(*text);
        }
    }
};

// A program named without a folder is looked up on the program's search path, as a shell would;
// the guardian runs the file it is given.
QString resolved(const QString& executable)
{
    if (executable.contains(u'/'))
        return executable;
    const QString found = QStandardPaths::findExecutable(executable);
    return found.isEmpty() ? executable : found;
}

// Ends the child's whole tree once the run's time limit has passed. The guardian's SIGTERM is
// what ends the tree: a SIGKILL to the guardian would leave the child to the system.
void limitTime(const std::shared_ptr<Run>& run, QProcess* process)
{
    if (!run->timeLimit)
        return;
    auto* timer = new QTimer(process);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, process, [run, process] {
        // Not yet reaped, so the id still names the guardian.
        if (run->ended || process->processId() <= 0)
            return;
        run->timedOut = true;
        ::kill(static_cast<pid_t>(process->processId()), SIGTERM);
    });
    timer->start(*run->timeLimit);
}

void logOutcome(const Run& run, const ProcessResult& result)
{
    const QString name = programName(run.executable);
    if (result.exitCode == 0) {
        DebugLog::logOnMainActor(QStringLiteral("✓ ") + name + QStringLiteral(" (exit 0)"));
        return;
    }
    const QString& tail
        = result.standardError.isEmpty() ? result.standardOutput : result.standardError;
    const QString limit = result.timedOut ? QStringLiteral(" (nach ")
            + QString::number(std::chrono::duration<double>(*run.timeLimit).count())
            + QStringLiteral(" s abgebrochen)")
                                          : QString();
    DebugLog::logOnMainActor(QStringLiteral("✗ ") + name + QStringLiteral(" exit ")
        + QString::number(result.exitCode) + limit + QLatin1Char('\n')
        + ProcessRunner::lastCharacters(tail, failureTailCharacters));
}

void start(const std::shared_ptr<Run>& run, QObject* context)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        failToStart(run->promise, QStringLiteral("pipe2: ") + qt_error_string(errno));
        return;
    }
    run->report = report[0];
    const QString guardian = Guardian::path();
    auto* process = new QProcess(context);
    process->setProgram(guardian);
    process->setArguments(
        Guardian::arguments(::getpid(), report[1], resolved(run->executable), run->arguments));
    if (run->environment)
        process->setProcessEnvironment(toProcessEnvironment(*run->environment));
    process->setStandardInputFile(QProcess::nullDevice());
    // A group of its own, out of reach of the terminal's Ctrl+C for the program, and the
    // guardian's report inherited (only async-signal-safe calls between fork and exec). The
    // guardian's parent-death signal follows the thread that forks, and that is the runner's
    // thread, which lives as long as the program.
    const int reportEnd = report[1];
    process->setChildProcessModifier([reportEnd] {
        ::setpgid(0, 0);
        ::fcntl(reportEnd, F_SETFD, 0);
    });

    QObject::connect(process, &QProcess::readyReadStandardOutput, process,
        [run, process] { run->take(process->readAllStandardOutput(), run->standardOutput); });
    QObject::connect(process, &QProcess::readyReadStandardError, process,
        [run, process] { run->take(process->readAllStandardError(), run->standardError); });

    QObject::connect(process, &QProcess::errorOccurred, process,
        [run, process, guardian](QProcess::ProcessError error) {
            if (error != QProcess::FailedToStart || run->ended)
                return;
            run->ended = true;
            // The guardian itself could not be started: missing, not executable, not a program.
            failToStart(run->promise, guardian + QStringLiteral(": ") + process->errorString());
            process->deleteLater();
        });

    QObject::connect(process, &QProcess::finished, process,
        [run, process](int exitCode, QProcess::ExitStatus exitStatus) {
            if (run->ended)
                return;
            run->ended = true;
            if (const std::optional<QString> failure = Guardian::startFailure(run->report)) {
                failToStart(run->promise, *failure);
                process->deleteLater();
                return;
            }
            // Whatever Qt read after the last readyRead is still buffered in the process object.
            run->take(process->readAllStandardOutput(), run->standardOutput);
            run->take(process->readAllStandardError(), run->standardError);

            ProcessResult result;
            result.exitCode = exitCode;
            if (exitStatus == QProcess::CrashExit && result.exitCode == 0)
                result.exitCode = -1;
            result.standardOutput = decodeStrictly(run->standardOutput).value_or(QString());
            result.standardError = decodeStrictly(run->standardError).value_or(QString());
            // A child that answered in the same instant as the limit passed keeps its answer.
            result.timedOut = run->timedOut && result.exitCode != 0;
            logOutcome(*run, result);
            run->promise.addResult(std::move(result));
            run->promise.finish();
            process->deleteLater();
        });

    process->start();
    ::close(report[1]);
    limitTime(run, process);
}

} // namespace

ProcessRunner::RunError::RunError(QString reason)
    : reason_(std::move(reason))
    , what_(description().toUtf8())
{
}

ProcessRunner::RunError ProcessRunner::RunError::launchFailed(const QString& reason)
{
    return RunError(reason);
}

QString ProcessRunner::RunError::description() const
{
    return QStringLiteral("Prozess konnte nicht gestartet werden: ") + reason_;
}

QFuture<ProcessResult> ProcessRunner::run(const QString& executable, const QStringList& arguments,
    const std::optional<Environment>& environment, OutputHandler onOutput,
    std::optional<std::chrono::milliseconds> timeLimit)
{
    auto run = std::make_shared<Run>();
    run->executable = executable;
    run->arguments = arguments;
    run->environment = environment;
    run->onOutput = std::move(onOutput);
    run->timeLimit = timeLimit;
    run->promise.start();
    QFuture<ProcessResult> future = run->promise.future();

    DebugLog::logOnMainActor(
        QStringLiteral("$ ") + programName(executable) + QLatin1Char(' ') + arguments.join(u' '));

    QPointer<QObject> context;
    try {
        context = RunnerThread::shared().context();
    } catch (const ThreadRefused& refused) {
        failToStart(run->promise, refused.message());
        return future;
    }
    if (!context
        || !QMetaObject::invokeMethod(
            context, [run, context] { start(run, context); }, Qt::QueuedConnection)) {
        failToStart(run->promise, QStringLiteral("Das Programm wird beendet."));
    }
    return future;
}

void ProcessRunner::endAll()
{
    try {
        RunnerThread::shared().endAll();
    } catch (const ThreadRefused&) {
        // No thread ever ran a child.
    }
}

ProcessRunner::Environment ProcessRunner::currentEnvironment()
{
    Environment result;
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    for (const QString& name : system.keys())
        result.insert(name, system.value(name));
    return result;
}

QString ProcessRunner::lastCharacters(const QString& text, qsizetype count)
{
    if (text.size() <= count)
        return text; // never more clusters than UTF-16 units
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    qsizetype taken = 0;
    qsizetype position = text.size();
    while (taken < count) {
        const qsizetype previous = finder.toPreviousBoundary();
        if (previous < 0)
            break;
        position = previous;
        ++taken;
    }
    return text.mid(position);
}

} // namespace velvora
