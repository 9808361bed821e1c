#pragma once

#include "ui/shell/RowPainting.h"

#include <QStyledItemDelegate>
#include <functional>

namespace velvora {

class ArtworkCache;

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
