/*
 * Formats a count of seconds as minutes and two-digit seconds for display.
 */
#include "core/TimeFormat.h"

#include "core/Numeric.h"

namespace velvora {

QString formatTime(double seconds)
{
    const std::optional<std::int64_t> whole = seconds >= 0 ? roundedToInt64(seconds) : std::nullopt;
    if (!whole)
        return QStringLiteral("0:00");
    // Example: 187 gives 3 minutes and 7 seconds, padded to "07".
    return QStringLiteral("%1:%2").arg(*whole / 60).arg(*whole % 60, 2, 10, QLatin1Char('0'));
}

} // namespace velvora
