#pragma once

#include <QString>

namespace velvora {

// Minutes and seconds of a time in seconds, "%d:%02d" (187 -> "3:07", no hours: 3725 ->
// "62:05"), rounded to whole seconds with halves away from zero. A negative, infinite or NaN
// value, or one beyond what a whole number of seconds can hold, gives "0:00".
[[nodiscard]] QString formatTime(double seconds);

} // namespace velvora
