/*
 * Builds pending processing jobs with fresh ids, and hashes a job over every field so the hash
 * agrees with its defaulted equality.
 */
#include "processing/ProcessingJob.h"

namespace velvora {

ProcessingJob ProcessingJob::make(Track track, bool reanalyzeOnly)
{
    ProcessingJob job;
    job.id = QUuid::createUuid();
    job.track = std::move(track);
    job.reanalyzeOnly = reanalyzeOnly;
    return job;
}

size_t qHash(const ProcessingJob& job, size_t seed) noexcept
{
    // +0 and -0 compare equal, so they must hash alike.
    const double progress = job.progress == 0 ? 0.0 : job.progress;
    // The presence flag is hashed beside the text, so an empty message and no message hash apart,
    // as they compare unequal.
    return qHashMulti(seed, job.id, job.track, static_cast<int>(job.status), progress,
        job.errorMessage.value_or(QString()), job.errorMessage.has_value(), job.reanalyzeOnly);
}

} // namespace velvora
