#include "ui/player/QueueView.h"

#include "playback/MixSequencer.h"
#include "playback/PlaybackCoordinator.h"
#include "ui/player/QueueDelegate.h"
#include "ui/player/QueueModel.h"
#include "ui/player/TransitionStatusCard.h"
#include "ui/shell/EmptyStateView.h"
#include "ui/shell/ViewSupport.h"

#include <QDropEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace velvora {

namespace {

// Drops an upcoming row before the row under the pointer's upper half, or after it, through
// the model's moveRows; the view's own drop handling would fall back to removing the source.
class QueueListView final : public QListView {
public:
    using QListView::QListView;

protected:
    void dropEvent(QDropEvent* event) override
    {
        const QModelIndexList dragged = selectedIndexes();
        if (event->source() != this || dragged.isEmpty()) {
            event->ignore();
            return;
        }
        const QPoint at = event->position().toPoint();
        const QModelIndex over = indexAt(at);
        int destination = model()->rowCount();
        if (over.isValid())
            destination = at.y() < visualRect(over).center().y() ? over.row() : over.row() + 1;
        model()->moveRows({}, dragged.first().row(), 1, {}, destination);
        // The model has moved the row already: a copy leaves the source where it now stands.
        event->setDropAction(Qt::CopyAction);
        event->accept();
        stopAutoScroll();
        setState(NoState);
        viewport()->update();
    }
};

} // namespace

QueueView::QueueView(MixSequencer& sequencer, PlaybackCoordinator& playback,
    AppleMusicController& appleMusic, ProcessingQueue* processing, QWidget* parent)
    : QWidget(parent)
    , sequencer_(sequencer)
    , playback_(playback)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(buildHeader());
    layout->addWidget(dividerLine(this));
    body_ = new QStackedWidget(this);
    body_->addWidget(
        new EmptyStateView(QStringLiteral("list.number"), QStringLiteral("Warteschlange leer"),
            QStringLiteral(
                "Titel über den »+«-Knopf in der Liste oder die Aktionsleiste oben einreihen."),
            body_));
    body_->addWidget(buildList());
    layout->addWidget(body_, 1);
    card_ = new TransitionStatusCard(playback_, sequencer_, appleMusic, processing, this);
    layout->addWidget(card_);

    connectControls();
    connectModels();
    refresh();
}

QHBoxLayout* QueueView::buildHeader()
{
    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 12, 12, 12);
    auto* title = new QLabel(QStringLiteral("Warteschlange"), this);
    title->setFont(scaledFont(title->font(), 1.0, QFont::Bold));
    count_ = new QLabel(this);
    count_->setObjectName(QStringLiteral("queueCount"));
    count_->setFont(captionFont(count_->font()));
    setTextColour(count_, secondaryColour(count_->palette()));
    count_->setToolTip(QStringLiteral("Titel in der Warteschlange (ohne den laufenden)"));
    clear_ = new QPushButton(QStringLiteral("Leeren"), this);
    clear_->setObjectName(QStringLiteral("clearQueue"));
    clear_->setAutoDefault(false);
    clear_->setFont(scaledFont(clear_->font(), 0.9));
    // The header keeps its height when "Leeren" comes and goes.
    title->setMinimumHeight(clear_->sizeHint().height());
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(count_);
    header->addWidget(clear_);
    return header;
}

QListView* QueueView::buildList()
{
    model_ = new QueueModel(this);
    list_ = new QueueListView(body_);
    list_->setObjectName(QStringLiteral("queueList"));
    list_->setModel(model_);
    delegate_ = new QueueDelegate(list_);
    list_->setItemDelegate(delegate_);
    list_->setUniformItemSizes(true);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A row must be selected to be dragged; the delegate never draws the selection.
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setDragEnabled(true);
    list_->setAcceptDrops(true);
    list_->setDropIndicatorShown(true);
    list_->setDragDropMode(QAbstractItemView::InternalMove);
    list_->setDefaultDropAction(Qt::MoveAction);
    list_->setMouseTracking(true);
    return list_;
}

void QueueView::connectControls()
{
    connect(clear_, &QPushButton::clicked, this, [this] {
        guarded(QStringLiteral("Warteschlange leeren"), [&] { sequencer_.clearUpcoming(); });
    });
    delegate_->onRemove = [this](int row) { removeRow(row); };
    model_->onMove = [this](const std::set<qsizetype>& offsets, qsizetype destination) {
        guarded(QStringLiteral("Warteschlange sortieren"),
            [&] { sequencer_.moveUpcoming(offsets, destination); });
    };
}

void QueueView::connectModels()
{
    for (auto signal :
        {&MixSequencer::entriesChanged, &MixSequencer::currentIndexChanged, &MixSequencer::changed})
        connect(&sequencer_, signal, this, &QueueView::scheduleRefresh);
    for (auto signal : {&PlaybackCoordinator::inAmbientBridgeChanged,
             &PlaybackCoordinator::isPlayingChanged, &PlaybackCoordinator::currentTrackIDChanged,
             &PlaybackCoordinator::durationChanged, &PlaybackCoordinator::holdingAmbientChanged,
             &PlaybackCoordinator::awaitingSingleResumeChanged})
        connect(&playback_, signal, this, &QueueView::scheduleRefresh);
}

void QueueView::scheduleRefresh()
{
    // The sequencer notifies several times per edit, sometimes before its index follows.
    refreshTurn_.request();
}

void QueueView::refresh()
{
    std::optional<Track> current = sequencer_.currentEntry();
    if (current && hasEnded(*current))
        current.reset();
    QList<Track> upcoming = sequencer_.upcomingEntries();
    const bool empty = !current && upcoming.isEmpty();
    count_->setVisible(!upcoming.isEmpty());
    clear_->setVisible(!upcoming.isEmpty());
    count_->setText(QString::number(upcoming.size()));
    model_->setRows(current, std::move(upcoming), playback_.inAmbientBridge());
    body_->setCurrentIndex(empty ? 0 : 1);
}

// The sequencer keeps the last entry of a run current after it has played to its end, so that an
// entry added then follows it; the player stands stopped at the track's end. Nothing runs then,
// and the entry is shown as what it is: played, like the entries before it. A track that waits
// at its end for the teacher (a dance-school hold or pause) is still the lesson's current one.
bool QueueView::hasEnded(const Track& current) const
{
    return !current.appleMusicID && playback_.currentTrackID() == current.id
        && playback_.stoppedAtEnd();
}

void QueueView::removeRow(int row)
{
    const std::optional<qsizetype> offset = model_->upcomingOffset(row);
    if (!offset)
        return;
    // The row's own entry goes, also when its track stands in the list more than once.
    guarded(
        QStringLiteral("Aus Warteschlange entfernen"), [&] { sequencer_.removeUpcoming(*offset); });
}

} // namespace velvora
