#pragma once

#include <QColor>
#include <QFont>
#include <QHash>
#include <QPixmap>
#include <QRect>
#include <QString>
#include <functional>

class QEvent;
class QPainter;
class QPalette;

namespace velvora {

// The text of a list row painted by a delegate: a title line and, under it, a caption line in
// secondary colour.
struct TitleBlock {
    QString title;
    QString caption;
    QFont titleFont;
    QFont captionFont;
    int lineGap = 1; // between the two lines
    bool keepEmptyCaption = false; // an empty caption still takes its line in the layout
};

// Paints the block centred vertically in `area`, both lines at its left edge and cut with an
// ellipsis to its width. Leaves the painter's state as it was.
void paintTitleBlock(
    QPainter& painter, const QRect& area, const QPalette& palette, const TitleBlock& block);

// The square of `side` centred in `rect`.
[[nodiscard]] QRect centredSquare(const QRect& rect, int side);

// For a button that a delegate paints into a row, in its editorEvent: a left-button press,
// release or double-click inside `button` is taken, so that it neither selects the row nor
// starts a drag, and the release calls `clicked`. Returns whether the event was taken.
bool takeButtonClick(
    const QEvent* event, const QRect& button, const std::function<void()>& clicked);

// Symbol pixmaps of one size, made once per symbol, colour and device pixel ratio: every row
// paints the same few symbols, and a theme look-up per row would dominate painting.
class SymbolPixmaps {
public:
    explicit SymbolPixmaps(int side)
        : side_(side)
    {
    }

    [[nodiscard]] const QPixmap& get(const QString& name, const QColor& colour, qreal ratio);

private:
    int side_;
    QHash<QString, QPixmap> pixmaps_;
};

} // namespace velvora
