#pragma once

#include "core/Track.h"

#include <QHash>
#include <QString>
#include <QUuid>
#include <optional>

namespace velvora {

// One request to process a track, as the processing queue lists it until the job has ended.
// A value identified by `id`; equality and hashing take every field.
struct ProcessingJob {
    // The queue sets only pending and running: a finished job leaves the list instead.
    enum class Status { pending, running, completed, failed };

    QUuid id; // fresh for every job
    Track track; // as handed to the queue; it may not be stored yet
    Status status = Status::pending;
    double progress = 0; // the last separation fraction reported (0.45 for 45 %)
    std::optional<QString> errorMessage; // never set by the queue
    bool reanalyzeOnly = false; // analysis only, no stems

    // A pending job with a fresh id and no progress.
    [[nodiscard]] static ProcessingJob make(Track track, bool reanalyzeOnly);

    friend bool operator==(const ProcessingJob&, const ProcessingJob&) = default;
};

[[nodiscard]] size_t qHash(const ProcessingJob& job, size_t seed = 0) noexcept;

} // namespace velvora
