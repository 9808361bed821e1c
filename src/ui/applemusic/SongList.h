#pragma once

#include "platform/musicservice/MusicItems.h"
#include "ui/shell/RowPainting.h"

#include <QAbstractListModel>
#include <QStyledItemDelegate>
#include <functional>
#include <vector>

namespace velvora {

class ArtworkCache;

// The catalogue hits of the Apple Music browser, one row per song in the order given.
class SongListModel final : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        artistRole = Qt::UserRole + 1, // QString
        artworkRole, // QString, the artwork's key; absent when the song has no cover
    };

    using QAbstractListModel::QAbstractListModel;

    // A different list resets the model; the same list changes nothing.
    void setSongs(std::vector<MusicSong> songs);
    [[nodiscard]] const std::vector<MusicSong>& songs() const noexcept { return songs_; }
    [[nodiscard]] const MusicSong& song(int row) const { return songs_.at(std::size_t(row)); }

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;

private:
    std::vector<MusicSong> songs_;
};

// Paints one song row (cover, title, artist and three buttons) and hit-tests its buttons, so
// that no row needs widgets of its own. Covers come from the cache, asked for only for the rows
// that are painted.
class SongRowDelegate final : public QStyledItemDelegate {
    Q_OBJECT

public:
    enum class Action { playNow, enqueue, addToLibrary };
    static constexpr int actionCount = 3;
    static constexpr int artworkSize = 44;

    SongRowDelegate(ArtworkCache* cache, QObject* parent = nullptr);

    std::function<void(int row, Action action)> onAction;

    // Where the button of this action lies in a row's cell.
    [[nodiscard]] static QRect buttonRect(const QRect& cell, Action action);
    [[nodiscard]] static QString symbolOf(Action action);
    [[nodiscard]] static QString helpOf(Action action);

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

} // namespace velvora
