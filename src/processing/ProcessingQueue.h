#pragma once

#include "core/Stems.h"
#include "core/Track.h"
#include "processing/ProcessingJob.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>

namespace velvora {

class DatabaseConnection;
class LibraryManager;
class ProcessingServices;
class PythonEnvironment;
class TrackRepository;

// Turns requests to process a track into jobs and runs them strictly one at a time, in the
// order in which they were queued. A stem job stores the track, separates it into stems, saves
// the stems record, analyses it and keeps the track's status in the database up to date; an
// analysis-only job stores the track and analyses it again.
//
// Lives on the main thread. The slow steps (storing, separating, analysing) run elsewhere and
// hand their results back through the event loop, so requests and progress reports are handled
// while a job runs. The database is read and written through its queue without waiting, in order
// with the library's edits; a job goes on once its write is stored. A status the database
// refuses for good fails the job (a stored "processing" left behind is marked failed at the next
// start); a refused analysis or failed status is logged. Every published field has a change
// signal emitted on every assignment.
class ProcessingQueue final : public QObject {
    Q_OBJECT

public:
    static const QString stemsNotReadyMessage;
    static const QString analysisNotReadyMessage;

    // Stores tracks through the library manager and runs the real tools.
    ProcessingQueue(PythonEnvironment& environment, LibraryManager& libraryManager,
        TrackRepository& repository, QObject* parent = nullptr);
    ProcessingQueue(PythonEnvironment& environment, std::unique_ptr<ProcessingServices> services,
        TrackRepository& repository, QObject* parent = nullptr);
    ~ProcessingQueue() override;

    // --- Published state ---
    // The unfinished jobs in queue order; at most one is running, and it is the first.
    [[nodiscard]] const QList<ProcessingJob>& jobs() const noexcept { return jobs_; }
    // Tracks whose last job completed or failed; queuing a track again removes it from both.
    [[nodiscard]] const QSet<QUuid>& completedTrackIDs() const noexcept
    {
        return completedTrackIDs_;
    }
    [[nodiscard]] const QSet<QUuid>& failedTrackIDs() const noexcept { return failedTrackIDs_; }
    // The last refusal or failure text; never cleared.
    [[nodiscard]] const std::optional<QString>& lastError() const noexcept { return lastError_; }
    // Whether a worker is taking jobs; it ends when no pending job is left.
    [[nodiscard]] bool isWorking() const noexcept { return working_; }

    // Called with a track id after a job completed (never after a failure): the stored id,
    // then the id the job was queued with when that differs.
    std::function<void(const QUuid& trackId)> onTrackProcessed;
    // Called with a job's stems once they are saved, before the job goes on to the analysis.
    std::function<void(const Stems& stems)> onStemsSaved;

    // Queues a stem job or an analysis-only job. Refused with `lastError` while the Python
    // environment is not ready; ignored while the track has a job of either kind.
    void enqueue(const Track& track);
    void enqueueReanalysis(const Track& track);

    // The first job for the track, if any.
    [[nodiscard]] std::optional<ProcessingJob> job(const QUuid& trackId) const;

signals:
    void jobsChanged(const QList<velvora::ProcessingJob>& jobs);
    void completedTrackIDsChanged(const QSet<QUuid>& ids);
    void failedTrackIDsChanged(const QSet<QUuid>& ids);
    void lastErrorChanged(const std::optional<QString>& lastError);

private:
    void request(const Track& track, bool reanalyzeOnly);
    void startWorkerIfNeeded();
    void runNextJob();
    [[nodiscard]] std::optional<ProcessingJob> nextPendingJob();

    void process(const ProcessingJob& job);
    void reanalyze(const ProcessingJob& job, const Track& stored);
    void processStems(const ProcessingJob& job, const Track& stored);
    void separate(const ProcessingJob& job, const Track& stored);
    void finishSeparation(const ProcessingJob& job, const Track& stored, const Stems& stems);
    // Writes the "ready" status, then completes the job.
    void finishReady(const ProcessingJob& job, const QUuid& storedId);
    // Stores the analysis when it succeeds; `then` runs afterwards in either case.
    void runAnalysis(
        const Track& track, const std::optional<Stems>& stems, std::function<void()> then);

    // Called on the separation's threads: hands the fraction to the main thread.
    static void updateProgress(
        const QPointer<ProcessingQueue>& queue, const QUuid& jobId, double fraction);
    void applyProgress(const QUuid& jobId, double fraction);

    void complete(const ProcessingJob& job, const QUuid& storedId);
    // `storedId` is known once the track was stored; its row gets the failed status too.
    void failWithStatus(
        const ProcessingJob& job, const std::optional<QUuid>& storedId, const QString& error);
    void fail(const ProcessingJob& job, const QString& error);
    void removeJob(const QUuid& jobId);

    // The track's stems when their row and all four files exist, else none; `then` runs on
    // this thread.
    void whenCompleteStems(const QUuid& trackId, std::function<void(std::optional<Stems>)> then);
    // Hands the write to the database's queue; `then` runs on this thread once it is stored
    // (with no text), or with the German text of its refusal, which is logged with `action`.
    void writeThen(const QString& action, std::function<void(DatabaseConnection&)> statement,
        std::function<void(const std::optional<QString>& refusal)> then);
    void setLastError(const QString& text);

    PythonEnvironment& environment_;
    std::unique_ptr<ProcessingServices> services_;
    TrackRepository& repository_;

    QList<ProcessingJob> jobs_;
    QSet<QUuid> completedTrackIDs_;
    QSet<QUuid> failedTrackIDs_;
    std::optional<QString> lastError_;
    bool working_ = false;
};

} // namespace velvora
