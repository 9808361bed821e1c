#pragma once

#include "ui/shell/RowPainting.h"

#include <QStyledItemDelegate>
#include <functional>

namespace velvora {

class ArtworkCache;

// Paints one upcoming entry (its number, cover, title and subtitle, and a remove button) and
// hit-tests the button.
class AppleQueueRowDelegate final : public QStyledItemDelegate {
    Q_OBJECT

public:
    static constexpr int artworkSize = 32;

    // Without a cache the covers' places are plain squares.
    explicit AppleQueueRowDelegate(ArtworkCache* cache, QObject* parent = nullptr);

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

} // namespace velvora
