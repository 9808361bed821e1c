/*
 * Builds the pieces the two player bars share: the fixed-height row, the now-playing column,
 * dividers, transport buttons and volume blocks. Each piece is created under a parent and handed
 * back as plain pointers, for the owner to connect and place. A volume is shown two ways: as a
 * 0-to-1 level mapped onto a slider with a given number of steps, and as a rounded percentage
 * text.
 */
#include "ui/shell/PlayerBarParts.h"

#include "ui/shell/Icons.h"
#include "ui/shell/LayoutSizes.h"
#include "ui/shell/ViewSupport.h"
#include "ui/shell/WheelNeedsFocus.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace velvora {

namespace {

QToolButton* transportButton(QWidget* parent, const QString& symbol, int iconSize)
{
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(icons::symbol(symbol));
    button->setIconSize(QSize(iconSize, iconSize));
    return button;
}

} // namespace

QHBoxLayout* playerBarRow(QWidget& bar)
{
    bar.setFixedHeight(sizes::playerAreaHeight);
    bar.setBackgroundRole(QPalette::AlternateBase);
    bar.setAutoFillBackground(true);
    auto* row = new QHBoxLayout(&bar);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(20);
    return row;
}

NowPlayingColumn buildNowPlayingColumn(QWidget* parent)
{
    NowPlayingColumn column;
    column.widget = new QWidget(parent);
    column.layout = new QVBoxLayout(column.widget);
    column.layout->setContentsMargins(0, 0, 0, 0);
    column.layout->setSpacing(8);
    column.title = new QLabel(column.widget);
    column.title->setFont(scaledFont(parent->font(), 1.1, QFont::Bold));
    column.title->setTextFormat(Qt::PlainText);
    // An ignored horizontal size hint lets a long title shrink with the column instead of widening
    // the bar.
    column.title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return column;
}

QFrame* playerBarDivider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::VLine);
    line->setFrameShadow(QFrame::Sunken);
    line->setFixedHeight(130);
    return line;
}

TransportButtons buildTransportButtons(QWidget* parent)
{
    TransportButtons buttons;
    // The row has no parent; it belongs to whichever layout the owner adds it to.
    buttons.row = new QHBoxLayout;
    buttons.row->setSpacing(16);
    buttons.previous = transportButton(parent, QStringLiteral("backward.fill"), 18);
    buttons.play = transportButton(parent, QStringLiteral("play.fill"), 28);
    // Held at 36 points, 8 more than its 28-point icon, against the 18-point icons of the side
    // buttons.
    buttons.play->setFixedWidth(36);
    buttons.next = transportButton(parent, QStringLiteral("forward.fill"), 18);
    buttons.row->addWidget(buttons.previous);
    buttons.row->addWidget(buttons.play);
    buttons.row->addWidget(buttons.next);
    buttons.row->addStretch(1);
    return buttons;
}

QString volumePercentText(float level)
{
    const float percent = level * 100.0f;
    // Input that is not finite (NaN, infinity) shows as 0. std::round takes halves away from zero,
    // so 0.125 gives 12.5 and then "13 %".
    const auto whole = static_cast<long long>(std::isfinite(percent) ? std::round(percent) : 0.0f);
    return QStringLiteral("%1 %").arg(whole);
}

QString systemVolumeUnavailableText()
{
    return QStringLiteral("„Gesamt“ ist aus: Die Systemlautstärke wird über „pactl“ gesteuert, "
                          "und das ist hier nicht installiert (Paket „pulseaudio-utils“).");
}

void showSystemVolumeAvailability(QWidget& control, QSlider& slider, bool available)
{
    slider.setEnabled(available);
    if (!available)
        control.setToolTip(systemVolumeUnavailableText());
}

VolumeBlock buildVolumeBlock(
    QWidget* parent, const QString& symbol, const QColor& colour, const QString& name, int steps)
{
    auto* block = new QWidget(parent);
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(1);
    auto* header = new QHBoxLayout;
    header->setSpacing(4);
    const QFont small = scaledFont(parent->font(), 0.8);
    auto* icon = new QLabel(block);
    // Rendered once into a 12 × 12 pixmap, so the label keeps the tint it had when it was built.
    icon->setPixmap(icons::symbol(symbol, colour).pixmap(12, 12));
    icon->setFixedWidth(16);
    auto* label = new QLabel(name, block);
    label->setFont(small);
    label->setForegroundRole(QPalette::PlaceholderText);
    auto* value = new QLabel(block);
    value->setFont(digitsFont(small));
    value->setForegroundRole(QPalette::PlaceholderText);
    header->addWidget(icon);
    header->addWidget(label);
    header->addStretch(1);
    header->addWidget(value);
    column->addLayout(header);
    auto* slider = new QSlider(Qt::Horizontal, block);
    // Slider positions 0 to steps stand for levels 0 to 1; showVolumeLevel maps levels back the
    // same way.
    slider->setRange(0, steps);
    takeWheelOnlyWhenFocused(*slider);
    column->addWidget(slider);
    return {block, slider, value};
}

void showVolumeLevel(const VolumeBlock& block, float level, int steps)
{
    const QSignalBlocker blocker(block.slider);
    // The slider takes the level clamped to 0 … 1 and rounded, so 0.456 with 100 steps sits at 46.
    // The text uses the unclamped level, so 1.2 shows "120 %" while the slider sits at its end.
    block.slider->setValue(static_cast<int>(std::lround(std::clamp(level, 0.0f, 1.0f) * steps)));
    block.value->setText(volumePercentText(level));
}

} // namespace velvora
