/*
 * Resolves covers through three stores, each keyed by artwork, pixel size and corner radius: a
 * byte-limited cache of finished images, a set of keys known to have no picture, and a set of keys
 * whose load is under way. lookup answers from these stores. On a miss it asks the loader, whose
 * callback hands the bytes to makeThumbnail on the work pool. The result returns to the object's
 * thread through finish, which files the key and emits pictureReady.
 */
#include "ui/applemusic/ArtworkCache.h"

#include "platform/musicservice/ArtworkLoader.h"
#include "platform/sched/WorkPool.h"
#include "ui/shell/ViewSupport.h"

#include <QFuture>
#include <QPainter>
#include <QPainterPath>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>

namespace velvora {

namespace {

constexpr int largestPicture = 1024;

// Pixel size 64 and radius 12 give "<key>|64|12.00". Radii that differ only beyond two decimals
// share a key.
QString keyOf(const MusicArtwork& artwork, int pixelSize, qreal cornerRadius)
{
    return artwork.key + u'|' + QString::number(pixelSize) + u'|'
        + QString::number(cornerRadius, 'f', 2);
}

} // namespace

ArtworkCache::ArtworkCache(ArtworkLoader& loader, QObject* parent)
    : QObject(parent)
    , loader_(loader)
    , pictures_(byteLimit)
{
}

ArtworkCache::~ArtworkCache() = default;

QImage ArtworkCache::makeThumbnail(const QByteArray& data, int pixelSize, qreal cornerRadius)
{
    // Empty data or a non-positive size gives a null image, which finish records as no picture.
    if (data.isEmpty() || pixelSize <= 0)
        return {};
    QImage source;
    if (!source.loadFromData(data) || source.isNull())
        return {};
    const QSize side(pixelSize, pixelSize);
    // Filled like a cover: the shorter edge fits, the rest is cut off evenly.
    const QImage scaled
        = source.scaled(side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    QImage thumbnail(side, QImage::Format_ARGB32_Premultiplied);
    thumbnail.fill(Qt::transparent);
    QPainter painter(&thumbnail);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(0, 0, pixelSize, pixelSize), cornerRadius, cornerRadius);
    painter.setClipPath(shape);
    // A 300 by 200 source at 64 pixels scales to 96 by 64 and is drawn at x −16, so 16 pixels are
    // cut from each side.
    painter.drawImage(
        QPoint((pixelSize - scaled.width()) / 2, (pixelSize - scaled.height()) / 2), scaled);
    painter.end();
    return thumbnail;
}

ArtworkCache::Lookup ArtworkCache::lookup(
    const MusicArtwork& artwork, int pixelSize, qreal cornerRadius)
{
    // Sizes are clamped into 1..1024 before the key is built, so requests for 0 and 1 share one
    // key.
    const int size = std::clamp(pixelSize, 1, largestPicture);
    const QString key = keyOf(artwork, size, cornerRadius);
    // object() also marks the entry as recently used for QCache's eviction order.
    if (const QImage* picture = pictures_.object(key))
        return {State::picture, *picture};
    if (withoutPicture_.contains(key))
        return {State::none, {}};
    if (pending_.contains(key))
        return {State::loading, {}};
    pending_.insert(key);
    // Becomes true only when loader_.load returns inside guarded. If the body stops before that,
    // the request counts as refused.
    bool asked = false;
    guarded(QStringLiteral("Cover laden"), [&] {
        // The continuation runs with this as context, so finish runs on the cache's thread and is
        // dropped if the cache is destroyed first.
        loader_.load(artwork, size, this, [this, key, size, cornerRadius](QByteArray data) {
            // Decoding and scaling stay off the main thread; the answer comes back to it.
            QtConcurrent::run(&workPool(), [data = std::move(data), size, cornerRadius] {
                return makeThumbnail(data, size, cornerRadius);
            }).then(this, [this, key](const QImage& picture) { finish(key, picture); });
        });
        asked = true;
    });
    if (!asked) {
        // A loader that refuses the request would be asked again on every repaint.
        pending_.remove(key);
        withoutPicture_.insert(key);
        return {State::none, {}};
    }
    return {State::loading, {}};
}

void ArtworkCache::finish(const QString& key, const QImage& picture)
{
    // pictureReady fires for a missing picture as well, so views repaint and look the key up
    // again.
    pending_.remove(key);
    // The cost is the image's byte size, at least 1. A 64 by 64 picture costs 16384 bytes, so
    // byteLimit holds about 3072 of them.
    if (picture.isNull())
        withoutPicture_.insert(key);
    else
        pictures_.insert(key, new QImage(picture), std::max<qsizetype>(1, picture.sizeInBytes()));
    emit pictureReady();
}

} // namespace velvora
