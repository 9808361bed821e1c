#pragma once

#include <QRect>
#include <QSize>

namespace velvora {

// Where a popover of `size` opens for the control at `anchor`, both in global coordinates, inside
// `room` (the screen's available area). Above the control, centred on it, when it fits there;
// else beside it, on the side with more room, its bottom level with the control's bottom as far
// as the screen allows; else below it. It never covers the control that opened it, since the
// control is what closes it again. When no side holds the whole popover it takes the side where
// most of it shows and is cut to that space (its content scrolls); only a control that fills
// the whole room leaves it nowhere else but over it.
[[nodiscard]] QRect popoverGeometry(const QRect& anchor, QSize size, const QRect& room);

// The space between a popover and its control.
inline constexpr int popoverGap = 4;

} // namespace velvora
