/*
 * Paints the controls column and turns clicks and tooltip requests on it into button actions. The
 * cell's ControlsKind, read from the model, picks what appears: a download icon, a spinner, a
 * lock, or the play and queue pair. buttonRect gives nothing for a button the kind does not show,
 * and buttonAt adds slack to it for hit-testing. Icons are built once per name and colour and kept
 * in icons_.
 */
#include "ui/library/ControlsCellDelegate.h"

#include "ui/library/ProcessingBadgePainter.h"
#include "ui/library/TrackTableModel.h"
#include "ui/shell/Icons.h"
#include "ui/shell/ViewSupport.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

namespace velvora {

namespace {

constexpr int iconSide = 16;
constexpr int buttonGap = 8;

ControlsKind kindOf(const QModelIndex& index)
{
    return static_cast<ControlsKind>(index.data(TrackTableModel::ControlsRole).toInt());
}

QRect centred(const QRect& cell, int width, int height)
{
    // Centres a box on the cell's centre point; QRect::center rounds down, hence the +1. For a
    // cell at x 0 to 39 and y 0 to 19 with a 16 px square: x = 19 - 8 + 1 = 12 and y = 9 - 8 + 1 =
    // 2, leaving 12 px on each side.
    return {cell.center().x() - width / 2 + 1, cell.center().y() - height / 2 + 1, width, height};
}

QString help(ControlsKind kind, ControlsCellDelegate::Button button)
{
    using Button = ControlsCellDelegate::Button;
    // The download and lock texts ignore the button. A downloading cell has no help, which
    // helpEvent treats as hiding the tooltip.
    switch (kind) {
    case ControlsKind::download:
        return QStringLiteral(
            "Aus iCloud herunterladen (über die Music-App) – danach lokal nutzbar");
    case ControlsKind::downloading:
        return {};
    case ControlsKind::locked:
        return QStringLiteral("DRM-geschützt (Apple Music / geschütztes AAC) – nicht abspielbar");
    case ControlsKind::playAndQueue:
        break;
    }
    return button == Button::play ? QStringLiteral("Abspielen")
                                  : QStringLiteral("Zur Warteschlange hinzufügen");
}

} // namespace

std::optional<QRect> ControlsCellDelegate::buttonRect(
    const QRect& cell, const QModelIndex& index, Button button)
{
    switch (kindOf(index)) {
    case ControlsKind::download:
        if (button == Button::download)
            return centred(cell, iconSide, iconSide);
        return std::nullopt;
    case ControlsKind::downloading:
    case ControlsKind::locked:
        return std::nullopt;
    case ControlsKind::playAndQueue:
        break;
    }
    if (button == Button::download)
        return std::nullopt;
    // The pair is 16 + 8 + 16 = 40 px wide. In a cell from x 0 to 59 it starts at 29 - 20 + 1 =
    // 10, so play covers 10 to 25 and queue covers 34 to 49.
    const QRect pair = centred(cell, iconSide * 2 + buttonGap, iconSide);
    return button == Button::play
        ? QRect(pair.topLeft(), QSize(iconSide, iconSide))
        : QRect(pair.topRight() - QPoint(iconSide - 1, 0), QSize(iconSide, iconSide));
}

std::optional<ControlsCellDelegate::Button> ControlsCellDelegate::buttonAt(
    const QRect& cell, const QModelIndex& index, const QPoint& position)
{
    for (const Button button : {Button::play, Button::queue, Button::download}) {
        // A little slack around the icon, as a borderless button has.
        const std::optional<QRect> rect = buttonRect(cell, index, button);
        // With 2 px of slack, play in that example answers from 8 to 27 and queue from 32 to 51,
        // so the gap between them still hits nothing.
        if (rect && rect->adjusted(-2, -2, 2, 2).contains(position))
            return button;
    }
    return std::nullopt;
}

const QIcon& ControlsCellDelegate::icon(const QString& name, const QColor& colour) const
{
    // The colour's ARGB hex is part of the key, so one symbol in the selected tone and in the
    // plain tone makes two entries.
    const QString key = name + u'|' + colour.name(QColor::HexArgb);
    auto found = icons_.find(key);
    if (found == icons_.end())
        found = icons_.insert(key, icons::symbol(name, colour));
    return *found;
}

void ControlsCellDelegate::paint(
    QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    paintBackground(painter, opt, index);
    const bool selected = opt.state.testFlag(QStyle::State_Selected);
    const QColor secondary = toneColour(opt.palette, CellTone::secondary, selected);
    const QRect cell = opt.rect;
    // Each kind other than the play pair draws one centred image and returns.
    switch (kindOf(index)) {
    case ControlsKind::download:
        icon(QStringLiteral("icloud.and.arrow.down"), secondary)
            .paint(painter, centred(cell, iconSide, iconSide));
        return;
    case ControlsKind::downloading:
        paintSpinner(
            *painter, centred(cell, spinnerSide, spinnerSide), secondary, spinnerPhase(option));
        return;
    case ControlsKind::locked:
        icon(QStringLiteral("lock.fill"), secondary)
            .paint(painter, centred(cell, iconSide, iconSide));
        return;
    case ControlsKind::playAndQueue:
        break;
    }
    // The current track's row shows a speaker in the accent tone where play sits, and that spot
    // still answers as the play button.
    const bool current = index.data(TrackTableModel::CurrentRole).toBool();
    const QIcon play = current ? icon(QStringLiteral("speaker.wave.2.fill"),
                           toneColour(opt.palette, CellTone::accent, selected))
                               : icon(QStringLiteral("play.fill"), secondary);
    play.paint(painter, *buttonRect(cell, index, Button::play));
    icon(QStringLiteral("plus.circle"), secondary)
        .paint(painter, *buttonRect(cell, index, Button::queue));
}

bool ControlsCellDelegate::editorEvent(QEvent* event, QAbstractItemModel*,
    const QStyleOptionViewItem& option, const QModelIndex& index)
{
    const auto type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease)
        return false;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    // Other buttons, and clicks outside the buttons, fall through to the view, which then handles
    // them as usual.
    if (mouse->button() != Qt::LeftButton)
        return false;
    const std::optional<Button> button = buttonAt(option.rect, index, mouse->position().toPoint());
    if (!button)
        return false;
    // The press is taken too, so that a click on a button does not mark the row.
    if (type == QEvent::MouseButtonRelease && onButton)
        onButton(index.row(), *button);
    return true;
}

bool ControlsCellDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
    const QStyleOptionViewItem& option, const QModelIndex& index)
{
    if (event->type() != QEvent::ToolTip)
        return TextCellDelegate::helpEvent(event, view, option, index);
    const ControlsKind kind = kindOf(index);
    std::optional<Button> button = buttonAt(option.rect, index, event->pos());
    // The lock is an image, not a button: its help shows over the whole cell.
    if (kind == ControlsKind::locked)
        button = Button::play;
    const QString text = button ? help(kind, *button) : QString();
    // With no text (outside every button, or a downloading cell) any tooltip is hidden. Every
    // tooltip request is reported as handled.
    if (text.isEmpty()) {
        QToolTip::hideText();
        return true;
    }
    QToolTip::showText(event->globalPos(), text, view);
    return true;
}

} // namespace velvora
