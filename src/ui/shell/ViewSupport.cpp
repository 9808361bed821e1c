#include "ui/shell/ViewSupport.h"

#include "core/DebugLog.h"

namespace velvora {

void logViewFailure(const QString& action, const QString& reason)
{
    DebugLog::shared().log(
        QStringLiteral("⚠️ ") + action + QStringLiteral(" fehlgeschlagen: ") + reason);
}

} // namespace velvora
