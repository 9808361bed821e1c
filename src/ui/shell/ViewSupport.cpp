/*
 * Small helpers shared by the views: logging a failed action, fonts scaled from a base font, a
 * divider line, a centred column and a text colour.
 */
#include "ui/shell/ViewSupport.h"

#include "core/DebugLog.h"

#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QPalette>
#include <QVBoxLayout>
#include <QWidget>

namespace velvora {

void logViewFailure(const QString& action, const QString& reason)
{
    DebugLog::shared().log(
        QStringLiteral("⚠️ ") + action + QStringLiteral(" fehlgeschlagen: ") + reason);
}

QFont scaledFont(const QFont& base, double factor, std::optional<QFont::Weight> weight)
{
    QFont font = base;
    // A font set in pixels reports no point size (-1), so its pixel size is scaled instead, e.g.
    // 12 px at 0.85 gives qRound(10.2) = 10.
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * factor);
    else
        font.setPixelSize(qRound(font.pixelSize() * factor));
    if (weight)
        font.setWeight(*weight);
    return font;
}

QFont digitsFont(const QFont& base, double factor)
{
    // Only the size comes from base; the family and weight stay those of the system's fixed font.
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (base.pointSizeF() > 0)
        font.setPointSizeF(base.pointSizeF() * factor);
    else
        font.setPixelSize(qRound(base.pixelSize() * factor));
    return font;
}

QFrame* dividerLine(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    return line;
}

QWidget* centredColumn(QWidget* area, int maxWidth)
{
    auto* outer = new QVBoxLayout(area);
    outer->setContentsMargins(16, 16, 16, 16);
    // The stretches above and below the row centre the column vertically.
    outer->addStretch(1);
    auto* centre = new QHBoxLayout;
    centre->addStretch(1);
    auto* column = new QWidget(area);
    column->setMaximumWidth(maxWidth);
    // A stretch of 100 against the two side stretches of 1 gives the column nearly all spare width
    // up to maxWidth; the sides then share the rest equally, which centres it.
    centre->addWidget(column, 100);
    centre->addStretch(1);
    outer->addLayout(centre);
    outer->addStretch(1);
    return column;
}

void setTextColour(QWidget* widget, const QColor& colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

} // namespace velvora
