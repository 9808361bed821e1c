#include "processing/ProcessingQueue.h"

#include "core/DanceStyle.h"
#include "core/DebugLog.h"
#include "core/TrackRepository.h"
#include "platform/db/RefusedWrite.h"
#include "platform/sched/FutureSteps.h"
#include "processing/ProcessingServices.h"
#include "processing/PythonEnvironment.h"
#include "processing/StandardProcessingServices.h"

#include <QCoreApplication>
#include <QException>
#include <QPointer>
#include <exception>

namespace velvora {

namespace {

// What a failure says to the user: the description that the failing step put into its error.
QString describe(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const QUnhandledException& unhandled) {
        if (unhandled.exception())
            return describe(unhandled.exception());
    } catch (const std::exception& exception) {
        if (const QString text = QString::fromUtf8(exception.what()); !text.isEmpty())
            return text;
    } catch (...) {
    }
    return QStringLiteral("Unbekannter Fehler.");
}

// The value of a finished future, or the description of why there is none.
template <typename T> struct Outcome {
    std::optional<T> value;
    QString error;
};

template <typename T> Outcome<T> outcomeOf(QFuture<T> future)
{
    try {
        future.waitForFinished();
        if (future.resultCount() == 0)
            return {std::nullopt, QStringLiteral("Verarbeitung abgebrochen.")};
        return {future.result(), {}};
    } catch (...) {
        return {std::nullopt, describe(std::current_exception())};
    }
}

// The separation and the analysis use the interpreter of the private environment, looked up
// afresh for each use so that a rebuilt environment is picked up.
QString interpreterPath()
{
    return PythonEnvironment::pythonPath();
}

std::optional<QString> localPath(const Location& location)
{
    if (!location.isLocalFile())
        return std::nullopt;
    return location.localPath();
}

} // namespace

const QString ProcessingQueue::stemsNotReadyMessage
    = QStringLiteral("Stem-Verarbeitung ist noch nicht eingerichtet.");
const QString ProcessingQueue::analysisNotReadyMessage
    = QStringLiteral("Analyse ist noch nicht eingerichtet.");

ProcessingQueue::ProcessingQueue(PythonEnvironment& environment, LibraryManager& libraryManager,
    TrackRepository& repository, QObject* parent)
    : ProcessingQueue(environment, std::make_unique<StandardProcessingServices>(libraryManager),
        repository, parent)
{
}

ProcessingQueue::ProcessingQueue(PythonEnvironment& environment,
    std::unique_ptr<ProcessingServices> services, TrackRepository& repository, QObject* parent)
    : QObject(parent)
    , environment_(environment)
    , services_(std::move(services))
    , repository_(repository)
{
}

// The future watchers are children of the queue, so their results are dropped once it is gone.
ProcessingQueue::~ProcessingQueue() = default;

// --- Requests ---

void ProcessingQueue::enqueue(const Track& track)
{
    request(track, false);
}

void ProcessingQueue::enqueueReanalysis(const Track& track)
{
    request(track, true);
}

void ProcessingQueue::request(const Track& track, bool reanalyzeOnly)
{
    if (environment_.status() != PythonEnvironment::Status::ready) {
        setLastError(reanalyzeOnly ? analysisNotReadyMessage : stemsNotReadyMessage);
        return;
    }
    if (job(track.id))
        return;
    completedTrackIDs_.remove(track.id);
    emit completedTrackIDsChanged(completedTrackIDs_);
    failedTrackIDs_.remove(track.id);
    emit failedTrackIDsChanged(failedTrackIDs_);
    jobs_.append(ProcessingJob::make(track, reanalyzeOnly));
    emit jobsChanged(jobs_);
    startWorkerIfNeeded();
}

std::optional<ProcessingJob> ProcessingQueue::job(const QUuid& trackId) const
{
    for (const ProcessingJob& job : jobs_) {
        if (job.track.id == trackId)
            return job;
    }
    return std::nullopt;
}

// --- The worker ---

void ProcessingQueue::startWorkerIfNeeded()
{
    if (working_)
        return;
    working_ = true;
    // Like every later step, the first job starts after the caller's current work.
    // The event loop, not a Scheduler: this step keeps its turn among whenFinished's answers.
    QMetaObject::invokeMethod(
        this, [this] { runNextJob(); }, Qt::QueuedConnection);
}

void ProcessingQueue::runNextJob()
{
    std::optional<ProcessingJob> job = nextPendingJob();
    if (!job) {
        working_ = false;
        return;
    }
    process(*job);
}

std::optional<ProcessingJob> ProcessingQueue::nextPendingJob()
{
    for (ProcessingJob& job : jobs_) {
        if (job.status == ProcessingJob::Status::pending) {
            job.status = ProcessingJob::Status::running;
            const ProcessingJob taken = job;
            emit jobsChanged(jobs_);
            return taken;
        }
    }
    return std::nullopt;
}

// --- One job ---

void ProcessingQueue::process(const ProcessingJob& job)
{
    whenFinished(this, services_->materialize(job.track), [this, job](QFuture<Track> finished) {
        Outcome<Track> stored = outcomeOf(finished);
        if (!stored.value) {
            failWithStatus(job, std::nullopt, stored.error);
            return;
        }
        if (job.reanalyzeOnly)
            reanalyze(job, *stored.value);
        else
            processStems(job, *stored.value);
    });
}

void ProcessingQueue::reanalyze(const ProcessingJob& job, const Track& stored)
{
    DebugLog::shared().log(
        QStringLiteral("\u25B6\uFE0E Berechne BPM/Analyse neu: ") + stored.title);
    whenCompleteStems(stored.id, [this, job, stored](const std::optional<Stems>& stems) {
        runAnalysis(stored, stems, [this, job, id = stored.id] { complete(job, id); });
    });
}

void ProcessingQueue::processStems(const ProcessingJob& job, const Track& stored)
{
    DebugLog::shared().log(
        QStringLiteral("\u25B6\uFE0E Starte Stem-Verarbeitung: ") + stored.title);
    whenCompleteStems(stored.id, [this, job, stored](const std::optional<Stems>& stems) {
        if (stems) {
            // Complete stems are kept; only a track that was never analysed gets its analysis.
            if (!stored.instrumental.has_value())
                runAnalysis(stored, stems, [this, job, id = stored.id] { complete(job, id); });
            else
                complete(job, stored.id);
            return;
        }
        // Separated only once the row says so: a job that the database does not know as running
        // is not run.
        writeThen(
            QStringLiteral("Verarbeitungsstatus"),
            [id = stored.id](DatabaseConnection& db) {
                TrackRepository::updateStatus(
                    db, Track::ProcessingStatus::processing, std::nullopt, id);
            },
            [this, job, stored](const std::optional<QString>& refusal) {
                if (refusal)
                    failWithStatus(job, stored.id, *refusal);
                else
                    separate(job, stored);
            });
    });
}

void ProcessingQueue::separate(const ProcessingJob& job, const Track& stored)
{
    auto onProgress = [queue = QPointer<ProcessingQueue>(this), jobId = job.id](
                          double fraction) { updateProgress(queue, jobId, fraction); };
    whenFinished(this,
        services_->separate(
            interpreterPath(), stored.sourcePath.localPath(), stored.id, std::move(onProgress)),
        [this, job, stored](QFuture<Stems> finished) {
            Outcome<Stems> stems = outcomeOf(finished);
            if (!stems.value) {
                failWithStatus(job, stored.id, stems.error);
                return;
            }
            finishSeparation(job, stored, *stems.value);
        });
}

void ProcessingQueue::finishSeparation(
    const ProcessingJob& job, const Track& stored, const Stems& stems)
{
    writeThen(
        QStringLiteral("Stems speichern"),
        [stems](DatabaseConnection& db) { TrackRepository::saveStems(db, stems); },
        [this, job, stored, stems](const std::optional<QString>& refusal) {
            if (refusal) {
                failWithStatus(job, stored.id, *refusal);
                return;
            }
            if (onStemsSaved)
                onStemsSaved(stems);
            runAnalysis(stored, stems, [this, job, id = stored.id] { finishReady(job, id); });
        });
}

void ProcessingQueue::finishReady(const ProcessingJob& job, const QUuid& storedId)
{
    // Completed only once the row says "ready".
    writeThen(
        QStringLiteral("Verarbeitungsstatus"),
        [storedId](DatabaseConnection& db) {
            TrackRepository::updateStatus(
                db, Track::ProcessingStatus::ready, std::nullopt, storedId);
        },
        [this, job, storedId](const std::optional<QString>& refusal) {
            if (refusal)
                failWithStatus(job, storedId, *refusal);
            else
                complete(job, storedId);
        });
}

void ProcessingQueue::runAnalysis(
    const Track& track, const std::optional<Stems>& stems, std::function<void()> then)
{
    std::optional<QString> vocals;
    if (stems)
        vocals = localPath(stems->vocalsURL);
    const std::optional<double> duration
        = track.duration > 0 ? std::optional<double>(track.duration) : std::nullopt;
    whenFinished(this,
        services_->analyze(interpreterPath(), track.sourcePath.localPath(), vocals, duration),
        [this, track, then = std::move(then)](QFuture<TrackRepository::Analysis> finished) {
            // A failed analysis leaves the earlier values; the job goes on all the same.
            if (Outcome<TrackRepository::Analysis> analysis = outcomeOf(finished); analysis.value) {
                const double bpm = track.danceStyle
                    ? normalizedBPM(*track.danceStyle, analysis.value->bpm)
                    : analysis.value->bpm;
                // A refused analysis is logged and leaves the earlier values, as a failed one.
                writeThen(
                    QStringLiteral("Analyse speichern"),
                    [values = *analysis.value, id = track.id, bpm](DatabaseConnection& db) {
                        TrackRepository::updateAnalysis(db, values, id, bpm);
                    },
                    [then](const std::optional<QString>&) { then(); });
                return;
            }
            then();
        });
}

// --- Progress ---

void ProcessingQueue::updateProgress(
    const QPointer<ProcessingQueue>& queue, const QUuid& jobId, double fraction)
{
    // The pointer is only copied here; it is read on the main thread, where the queue lives and
    // dies. Every report is applied on its own, nothing is coalesced.
    // The event loop, not a Scheduler: reports keep their order with the job's end (whenFinished).
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [queue, jobId, fraction] {
            if (queue)
                queue->applyProgress(jobId, fraction);
        },
        Qt::QueuedConnection);
}

void ProcessingQueue::applyProgress(const QUuid& jobId, double fraction)
{
    for (ProcessingJob& job : jobs_) {
        if (job.id == jobId) {
            job.progress = fraction;
            emit jobsChanged(jobs_);
            return;
        }
    }
}

// --- Ending a job ---

void ProcessingQueue::complete(const ProcessingJob& job, const QUuid& storedId)
{
    removeJob(job.id);
    completedTrackIDs_.insert(job.track.id);
    completedTrackIDs_.insert(storedId);
    emit completedTrackIDsChanged(completedTrackIDs_);
    if (onTrackProcessed) {
        onTrackProcessed(storedId);
        if (storedId != job.track.id)
            onTrackProcessed(job.track.id);
    }
    runNextJob();
}

void ProcessingQueue::failWithStatus(
    const ProcessingJob& job, const std::optional<QUuid>& storedId, const QString& error)
{
    // The stored row may be another track's (same content under another id); it must not be
    // left "processing" when the job's own id has no row.
    // A refusal is logged; the job has failed all the same.
    writeThen(
        QStringLiteral("Verarbeitungsstatus"),
        [id = job.track.id, storedId, error](DatabaseConnection& db) {
            TrackRepository::updateStatus(db, Track::ProcessingStatus::failed, error, id);
            if (storedId && *storedId != id)
                TrackRepository::updateStatus(
                    db, Track::ProcessingStatus::failed, error, *storedId);
        },
        [this, job, error](const std::optional<QString>&) { fail(job, error); });
}

void ProcessingQueue::fail(const ProcessingJob& job, const QString& error)
{
    removeJob(job.id);
    failedTrackIDs_.insert(job.track.id);
    emit failedTrackIDsChanged(failedTrackIDs_);
    setLastError(error);
    DebugLog::shared().log(QStringLiteral("\u26A0\uFE0F Verarbeitung fehlgeschlagen für »")
        + job.track.title + QStringLiteral("«: ") + error);
    runNextJob();
}

void ProcessingQueue::removeJob(const QUuid& jobId)
{
    jobs_.removeIf([&](const ProcessingJob& job) { return job.id == jobId; });
    emit jobsChanged(jobs_);
}

// --- Helpers ---

void ProcessingQueue::whenCompleteStems(
    const QUuid& trackId, std::function<void(std::optional<Stems>)> then)
{
    // The files are looked at on the database's thread too, never on this one.
    auto found = std::make_shared<std::optional<Stems>>();
    const QFuture<void> read
        = repository_.database().dbQueue().readLater([trackId, found](DatabaseConnection& db) {
              *found = TrackRepository::stems(db, trackId);
              if (*found && !TrackRepository::stemFilesExist(**found))
                  found->reset();
          });
    whenFinished(this, read, [found, then = std::move(then)](QFuture<void> done) {
        try {
            done.waitForFinished();
        } catch (...) {
            found->reset();
        }
        then(*found);
    });
}

void ProcessingQueue::writeThen(const QString& action,
    std::function<void(DatabaseConnection&)> statement,
    std::function<void(const std::optional<QString>&)> then)
{
    whenFinished(this, repository_.database().dbQueue().writeLater(std::move(statement), action),
        [action, then = std::move(then)](QFuture<void> done) {
            std::optional<QString> refusal;
            try {
                done.waitForFinished();
            } catch (...) {
                const RefusedWrite refused = refusedWrite(action, std::current_exception());
                DebugLog::shared().log(refused.logLine);
                // The job's error: the notice without its last line, since the screen shows
                // the job as failed rather than what is stored.
                refusal = refused.notice.section(u'\n', 0, 0);
            }
            then(refusal);
        });
}

void ProcessingQueue::setLastError(const QString& text)
{
    lastError_ = text;
    emit lastErrorChanged(lastError_);
}

} // namespace velvora
