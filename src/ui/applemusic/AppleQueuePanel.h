#pragma once

#include "ui/shell/OncePerTurn.h"

#include <QWidget>

class QHBoxLayout;
class QLabel;
class QListView;
class QStackedWidget;

namespace velvora {

class AppleMusicController;
class ArtworkCache;
class EmptyStateView;
class UpcomingEntriesModel;

// The browser's queue column: "Warteschlange" with the number of upcoming entries, then the
// entries or, when none follow, an empty state. It follows the controller once per event-loop
// turn.
class AppleQueuePanel final : public QWidget {
    Q_OBJECT

public:
    AppleQueuePanel(
        AppleMusicController& appleMusic, ArtworkCache* cache, QWidget* parent = nullptr);

    void refresh();

    [[nodiscard]] QLabel* countLabel() const noexcept { return count_; }
    [[nodiscard]] QListView* list() const noexcept { return list_; }
    [[nodiscard]] UpcomingEntriesModel* model() const noexcept { return model_; }
    [[nodiscard]] EmptyStateView* emptyState() const noexcept { return empty_; }

private:
    QHBoxLayout* buildHeader();
    QListView* buildList(ArtworkCache* cache);
    void removeRow(int row);

    AppleMusicController& appleMusic_;
    QLabel* count_ = nullptr;
    QStackedWidget* content_ = nullptr;
    QListView* list_ = nullptr;
    UpcomingEntriesModel* model_ = nullptr;
    EmptyStateView* empty_ = nullptr;
    OncePerTurn refreshTurn_{this, [this] { refresh(); }};
};

} // namespace velvora
