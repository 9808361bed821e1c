/*
 * Draws the status column's badge: a ring of dots with a percentage while a track is being
 * processed, a single icon for waiting, finished or failed work, and nothing otherwise. The
 * spinner's phase comes from the caller, so one counter can step every spinner together.
 */
#include "ui/library/ProcessingBadgePainter.h"

#include "ui/shell/Icons.h"
#include "ui/shell/PlayerVocabulary.h"
#include "ui/shell/ViewSupport.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPalette>
#include <QRect>
#include <algorithm>

namespace velvora {

namespace {

constexpr int badgeSpacing = 5;
constexpr int iconSide = 14;

} // namespace

void paintSpinner(QPainter& painter, const QRectF& square, const QColor& colour, int phase)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const qreal radius = std::min(square.width(), square.height()) / 2.0;
    // With the cell's spinner side of 12 the radius is 6 and each dot's radius is 6 / 4.5, about
    // 1.33; the dots sit at dot minus radius so they stay inside the square.
    const qreal dot = radius / 4.5;
    painter.translate(square.center());
    QColor fill = colour;
    for (int i = 0; i < spinnerSteps; ++i) {
        // The dot at the current step is darkest; the ones behind it fade like a trail.
        const int age = (phase - i + spinnerSteps * 2) % spinnerSteps;
        // Each step of age takes a tenth off the colour's own alpha; with 8 steps the oldest dot
        // keeps 30 %.
        fill.setAlphaF(static_cast<float>(colour.alphaF() * (1.0 - age * 0.1)));
        painter.setBrush(fill);
        painter.drawEllipse(QPointF(0, dot - radius), dot, dot);
        painter.rotate(360.0 / spinnerSteps);
    }
    painter.restore();
}

void paintProcessingBadge(QPainter& painter, const QRect& cell, const ProcessingBadgeState& state,
    const QPalette& palette, int spinnerPhase)
{
    using Kind = ProcessingBadgeState::Kind;
    const int left = cell.left() + 4;
    const int middle = cell.center().y();
    const QColor secondary = secondaryColour(palette);
    switch (state.kind) {
    case Kind::none:
        return;
    case Kind::processing: {
        const QRect spinner(left, middle - spinnerSide / 2, spinnerSide, spinnerSide);
        paintSpinner(painter, spinner, secondary, spinnerPhase);
        painter.save();
        painter.setFont(captionFont(painter.font()));
        painter.setPen(secondary);
        // The text starts one pixel past the spinner plus the spacing; its width is held at zero
        // or more for a narrow cell.
        const QRect text(spinner.right() + 1 + badgeSpacing, cell.top(),
            std::max(0, cell.right() - spinner.right() - badgeSpacing), cell.height());
        painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, badgePercentText(state.progress));
        painter.restore();
        return;
    }
    case Kind::pending:
    case Kind::ready:
    case Kind::failed:
        break;
    }
    // Waiting gets a clock in the secondary colour, finished a filled check mark in the success
    // colour, failed a warning triangle in the warning colour.
    const QIcon icon = state.kind == Kind::pending
        ? icons::symbol(QStringLiteral("clock"), secondary)
        : state.kind == Kind::ready
        ? icons::symbol(QStringLiteral("checkmark.circle.fill"), successColour())
        : icons::symbol(QStringLiteral("exclamationmark.triangle.fill"), warningColour());
    icon.paint(&painter, QRect(left, middle - iconSide / 2, iconSide, iconSide));
}

QColor successColour()
{
    // Built from a default palette, not a widget's, so the colour does not follow the cell's
    // palette.
    return namedColour(NamedColour::green, QPalette());
}

QColor warningColour()
{
    return namedColour(NamedColour::orange, QPalette());
}

} // namespace velvora
