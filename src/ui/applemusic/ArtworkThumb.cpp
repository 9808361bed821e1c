/*
 * Paints covers and their placeholder for the Apple Music lists. paintArtworkThumb turns the
 * rectangle into device pixels, asks the cache for a picture of that size and draws it once ready.
 * Otherwise, whether the picture is loading or absent, it draws the placeholder. Each placeholder
 * is rendered once per size, pixel ratio, colours and style, then reused from a static table.
 */
#include "ui/applemusic/ArtworkThumb.h"

#include "ui/applemusic/ArtworkCache.h"
#include "ui/shell/Icons.h"
#include "ui/shell/ViewSupport.h"

#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <cmath>

namespace velvora {

namespace {

// Every placeholder of one size looks the same; drawing it anew (an antialiased rounded square
// and a themed symbol) for each row would dominate painting a long list. Kept as images, which
// may outlive the application object at exit, unlike pixmaps.
const QImage& placeholderImage(
    const QSize& size, qreal ratio, const QPalette& palette, const ArtworkThumbStyle& style)
{
    // A function-local table with one image per distinct key; the shown code never removes
    // entries.
    static QHash<QString, QImage> images;
    const QColor text = palette.color(QPalette::Text);
    const QColor secondary = secondaryColour(palette);
    // Colours are part of the key, so a palette change such as a switch to a dark theme renders
    // new placeholders instead of reusing old ones.
    const QString key = QStringLiteral("%1x%2@%3|%4|%5|%6|%7")
                            .arg(size.width())
                            .arg(size.height())
                            .arg(ratio)
                            .arg(text.name(QColor::HexArgb), secondary.name(QColor::HexArgb))
                            .arg(style.cornerRadius)
                            .arg(style.symbolSize);
    auto found = images.find(key);
    if (found != images.end())
        return *found;
    // Rendered at device size and tagged with the ratio: 32 points at ratio 2 give 64 by 64 pixels
    // that draw back at 32 points.
    QImage image(size * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = text;
    // The fill is the text colour at 10% opacity, so it stays faint on light and dark palettes
    // alike.
    fill.setAlphaF(0.1f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(
        QRectF(QPointF(0, 0), QSizeF(size)), style.cornerRadius, style.cornerRadius);
    // The symbol shrinks to fit a rectangle smaller than symbolSize. At 32 points with symbolSize
    // 16 it sits at (8, 8).
    const int symbol = std::min({style.symbolSize, size.width(), size.height()});
    const QRect symbolRect(
        (size.width() - symbol) / 2, (size.height() - symbol) / 2, symbol, symbol);
    icons::symbol(QStringLiteral("music.note"), secondary).paint(&painter, symbolRect);
    painter.end();
    return *images.insert(key, image);
}

} // namespace

void paintArtworkPlaceholder(
    QPainter& painter, const QRect& rect, const QPalette& palette, const ArtworkThumbStyle& style)
{
    // A painter without a device is treated as ratio 1.
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    painter.drawImage(rect.topLeft(), placeholderImage(rect.size(), ratio, palette, style));
}

void paintArtworkThumb(QPainter& painter, const QRect& rect, ArtworkCache* cache,
    const std::optional<MusicArtwork>& artwork, const QPalette& palette,
    const ArtworkThumbStyle& style)
{
    // Without a cache, covers are skipped altogether and the place gets an unrounded square in the
    // Mid colour.
    if (!cache) {
        painter.fillRect(rect, palette.color(QPalette::Mid));
        return;
    }
    if (artwork) {
        const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
        // Rounded to whole device pixels: 32 points at ratio 1.5 give 48. The corner radius is
        // scaled by the same ratio.
        const int pixels = static_cast<int>(std::lround(rect.width() * ratio));
        const ArtworkCache::Lookup found
            = cache->lookup(*artwork, pixels, style.cornerRadius * ratio);
        if (found.state == ArtworkCache::State::picture) {
            // The picture has device-pixel size and is drawn into the point rectangle, so at ratio
            // 2 its 64 pixels fill 32 points.
            painter.drawImage(QRectF(rect), found.picture);
            return;
        }
    }
    // Reached when there is no artwork, or when the cache answers loading or none.
    paintArtworkPlaceholder(painter, rect, palette, style);
}

} // namespace velvora
