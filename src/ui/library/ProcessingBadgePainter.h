#pragma once

#include "ui/library/ProcessingBadgeState.h"

#include <QColor>

class QPainter;
class QPalette;
class QRect;
class QRectF;

namespace velvora {

// The steps of one turn of the small spinners; the table advances them all with one timer.
inline constexpr int spinnerSteps = 8;
// The side of a spinner in a table cell, the badge's and the download button's alike.
inline constexpr int spinnerSide = 12;
void paintSpinner(QPainter& painter, const QRectF& square, const QColor& colour, int phase);

// Paints the badge at the leading edge of the cell, vertically centred.
void paintProcessingBadge(QPainter& painter, const QRect& cell, const ProcessingBadgeState& state,
    const QPalette& palette, int spinnerPhase);

// The colours of finished and failed work.
[[nodiscard]] QColor successColour();
[[nodiscard]] QColor warningColour();

} // namespace velvora
