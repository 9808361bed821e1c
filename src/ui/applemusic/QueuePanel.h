#pragma once

#include "platform/musicservice/MusicPlayer.h"
#include "ui/shell/OncePerTurn.h"
#include "ui/shell/RowPainting.h"

#include <QAbstractListModel>
#include <QStyledItemDelegate>
#include <QWidget>
#include <functional>
#include <vector>

class QLabel;
class QListView;
class QStackedWidget;

namespace velvora {

class AppleMusicController;
class ArtworkCache;
class EmptyStateView;

// The entries that follow the Apple Music player's current one, in queue order.
class UpcomingEntriesModel final : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        subtitleRole = Qt::UserRole + 1, // QString, empty when none
        artworkRole, // QString, the artwork's key; absent when the entry has no cover
    };

    using QAbstractListModel::QAbstractListModel;

    // A different list resets the model; the same list changes nothing.
    void setEntries(std::vector<MusicPlayer::Entry> entries);
    [[nodiscard]] const std::vector<MusicPlayer::Entry>& entries() const noexcept
    {
        return entries_;
    }

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;

private:
    std::vector<MusicPlayer::Entry> entries_;
};

// Paints one upcoming entry (its number, cover, title and subtitle, and a remove button) and
// hit-tests the button.
class QueueRowDelegate final : public QStyledItemDelegate {
    Q_OBJECT

public:
    static constexpr int artworkSize = 32;

    // Without a cache the covers' places are plain squares.
    explicit QueueRowDelegate(ArtworkCache* cache, QObject* parent = nullptr);

    std::function<void(int row)> onRemove;

    [[nodiscard]] static QRect removeButtonRect(const QRect& cell);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
        const QModelIndex& index) const override;
    [[nodiscard]] QSize sizeHint(
        const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
        const QModelIndex& index) override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
        const QModelIndex& index) override;

private:
    ArtworkCache* cache_;
    mutable SymbolPixmaps symbols_;
};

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
    AppleMusicController& appleMusic_;
    QLabel* count_ = nullptr;
    QStackedWidget* content_ = nullptr;
    QListView* list_ = nullptr;
    UpcomingEntriesModel* model_ = nullptr;
    EmptyStateView* empty_ = nullptr;
    OncePerTurn refreshTurn_{this, [this] { refresh(); }};
};

} // namespace velvora
