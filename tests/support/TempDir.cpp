/*
 * Points XDG_DATA_HOME at a temporary folder while the object lives, then puts back the earlier
 * value or its absence.
 */
#include "support/TempDir.h"

#include <QStandardPaths>

namespace velvora::test {

ScopedDataHome::ScopedDataHome()
    : previous_(qgetenv("XDG_DATA_HOME"))
    , hadPrevious_(qEnvironmentVariableIsSet("XDG_DATA_HOME"))
{
    qputenv("XDG_DATA_HOME", dir_.path().toUtf8());
}

ScopedDataHome::~ScopedDataHome()
{
    // hadPrevious_ tells an unset variable from one set to empty, which qgetenv alone cannot.
    if (hadPrevious_)
        qputenv("XDG_DATA_HOME", previous_);
    else
        qunsetenv("XDG_DATA_HOME");
}

} // namespace velvora::test
