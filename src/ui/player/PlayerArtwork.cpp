/*
 * Shows a track cover in a fixed square. The decode runs on the shared work pool, and a generation
 * counter drops results that are out of date. setLocation clears the old picture and starts a
 * decode. paintEvent starts another when the pixel ratio asks for a different size. A finished
 * decode is applied only if no later location or size has raised the generation since. Until a
 * picture is ready, a faint fill with the centred placeholder symbol is drawn.
 */
#include "ui/player/PlayerArtwork.h"

#include "platform/sched/WorkPool.h"
#include "ui/shell/Icons.h"
#include "ui/shell/ViewSupport.h"

#include <QFuture>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <cmath>

namespace velvora {

// Fills the square like a cover. For example, a 400×300 source at pixelSize 240 is scaled to
// 320×240 and cut at x = 40, y = 0.
QImage PlayerArtwork::decode(const QString& path, int pixelSize)
{
    if (path.isEmpty() || pixelSize <= 0)
        return {};
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QImage source = reader.read();
    if (source.isNull())
        return {};
    const QSize square(pixelSize, pixelSize);
    const QImage scaled
        = source.scaled(square, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    return scaled.copy(
        QRect(QPoint((scaled.width() - pixelSize) / 2, (scaled.height() - pixelSize) / 2), square));
}

PlayerArtwork::PlayerArtwork(QWidget* parent)
    : QWidget(parent)
{
    setFixedSize(side, side);
}

int PlayerArtwork::wantedPixelSize() const
{
    // The point size is turned into device pixels, for example 120 at a ratio of 1.5 gives 180.
    return static_cast<int>(std::lround(side * devicePixelRatioF()));
}

void PlayerArtwork::setLocation(const QString& path)
{
    // located_ lets the very first call through even with an empty path, which matches the
    // default-empty path_.
    if (path == path_ && located_)
        return;
    path_ = path;
    located_ = true;
    // The previous track's cover must not stand in for this one while it is read.
    picture_ = QImage();
    // The generation is raised even for an empty path, so a decode still running for the previous
    // file is dropped.
    ++generation_;
    requestedSize_ = 0;
    if (!path_.isEmpty())
        startDecode(wantedPixelSize());
    update();
}

void PlayerArtwork::startDecode(int pixelSize)
{
    requestedSize_ = pixelSize;
    // The decoder and path are copied into the task, so the worker thread never reads the widget's
    // members.
    const std::uint64_t generation = ++generation_;
    QtConcurrent::run(&workPool(), [decoder = decoder_, path = path_, pixelSize] {
        return decoder(path, pixelSize);
    }).then(this, [this, generation](const QImage& picture) {
        // The result is applied only if no setLocation or newer decode has raised the generation
        // since this one started.
        if (generation != generation_)
            return;
        picture_ = picture;
        update();
    });
}

void PlayerArtwork::setPlaceholder(const QString& symbol, const QColor& colour)
{
    if (symbol == symbol_ && colour == colour_)
        return;
    symbol_ = symbol;
    colour_ = colour;
    // A repaint is needed only while the placeholder is what is drawn.
    if (picture_.isNull())
        update();
}

void PlayerArtwork::paintEvent(QPaintEvent*)
{
    // On a screen of another pixel ratio the cover is read again at that size, once.
    const int pixelSize = wantedPixelSize();
    // requestedSize_ records the last size started, so each new pixel ratio triggers one decode,
    // not one per paint.
    if (!path_.isEmpty() && requestedSize_ != pixelSize)
        startDecode(pixelSize);

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 8, 8);
    painter.setClipPath(clip);
    if (!picture_.isNull()) {
        painter.drawImage(rect(), picture_);
        return;
    }
    QColor fill = secondaryColour(palette());
    fill.setAlphaF(0.15f);
    painter.fillRect(rect(), fill);
    // A 44-pixel symbol is centred in the square, at 38,38 for the 120-point side.
    const QRect symbolRect(width() / 2 - 22, height() / 2 - 22, 44, 44);
    icons::symbol(symbol_, colour_).paint(&painter, symbolRect);
}

} // namespace velvora
