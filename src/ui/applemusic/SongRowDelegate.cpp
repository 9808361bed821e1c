/*
 * Draws each song row by hand and turns clicks and tooltip requests into per-button actions. The
 * layout comes from fixed pixel constants: the cover on the left, three buttons packed against the
 * trailing edge, and the text block between them. buttonRect is the one source of button geometry,
 * so paint, editorEvent and helpEvent agree on where each button lies. A click on a button calls
 * onAction with the row and the action, if onAction is set.
 */
#include "ui/applemusic/SongRowDelegate.h"

#include "ui/applemusic/ArtworkThumb.h"
#include "ui/applemusic/SongListModel.h"
#include "ui/shell/RowPainting.h"
#include "ui/shell/ViewSupport.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>
#include <array>

namespace velvora {

namespace {

constexpr int sidePadding = 8;
constexpr int spacing = 10;
constexpr int verticalPadding = 3;
constexpr int buttonSide = 26;
constexpr int buttonSymbol = 20;

// The order used for painting and hit-testing; it lists each Action once, matching actionCount.
constexpr std::array<SongRowDelegate::Action, SongRowDelegate::actionCount> actions{
    SongRowDelegate::Action::playNow, SongRowDelegate::Action::enqueue,
    SongRowDelegate::Action::addToLibrary};

} // namespace

// Symbol pixmaps are made at 20 px and drawn centred in each 26 px button square.
SongRowDelegate::SongRowDelegate(ArtworkCache* cache, QObject* parent)
    : QStyledItemDelegate(parent)
    , cache_(cache)
    , symbols_(buttonSymbol)
{
}

QString SongRowDelegate::symbolOf(Action action)
{
    switch (action) {
    case Action::playNow:
        return QStringLiteral("play.circle.fill");
    case Action::enqueue:
        return QStringLiteral("text.badge.plus");
    case Action::addToLibrary:
        return QStringLiteral("square.and.arrow.down");
    }
    return {};
}

QString SongRowDelegate::helpOf(Action action)
{
    switch (action) {
    case Action::playNow:
        return QStringLiteral("Sofort abspielen");
    case Action::enqueue:
        return QStringLiteral("Zur Warteschlange hinzufügen");
    case Action::addToLibrary:
        return QStringLiteral(
            "In meine Mediathek aufnehmen (erscheint dauerhaft in „Alle Tracks“)");
    }
    return {};
}

QRect SongRowDelegate::buttonRect(const QRect& cell, Action action)
{
    // The three buttons stand at the trailing edge in table order.
    const int fromEnd = actionCount - 1 - static_cast<int>(action);
    // Example: for a cell from x 0 to 499, playNow has fromEnd 2 and right 500 - 8 - 72 = 420, so
    // it spans x 394 to 419; addToLibrary has fromEnd 0 and spans 466 to 491. In a 50 px row each
    // button's top sits 12 px down.
    const int right = cell.right() + 1 - sidePadding - fromEnd * (buttonSide + spacing);
    return {
        right - buttonSide, cell.top() + (cell.height() - buttonSide) / 2, buttonSide, buttonSide};
}

QSize SongRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const
{
    // Rows are a fixed 50 px high: the 44 px cover plus 3 px above and below. The width of 300 is
    // only a hint.
    return {300, artworkSize + 2 * verticalPadding};
}

void SongRowDelegate::paint(
    QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QRect cell = option.rect;
    const QPalette& palette = option.palette;
    painter->save();
    if (option.state & QStyle::State_MouseOver) {
        QColor hover = palette.color(QPalette::Highlight);
        hover.setAlphaF(0.06f);
        painter->fillRect(cell, hover);
    }

    const QRect artwork(cell.left() + sidePadding, cell.top() + (cell.height() - artworkSize) / 2,
        artworkSize, artworkSize);
    // An invalid variant means the song has no cover, and it is passed on as no artwork.
    const QVariant key = index.data(SongListModel::artworkRole);
    paintArtworkThumb(*painter, artwork, cache_,
        key.isValid() ? std::optional(MusicArtwork{key.toString()}) : std::nullopt, palette);

    // The device's pixel ratio goes to the symbol cache with each name and colour, so the symbols
    // are made for this device's pixel density.
    const qreal ratio = painter->device()->devicePixelRatioF();
    const QColor buttonColour = palette.color(QPalette::Highlight);
    for (const Action action : actions)
        painter->drawPixmap(centredSquare(buttonRect(cell, action), buttonSymbol).topLeft(),
            symbols_.get(symbolOf(action), buttonColour, ratio));

    const int textLeft = artwork.right() + 1 + spacing;
    // playNow is the leftmost button, so its left edge bounds the text. A cell too narrow for any
    // text gets width 0 rather than a negative one.
    const int textRight = buttonRect(cell, Action::playNow).left() - spacing;
    const int width = std::max(0, textRight - textLeft);
    // The artist line keeps its place even when empty, so that all titles stand level.
    paintTitleBlock(*painter, QRect(textLeft, cell.top(), width, cell.height()), palette,
        {.title = index.data(Qt::DisplayRole).toString(),
            .caption = index.data(SongListModel::artistRole).toString(),
            .titleFont = option.font,
            .captionFont = captionFont(option.font),
            .lineGap = 2,
            .keepEmptyCaption = true});
    painter->restore();
}

bool SongRowDelegate::editorEvent(QEvent* event, QAbstractItemModel*,
    const QStyleOptionViewItem& option, const QModelIndex& index)
{
    for (const Action action : actions) {
        // The first button that takes the event ends the loop and consumes the event. With
        // onAction unset, the click is still consumed.
        const bool taken = takeButtonClick(event, buttonRect(option.rect, action), [&] {
            if (onAction)
                onAction(index.row(), action);
        });
        if (taken)
            return true;
    }
    return false;
}

bool SongRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
    const QStyleOptionViewItem& option, const QModelIndex& index)
{
    if (event->type() != QEvent::ToolTip)
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    for (const Action action : actions) {
        if (buttonRect(option.rect, action).contains(event->pos())) {
            QToolTip::showText(event->globalPos(), helpOf(action), view);
            return true;
        }
    }
    // Outside every button the tooltip is hidden and the event still counts as handled, so the
    // base class shows no tooltip for the row.
    QToolTip::hideText();
    return true;
}

} // namespace velvora
