/*
 * Builds the queue column and keeps it in step with the controller: a header with a title and a
 * count, a divider, then a stack that shows either the list of upcoming entries or an empty state.
 * The controller's changed signal only asks refreshTurn_ for a refresh. refresh then pulls
 * upcomingEntries into the model, sets the count and picks the stack page. Removal runs the other
 * way: the row delegate reports a clicked row, removeRow finds the entry the model holds for it,
 * and the controller is asked to drop it. The list itself is only rewritten by refresh.
 */
#include "ui/applemusic/AppleQueuePanel.h"

#include "applemusic/AppleMusicController.h"
#include "ui/applemusic/AppleQueueRowDelegate.h"
#include "ui/applemusic/ArtworkCache.h"
#include "ui/applemusic/UpcomingEntriesModel.h"
#include "ui/shell/EmptyStateView.h"
#include "ui/shell/ViewSupport.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace velvora {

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
    column->addLayout(buildHeader());
    column->addWidget(dividerLine(this));
    // content_ must exist before buildList runs, because the list is made a child of it.
    content_ = new QStackedWidget(this);
    content_->addWidget(buildList(cache));
    empty_ = new EmptyStateView(QStringLiteral("list.number"), QStringLiteral("Warteschlange leer"),
        QStringLiteral("Titel mit dem »+«-Knopf in der Trefferliste einreihen."), content_);
    content_->addWidget(empty_);
    column->addWidget(content_, 1);

    // Goes through refreshTurn_ instead of calling refresh directly, so the rebuild is deferred
    // rather than run inside the controller's signal.
    connect(&appleMusic_, &AppleMusicController::changed, this, [this] { refreshTurn_.request(); });
    // The cache is optional. When a cover finishes, the whole viewport repaints so each visible
    // row looks its picture up again. With the viewport as context, the connection ends when the
    // viewport does.
    if (cache)
        connect(cache, &ArtworkCache::pictureReady, list_->viewport(),
            [this] { list_->viewport()->update(); });
    // Shows the current queue at once instead of waiting for the first changed signal; it needs
    // count_, list_ and empty_ built above.
    refresh();
}

QHBoxLayout* AppleQueuePanel::buildHeader()
{
    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 12, 12, 12);
    auto* title = new QLabel(QStringLiteral("Warteschlange"), this);
    title->setFont(scaledFont(font(), 1.0, QFont::Bold));
    header->addWidget(title);
    header->addStretch(1);
    count_ = new QLabel(this);
    count_->setFont(digitsFont(captionFont(font()), 0.9));
    setTextColour(count_, secondaryColour(palette()));
    header->addWidget(count_);
    return header;
}

QListView* AppleQueuePanel::buildList(ArtworkCache* cache)
{
    model_ = new UpcomingEntriesModel(this);
    list_ = new QListView(content_);
    list_->setModel(model_);
    auto* delegate = new AppleQueueRowDelegate(cache, list_);
    list_->setItemDelegate(delegate);
    list_->setUniformItemSizes(true);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setMouseTracking(true);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    delegate->onRemove = [this](int row) { removeRow(row); };
    return list_;
}

void AppleQueuePanel::removeRow(int row)
{
    // The entry as shown: the same song may stand in the queue twice, and the entry's id tells
    // which place goes.
    const std::vector<MusicPlayer::Entry>& entries = model_->entries();
    // A row outside the model is ignored, for example from a click that arrives after the list has
    // shrunk.
    if (row < 0 || row >= static_cast<int>(entries.size()))
        return;
    // Copied rather than referenced, so the entry stays valid even if the model's vector is
    // replaced while the controller handles the removal.
    const MusicPlayer::Entry entry = entries.at(std::size_t(row));
    guarded(QStringLiteral("Aus Warteschlange entfernen"),
        [&] { appleMusic_.removeQueueEntry(entry); });
}

void AppleQueuePanel::refresh()
{
    guarded(QStringLiteral("Warteschlange anzeigen"), [this] {
        model_->setEntries(appleMusic_.upcomingEntries());
        const auto count = model_->rowCount();
        // With no entries the count is cleared and hidden, so the header shows only the title;
        // with 3 entries it reads "3".
        count_->setText(count > 0 ? QString::number(count) : QString());
        count_->setVisible(count > 0);
        // The cast gives both arms of the conditional one pointer type.
        content_->setCurrentWidget(count > 0 ? static_cast<QWidget*>(list_) : empty_);
    });
}

} // namespace velvora
