/*
 * Derives one track's badge state from the processing queue's jobs and its records of completed
 * and failed tracks, and gives the badge its percentage text and help text.
 */
#include "ui/library/ProcessingBadgeState.h"

#include <algorithm>

namespace velvora {

ProcessingBadgeState badgeState(const QList<ProcessingJob>& jobs,
    const QSet<QUuid>& completedTrackIDs, const QSet<QUuid>& failedTrackIDs, const QUuid& trackID)
{
    using Kind = ProcessingBadgeState::Kind;
    // Only the first job listed for the track counts.
    const auto job = std::find_if(jobs.cbegin(), jobs.cend(),
        [&](const ProcessingJob& candidate) { return candidate.track.id == trackID; });
    if (job != jobs.cend()) {
        if (job->status == ProcessingJob::Status::running)
            return ProcessingBadgeState::processing(job->progress);
        // Any status other than running shows as waiting, without progress.
        return ProcessingBadgeState::of(Kind::pending);
    }
    // Completed is checked before failed, so a track in both sets shows as ready.
    if (completedTrackIDs.contains(trackID))
        return ProcessingBadgeState::of(Kind::ready);
    if (failedTrackIDs.contains(trackID))
        return ProcessingBadgeState::of(Kind::failed);
    return ProcessingBadgeState::of(Kind::none);
}

QString badgePercentText(double progress)
{
    // Written so that NaN ends at 0 as well.
    const double bounded = progress >= 0 ? std::min(progress, 1.0) : 0.0;
    return QString::number(static_cast<int>(bounded * 100)) + QStringLiteral(" %");
}

QString badgeHelp(const ProcessingBadgeState& state)
{
    using Kind = ProcessingBadgeState::Kind;
    switch (state.kind) {
    case Kind::processing:
        return QStringLiteral("Stems werden separiert");
    case Kind::pending:
        return QStringLiteral("Wartet auf Verarbeitung");
    case Kind::ready:
        return QStringLiteral("Stems vorhanden");
    case Kind::failed:
        return QStringLiteral("Verarbeitung fehlgeschlagen");
    case Kind::none:
        break;
    }
    // A track without a badge has no help text.
    return {};
}

} // namespace velvora
