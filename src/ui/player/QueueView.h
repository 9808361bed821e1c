#pragma once

#include "core/Track.h"
#include "ui/shell/OncePerTurn.h"

#include <QWidget>

class QHBoxLayout;
class QLabel;
class QListView;
class QPushButton;
class QStackedWidget;

namespace velvora {

class AppleMusicController;
class MixSequencer;
class PlaybackCoordinator;
class ProcessingQueue;
class QueueDelegate;
class QueueModel;
class TransitionStatusCard;

// The play list beside the library: the entry playing now, the entries after it (removable one
// by one, reordered by dragging, emptied with "Leeren") and the transition card below. It only
// shows the sequencer's state and calls its operations; the rows follow the sequencer once per
// event-loop turn and are reset only when the row set changed.
class QueueView final : public QWidget {
    Q_OBJECT

public:
    // The models must outlive the view.
    QueueView(MixSequencer& sequencer, PlaybackCoordinator& playback,
        AppleMusicController& appleMusic, ProcessingQueue* processing, QWidget* parent = nullptr);

    [[nodiscard]] QListView* list() const noexcept { return list_; }
    [[nodiscard]] QueueModel& model() const noexcept { return *model_; }
    [[nodiscard]] TransitionStatusCard* card() const noexcept { return card_; }

private:
    QHBoxLayout* buildHeader();
    QListView* buildList();
    void connectControls();
    void connectModels();
    void scheduleRefresh();
    void refresh();
    [[nodiscard]] bool hasEnded(const Track& current) const;
    void removeRow(int row);

    MixSequencer& sequencer_;
    PlaybackCoordinator& playback_;
    OncePerTurn refreshTurn_{this, [this] { refresh(); }};

    QLabel* count_ = nullptr;
    QPushButton* clear_ = nullptr;
    QStackedWidget* body_ = nullptr;
    QListView* list_ = nullptr;
    QueueModel* model_ = nullptr;
    QueueDelegate* delegate_ = nullptr;
    TransitionStatusCard* card_ = nullptr;
};

} // namespace velvora
