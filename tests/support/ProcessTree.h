#pragma once

#include <QtGlobal>

namespace velvora::test {

// Whether a process is still alive; a zombie left to the system to reap counts as ended, and so
// does one in the instant of being reaped, which /proc shows as dead ("X").
bool isAlive(qint64 pid);

// The parent's id from /proc; 0 when the process is gone.
qint64 parentOf(qint64 pid);

// The id that this test's /proc gives a descendant of `ancestor` that named itself by `ownId`, its
// id in its own /proc: there its entry lists its id in every PID namespace from this /proc's
// inwards, the last one in its own. 0 when no such process runs.
qint64 outsideId(qint64 ownId, qint64 ancestor);

} // namespace velvora::test
