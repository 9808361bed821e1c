/*
 * Small builders for a player bar: a sunken divider of fixed height and the previous, play and
 * next row. The buttons are parented to the caller's widget. The returned QHBoxLayout has no
 * parent until the caller adds it somewhere.
 */
#include "ui/player/PlayerBarParts.h"

#include "ui/shell/Icons.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QToolButton>

namespace velvora {

namespace {

// The buttons are flat (auto-raise), and the icon size is passed in: 18 for the skip buttons, 28
// for play.
QToolButton* transportButton(QWidget* parent, const QString& symbol, int iconSize)
{
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(icons::symbol(symbol));
    button->setIconSize(QSize(iconSize, iconSize));
    return button;
}

} // namespace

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
    buttons.row = new QHBoxLayout;
    buttons.row->setSpacing(16);
    buttons.previous = transportButton(parent, QStringLiteral("backward.fill"), 18);
    buttons.play = transportButton(parent, QStringLiteral("play.fill"), 28);
    buttons.play->setFixedWidth(36);
    buttons.next = transportButton(parent, QStringLiteral("forward.fill"), 18);
    buttons.row->addWidget(buttons.previous);
    buttons.row->addWidget(buttons.play);
    buttons.row->addWidget(buttons.next);
    buttons.row->addStretch(1);
    return buttons;
}

} // namespace velvora
