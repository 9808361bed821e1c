#pragma once

#include <QColor>
#include <QPalette>

namespace velvora {

// The few named colours of the player panel; the accent follows the palette's highlight so that
// a dark or high-contrast theme keeps its own choice.
[[nodiscard]] inline QColor indigoColour()
{
    return {88, 86, 214};
}
[[nodiscard]] inline QColor greenColour()
{
    return {52, 199, 89};
}
[[nodiscard]] inline QColor orangeColour()
{
    return {255, 149, 0};
}
[[nodiscard]] inline QColor accentColour(const QPalette& palette)
{
    return palette.color(QPalette::Highlight);
}

} // namespace velvora
