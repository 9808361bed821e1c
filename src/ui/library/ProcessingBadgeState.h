#pragma once

#include "processing/ProcessingJob.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QUuid>

namespace velvora {

// Where stem separation and analysis stand for one track, as the status column shows it.
struct ProcessingBadgeState {
    enum class Kind { processing, none, pending, ready, failed };

    Kind kind = Kind::none;
    double progress = 0; // 0 to 1, for `processing` only

    [[nodiscard]] static ProcessingBadgeState processing(double progress)
    {
        return {Kind::processing, progress};
    }
    [[nodiscard]] static ProcessingBadgeState of(Kind kind) { return {kind, 0}; }

    friend bool operator==(const ProcessingBadgeState& a, const ProcessingBadgeState& b) noexcept
    {
        return a.kind == b.kind && (a.kind != Kind::processing || a.progress == b.progress);
    }
};

// A job for the track decides first (the first one listed: running shows its progress, any
// other is waiting), so a track queued again after an earlier run shows the new job; without a
// job the queue's records of completed, then failed tracks.
[[nodiscard]] ProcessingBadgeState badgeState(const QList<ProcessingJob>& jobs,
    const QSet<QUuid>& completedTrackIDs, const QSet<QUuid>& failedTrackIDs, const QUuid& trackID);

// "45 %": the progress times 100, cut towards zero. The progress is taken within 0 to 1 first,
// so a stray report (NaN, a huge value) cannot make the conversion undefined.
[[nodiscard]] QString badgePercentText(double progress);
[[nodiscard]] QString badgeHelp(const ProcessingBadgeState& state);

} // namespace velvora
