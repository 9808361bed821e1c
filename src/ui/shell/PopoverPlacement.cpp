/*
 * Chooses a popover's rectangle by cutting the room into four spaces around the anchor, each kept
 * a gap away from it. It then tries above, the wider side and below, in turn. When no space holds
 * the whole popover, the one showing the largest area of it wins, and the popover is cut to that
 * space.
 */
#include "ui/shell/PopoverPlacement.h"

#include <algorithm>
#include <array>
#include <utility>

namespace velvora {

namespace {

enum class Side { above, left, right, below };

// The free space on one side of the anchor, across the whole room the other way.
QRect sideSpace(Side side, const QRect& anchor, const QRect& room)
{
    QRect space = room;
    switch (side) {
    case Side::above:
        // QRect's right and bottom are inclusive, hence the extra 1: an anchor top of 100 gives a
        // space bottom of 95, which leaves rows 96 to 99 free as the 4-point gap.
        space.setBottom(anchor.top() - popoverGap - 1);
        break;
    case Side::left:
        space.setRight(anchor.left() - popoverGap - 1);
        break;
    case Side::right:
        space.setLeft(anchor.right() + popoverGap + 1);
        break;
    case Side::below:
        space.setTop(anchor.bottom() + popoverGap + 1);
        break;
    }
    return space;
}

// The popover of `size` (which fits `space`) in `space`, as close to the anchor as it can be.
QRect placeIn(Side side, const QRect& space, QSize size, const QRect& anchor)
{
    const auto clamp
        = [](int value, int low, int high) { return std::clamp(value, low, std::max(low, high)); };
    // Centres on the anchor: an anchor spanning x 100 to 119 has its centre at 109, so a 200-wide
    // popover starts at 109 + 1 − 100 = 10 and spans 10 to 209.
    const int centredX = clamp(
        anchor.center().x() + 1 - size.width() / 2, space.left(), space.right() + 1 - size.width());
    const int bottomLevelY = clamp(
        anchor.bottom() + 1 - size.height(), space.top(), space.bottom() + 1 - size.height());
    switch (side) {
    case Side::above:
        return {QPoint(centredX, space.bottom() + 1 - size.height()), size};
    case Side::left:
        return {QPoint(space.right() + 1 - size.width(), bottomLevelY), size};
    case Side::right:
        return {QPoint(space.left(), bottomLevelY), size};
    case Side::below:
        break;
    }
    return {QPoint(centredX, space.top()), size};
}

} // namespace

QRect popoverGeometry(const QRect& anchor, QSize size, const QRect& room)
{
    size = size.boundedTo(room.size());
    const QRect above = sideSpace(Side::above, anchor, room);
    const QRect left = sideSpace(Side::left, anchor, room);
    const QRect right = sideSpace(Side::right, anchor, room);
    const QRect below = sideSpace(Side::below, anchor, room);
    const auto fits = [&](const QRect& space) {
        return space.width() >= size.width() && space.height() >= size.height();
    };

    if (fits(above))
        return placeIn(Side::above, above, size, anchor);
    // Ties go to the left.
    const Side wider = left.width() >= right.width() ? Side::left : Side::right;
    const QRect beside = wider == Side::left ? left : right;
    if (fits(beside))
        return placeIn(wider, beside, size, anchor);
    if (fits(below))
        return placeIn(Side::below, below, size, anchor);

    // Nowhere whole: the side that shows most of it, in the order of preference above.
    const std::array<std::pair<Side, QRect>, 3> sides{
        {{Side::above, above}, {wider, beside}, {Side::below, below}}};
    const std::pair<Side, QRect>* best = nullptr;
    long long bestArea = 0;
    for (const auto& candidate : sides) {
        const QSize shown = size.boundedTo(candidate.second.size());
        // An empty side gives a negative bounded size, which counts as no area. The strict > keeps
        // the earlier side on ties.
        const long long area = shown.isValid() ? 1LL * shown.width() * shown.height() : 0;
        if (area > bestArea) {
            best = &candidate;
            bestArea = area;
        }
    }
    if (!best)
        return placeIn(Side::above, room, size, anchor);
    return placeIn(best->first, best->second, size.boundedTo(best->second.size()), anchor);
}

} // namespace velvora
