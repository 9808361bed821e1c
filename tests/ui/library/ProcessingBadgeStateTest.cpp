/*
 * Checks the free functions that turn the processing jobs and the sets of completed and failed
 * track ids into one badge state for a track, together with its percent and help texts. The first
 * test shows the precedence: a job for the track, running or pending, decides first; with no job,
 * a completed record beats a failed one; jobs and records of other tracks give none. The second
 * test fixes the percent text: cut toward zero, held within 0 to 100, with NaN shown as 0.
 */
#include "ui/library/ProcessingBadgeState.h"

#include <gtest/gtest.h>
#include <limits>

using namespace velvora;

namespace {

TEST(ProcessingBadgeTest, AJobDecidesBeforeTheRecordsOfEarlierRuns)
{
    using State = ProcessingBadgeState;
    using Kind = State::Kind;
    const QUuid track = QUuid::createUuid();
    const QUuid other = QUuid::createUuid();
    // Builds a job for a bare track with only its id set, then overrides its status and progress.
    const auto job = [](const QUuid& id, ProcessingJob::Status status, double progress) {
        Track t;
        t.id = id;
        ProcessingJob j = ProcessingJob::make(t, false);
        j.status = status;
        j.progress = progress;
        return j;
    };
    using S = ProcessingJob::Status;
    // Each case gives the jobs, the completed and failed sets, the expected state, and for
    // processing states the expected percent text, e.g. 0.456 shown as "45 %".
    const struct {
        const char* name;
        QList<ProcessingJob> jobs;
        QSet<QUuid> completed;
        QSet<QUuid> failed;
        State expected;
        QString percent;
    } cases[] = {
        {"running at 0", {job(track, S::running, 0)}, {}, {}, State::processing(0), "0 %"},
        {"running at 0.456", {job(track, S::running, 0.456)}, {}, {}, State::processing(0.456),
            "45 %"},
        {"running again after success", {job(track, S::running, 0.42)}, {track}, {},
            State::processing(0.42), "42 %"},
        {"pending behind another job", {job(other, S::running, 0.5), job(track, S::pending, 0)}, {},
            {}, State::of(Kind::pending), {}},
        {"completed", {}, {track}, {}, State::of(Kind::ready), {}},
        {"failed", {}, {}, {track}, State::of(Kind::failed), {}},
        {"completed and failed", {}, {track}, {track}, State::of(Kind::ready), {}},
        {"queued again after a failure", {job(track, S::pending, 0)}, {}, {track},
            State::of(Kind::pending), {}},
        {"no job", {job(other, S::running, 0.5)}, {other}, {other}, State::of(Kind::none), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const State state = badgeState(c.jobs, c.completed, c.failed, track);
        EXPECT_EQ(state, c.expected);
        // Percent text is checked only for processing states; the other cases leave it empty.
        if (state.kind == Kind::processing) {
            EXPECT_EQ(badgePercentText(state.progress), c.percent);
        }
    }
    EXPECT_EQ(badgeHelp(State::processing(0.1)), QStringLiteral("Stems werden separiert"));
    EXPECT_EQ(badgeHelp(State::of(Kind::pending)), QStringLiteral("Wartet auf Verarbeitung"));
    EXPECT_EQ(badgeHelp(State::of(Kind::ready)), QStringLiteral("Stems vorhanden"));
    EXPECT_EQ(badgeHelp(State::of(Kind::failed)), QStringLiteral("Verarbeitung fehlgeschlagen"));
    EXPECT_EQ(badgeHelp(State::of(Kind::none)), QString());
}

TEST(ProcessingBadgeTest, ThePercentageIsCutTowardsZeroWithinZeroAndOneHundred)
{
    const struct {
        double progress;
        const char* text;
    } cases[] = {
        {0.0, "0 %"},
        {0.456, "45 %"},
        {0.999, "99 %"},
        {1.0, "100 %"},
        // A stray report from the separation tool shows a bounded value.
        {-0.25, "0 %"},
        {1.5, "100 %"},
        {1e300, "100 %"},
        {std::numeric_limits<double>::quiet_NaN(), "0 %"},
    };
    for (const auto& c : cases) {
        // The trace prints the progress value, so a failing case names its input.
        SCOPED_TRACE(c.progress);
        EXPECT_EQ(badgePercentText(c.progress).toStdString(), c.text);
    }
}

} // namespace
