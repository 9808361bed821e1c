#pragma once

#include "platform/musicservice/MusicItems.h"

#include <QRect>
#include <optional>

class QPainter;
class QPalette;

namespace velvora {

class ArtworkCache;

// The look of a cover in the Apple Music views: the picture with rounded corners, or, while it
// loads and when there is none, a softly filled rounded square with a "music.note" symbol.
struct ArtworkThumbStyle {
    qreal cornerRadius = 6; // points
    int symbolSize = 16; // points
};

// Paints the cover of `artwork` into `rect` (a square, in points). The picture comes from the
// cache at the painter's pixel density; asking for it starts its load the first time. Without a
// cache the place is filled with a plain square (a list that shows no covers).
void paintArtworkThumb(QPainter& painter, const QRect& rect, ArtworkCache* cache,
    const std::optional<MusicArtwork>& artwork, const QPalette& palette,
    const ArtworkThumbStyle& style = {});

// The placeholder alone, as paintArtworkThumb draws it.
void paintArtworkPlaceholder(
    QPainter& painter, const QRect& rect, const QPalette& palette, const ArtworkThumbStyle& style);

} // namespace velvora
