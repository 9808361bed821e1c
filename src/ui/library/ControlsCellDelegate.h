#pragma once

#include "ui/library/TextCellDelegate.h"

#include <QHash>
#include <QIcon>
#include <QRect>
#include <functional>
#include <optional>

namespace velvora {

// The first column's buttons, painted and hit-tested here instead of a widget per row: play
// and queue for a playable track, the iCloud download (a spinner while it runs) for a track
// only in the cloud, a lock for a protected one.
class ControlsCellDelegate final : public TextCellDelegate {
    Q_OBJECT

public:
    enum class Button { play, queue, download };

    using TextCellDelegate::TextCellDelegate;

    // Called with the row whose button was clicked.
    std::function<void(int row, Button button)> onButton;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
        const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
        const QModelIndex& index) override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
        const QModelIndex& index) override;

    // Where a button of the cell lies; none when the cell has no such button.
    [[nodiscard]] static std::optional<QRect> buttonRect(
        const QRect& cell, const QModelIndex& index, Button button);

private:
    // Every row paints the same few icons; building each anew costs a theme look-up per cell.
    [[nodiscard]] const QIcon& icon(const QString& name, const QColor& colour) const;
    [[nodiscard]] static std::optional<Button> buttonAt(
        const QRect& cell, const QModelIndex& index, const QPoint& position);

    mutable QHash<QString, QIcon> icons_;
};

} // namespace velvora
