/*
 * Holds the whole queue column. UpcomingEntriesModel exposes a vector of player entries to Qt's
 * list views, QueueRowDelegate paints each entry and reports remove clicks, and AppleQueuePanel
 * wires them to the controller. The panel's refresh copies upcomingEntries into the model, which
 * resets only when the list differs. The delegate reads title, subtitle and artwork key through
 * the model's roles, and its onRemove goes back through the model's entries to the controller. A
 * changed signal schedules refresh through refreshTurn_, and pictureReady from the cache repaints
 * the list.
 */
#include "ui/applemusic/QueuePanel.h"

#include "applemusic/AppleMusicController.h"
#include "ui/applemusic/ArtworkCache.h"
#include "ui/applemusic/ArtworkThumb.h"
#include "ui/applemusic/EmptyStateView.h"
#include "ui/shell/RowPainting.h"
#include "ui/shell/ViewSupport.h"

#include <QAbstractItemView>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QStackedWidget>
#include <QToolTip>
#include <QVBoxLayout>

namespace velvora {

namespace {

constexpr int sidePadding = 8;
constexpr int spacing = 8;
constexpr int verticalPadding = 2;
constexpr int buttonSide = 20;
constexpr int buttonSymbol = 16;

// Uses the system's fixed-width font at 0.9 of the base size. When the base is set in pixels,
// pointSizeF is not positive, so 9 points is used instead.
QFont digitsFont(const QFont& base)
{
    QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    digits.setPointSizeF(base.pointSizeF() > 0 ? base.pointSizeF() * 0.9 : 9);
    return digits;
}

} // namespace

void UpcomingEntriesModel::setEntries(std::vector<MusicPlayer::Entry> entries)
{
    // Skips the reset, and the full relayout and repaint of attached views it brings, when a
    // change elsewhere left the queue as it was. This relies on Entry's equality.
    if (entries == entries_)
        return;
    // A reset rather than row inserts and removes: any row may move, and the painted numbers
    // depend on position.
    beginResetModel();
    entries_ = std::move(entries);
    endResetModel();
}

int UpcomingEntriesModel::rowCount(const QModelIndex& parent) const
{
    // A flat list: only the invisible root has rows.
    return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant UpcomingEntriesModel::data(const QModelIndex& index, int role) const
{
    // Rows outside the vector answer an empty variant instead of reaching at().
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return {};
    const MusicPlayer::Entry& entry = entries_.at(std::size_t(index.row()));
    switch (role) {
    case Qt::DisplayRole:
        return entry.title;
    case subtitleRole:
        // An empty string when there is no subtitle, so the delegate always receives a string.
        return entry.subtitle.value_or(QString());
    case artworkRole:
        // An invalid variant stands for no cover; the delegate tests isValid to choose the
        // placeholder.
        return entry.artwork ? QVariant(entry.artwork->key) : QVariant();
    default:
        return {};
    }
}

QueueRowDelegate::QueueRowDelegate(ArtworkCache* cache, QObject* parent)
    : QStyledItemDelegate(parent)
    , cache_(cache)
    , symbols_(buttonSymbol)
{
}

QRect QueueRowDelegate::removeButtonRect(const QRect& cell)
{
    // For a cell at x 0 that is 300 wide and 40 high, this gives (272, 10), 20 by 20. Painting,
    // clicks and tooltips all use it.
    return {cell.right() + 1 - sidePadding - buttonSide,
        cell.top() + (cell.height() - buttonSide) / 2, buttonSide, buttonSide};
}

QSize QueueRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const
{
    // 32 + 2·2 + 4 = 40 high for every row, which suits the list's setUniformItemSizes.
    return {200, artworkSize + 2 * verticalPadding + 4};
}

void QueueRowDelegate::paint(
    QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QRect cell = option.rect;
    const QPalette& palette = option.palette;
    // save and restore keep this row's font and pen from reaching later painting.
    painter->save();

    // The number: the row's place among the upcoming entries, counted from 1.
    const QFont digits = digitsFont(option.font);
    const QFontMetrics digitMetrics(digits);
    // Sized for "000." so numbers of up to three digits end at one right edge. Row 0 reads "1.".
    const int numberWidth = digitMetrics.horizontalAdvance(QStringLiteral("000."));
    const QRect number(cell.left() + sidePadding, cell.top(), numberWidth, cell.height());
    painter->setFont(digits);
    painter->setPen(secondaryColour(palette));
    painter->drawText(
        number, Qt::AlignVCenter | Qt::AlignRight, QString::number(index.row() + 1) + u'.');

    // Starts one spacing after the number column and is centred vertically: in a 40-high cell it
    // sits 4 below the top.
    const QRect artwork(number.right() + 1 + spacing,
        cell.top() + (cell.height() - artworkSize) / 2, artworkSize, artworkSize);
    const QVariant key = index.data(UpcomingEntriesModel::artworkRole);
    paintArtworkThumb(*painter, artwork, cache_,
        key.isValid() ? std::optional(MusicArtwork{key.toString()}) : std::nullopt, palette);

    const QRect button = removeButtonRect(cell);
    painter->drawPixmap(centredSquare(button, buttonSymbol).topLeft(),
        symbols_.get(QStringLiteral("minus.circle"), palette.color(QPalette::WindowText),
            painter->device()->devicePixelRatioF()));

    // Title, and the subtitle under it only when there is one.
    const int textLeft = artwork.right() + 1 + spacing;
    // Never negative, even when the cell is too narrow for number, cover and button.
    const int width = std::max(0, button.left() - spacing - textLeft);
    paintTitleBlock(*painter, QRect(textLeft, cell.top(), width, cell.height()), palette,
        {.title = index.data(Qt::DisplayRole).toString(),
            .caption = index.data(UpcomingEntriesModel::subtitleRole).toString(),
            .titleFont = option.font,
            .captionFont = captionFont(option.font)});
    painter->restore();
}

bool QueueRowDelegate::editorEvent(QEvent* event, QAbstractItemModel*,
    const QStyleOptionViewItem& option, const QModelIndex& index)
{
    // onRemove may be empty; then a click on the button does nothing.
    return takeButtonClick(event, removeButtonRect(option.rect), [&] {
        if (onRemove)
            onRemove(index.row());
    });
}

bool QueueRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
    const QStyleOptionViewItem& option, const QModelIndex& index)
{
    if (event->type() != QEvent::ToolTip)
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    // Every tooltip event is consumed. Away from the button, the tooltip is hidden.
    if (removeButtonRect(option.rect).contains(event->pos()))
        QToolTip::showText(event->globalPos(), QStringLiteral("Aus Warteschlange entfernen"), view);
    else
        QToolTip::hideText();
    return true;
}

AppleQueuePanel::AppleQueuePanel(
    AppleMusicController& appleMusic, ArtworkCache* cache, QWidget* parent)
    : QWidget(parent)
    , appleMusic_(appleMusic)
{
    setBackgroundRole(QPalette::AlternateBase);
    setAutoFillBackground(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Margins of 12 on all sides; the stretch pushes the count to the right edge.
    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 12, 12, 12);
    auto* title = new QLabel(QStringLiteral("Warteschlange"), this);
    title->setFont(scaledFont(font(), 1.0, QFont::Bold));
    header->addWidget(title);
    header->addStretch(1);
    count_ = new QLabel(this);
    // count_ is created here, before the refresh at the end, which writes to it.
    count_->setFont(digitsFont(captionFont(font())));
    setTextColour(count_, secondaryColour(palette()));
    header->addWidget(count_);
    column->addLayout(header);
    column->addWidget(dividerLine(this));

    content_ = new QStackedWidget(this);
    model_ = new UpcomingEntriesModel(this);
    // The list and the empty state are children of content_ and become its two pages.
    list_ = new QListView(content_);
    list_->setModel(model_);
    auto* delegate = new QueueRowDelegate(cache, list_);
    list_->setItemDelegate(delegate);
    list_->setUniformItemSizes(true);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setMouseTracking(true);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    empty_ = new EmptyStateView(QStringLiteral("list.number"), QStringLiteral("Warteschlange leer"),
        QStringLiteral("Titel mit dem »+«-Knopf in der Trefferliste einreihen."), content_);
    content_->addWidget(list_);
    content_->addWidget(empty_);
    column->addWidget(content_, 1);

    // Copies the entry out before asking the controller, so the removal does not depend on the
    // model's vector staying unchanged during the call. Out-of-range rows are ignored.
    delegate->onRemove = [this](int row) {
        // The entry as shown: the same song may stand in the queue twice, and the entry's id
        // tells which place goes.
        const std::vector<MusicPlayer::Entry>& entries = model_->entries();
        if (row < 0 || row >= static_cast<int>(entries.size()))
            return;
        const MusicPlayer::Entry entry = entries.at(std::size_t(row));
        guarded(QStringLiteral("Aus Warteschlange entfernen"),
            [&] { appleMusic_.removeQueueEntry(entry); });
    };
    // Deferred through refreshTurn_ rather than refreshing inside each signal.
    connect(&appleMusic_, &AppleMusicController::changed, this, [this] { refreshTurn_.request(); });
    // The cache is optional. A finished cover repaints the whole viewport so visible rows look
    // their pictures up again, and the connection ends with the viewport.
    if (cache)
        connect(cache, &ArtworkCache::pictureReady, list_->viewport(),
            [this] { list_->viewport()->update(); });
    // Shows the queue at once; everything refresh touches is built above.
    refresh();
}

void AppleQueuePanel::refresh()
{
    guarded(QStringLiteral("Warteschlange anzeigen"), [this] {
        model_->setEntries(appleMusic_.upcomingEntries());
        const auto count = model_->rowCount();
        // Zero entries leave the count empty and hidden, and the stack switches to the empty-state
        // page.
        count_->setText(count > 0 ? QString::number(count) : QString());
        count_->setVisible(count > 0);
        content_->setCurrentWidget(count > 0 ? static_cast<QWidget*>(list_) : empty_);
    });
}

} // namespace velvora
