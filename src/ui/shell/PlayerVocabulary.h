#pragma once

#include "core/CrossfadeProfile.h"

#include <QColor>
#include <QList>
#include <QPalette>
#include <QString>

namespace velvora {

// The named colours the views draw symbols, notes and states in. The primary, secondary and
// accent colours follow the palette, so that a dark or high-contrast theme keeps its own choice;
// the others are fixed hues that mean the same on every theme (indigo: ambient, orange: a
// warning or a forced transition, green: go on).
enum class NamedColour { primary, secondary, accent, indigo, teal, orange, pink, green };
[[nodiscard]] QColor namedColour(NamedColour colour, const QPalette& palette);

// How a playback mode is offered in the pickers of the card and of the settings panel.
struct ModeLabel {
    PlaybackMode mode;
    QString title;
    QString symbol;
};
// In the order the pickers list them.
[[nodiscard]] const QList<ModeLabel>& modeLabels();

// How a transition kind is drawn wherever it is named.
struct KindStyle {
    QString symbol;
    NamedColour colour;
    QString title;
};
[[nodiscard]] KindStyle kindStyle(TransitionKind kind);

} // namespace velvora
