#include "ui/shell/Icons.h"

#include "platform/sched/PacedSteps.h"

#include <QDir>
#include <QGuiApplication>
#include <QIconEngine>
#include <QImage>
#include <QPaintDevice>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPixmapCache>
#include <QStandardPaths>
#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace velvora::icons {
namespace {

// A symbol comes either from the Adwaita theme (a "-symbolic" icon name) or from one of our
// own SVGs (a resource path). Both are drawn in one colour, so both are tinted alike.
struct Symbol {
    std::string_view name;
    std::string_view source;
};

constexpr std::array symbols{
    Symbol{"1.circle", ":/icons/number-one-circle.svg"},
    Symbol{"applelogo", ":/icons/applelogo.svg"},
    Symbol{"arrow.clockwise", "view-refresh-symbolic"},
    Symbol{"arrow.right", ":/icons/arrow-right.svg"},
    Symbol{"arrow.uturn.left", "edit-undo-symbolic"},
    Symbol{"backward.fill", "media-seek-backward-symbolic"},
    Symbol{"checkmark.circle", ":/icons/checkmark-circle.svg"},
    Symbol{"checkmark.circle.fill", ":/icons/checkmark-circle-fill.svg"},
    Symbol{"chevron.down", "go-down-symbolic"},
    Symbol{"chevron.up", "go-up-symbolic"},
    Symbol{"clock", "preferences-system-time-symbolic"},
    Symbol{"doc.on.doc", "edit-copy-symbolic"},
    Symbol{"ellipsis.circle", "view-more-horizontal-symbolic"},
    Symbol{"exclamationmark.triangle", ":/icons/exclamationmark-triangle.svg"},
    Symbol{"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
    Symbol{"figure.dance", ":/icons/figure-dance.svg"},
    Symbol{"forward.end.fill", "media-skip-forward-symbolic"},
    Symbol{"forward.fill", "media-seek-forward-symbolic"},
    Symbol{"gearshape", "emblem-system-symbolic"},
    Symbol{"icloud", ":/icons/icloud.svg"},
    Symbol{"icloud.and.arrow.down", ":/icons/icloud-and-arrow-down.svg"},
    Symbol{"info.circle", ":/icons/info-circle.svg"},
    Symbol{"ladybug", ":/icons/ladybug.svg"},
    Symbol{"list.number", "view-list-ordered-symbolic"},
    Symbol{"lock", ":/icons/lock.svg"},
    Symbol{"lock.fill", "changes-prevent-symbolic"},
    Symbol{"magnifyingglass", "edit-find-symbolic"},
    Symbol{"metronome", ":/icons/metronome.svg"},
    Symbol{"minus.circle", ":/icons/minus-circle.svg"},
    Symbol{"music.note", "audio-x-generic-symbolic"},
    Symbol{"music.note.house", ":/icons/music-note-house.svg"},
    Symbol{"music.note.list", ":/icons/music-note-list.svg"},
    Symbol{"pause.circle", ":/icons/pause-circle.svg"},
    Symbol{"pause.fill", "media-playback-pause-symbolic"},
    Symbol{"play.circle.fill", ":/icons/play-circle-fill.svg"},
    Symbol{"play.fill", "media-playback-start-symbolic"},
    Symbol{"plus", "list-add-symbolic"},
    Symbol{"plus.circle", ":/icons/plus-circle.svg"},
    Symbol{"plus.rectangle.on.folder", "folder-new-symbolic"},
    Symbol{"repeat", "media-playlist-repeat-symbolic"},
    Symbol{"shuffle", "media-playlist-shuffle-symbolic"},
    Symbol{"slider.horizontal.3", ":/icons/slider-horizontal-3.svg"},
    // The library toolbar's "three small stars" for the Apple Music clean-up.
    Symbol{"sparkles", ":/icons/sparkles.svg"},
    Symbol{"speaker.wave.2.fill", "multimedia-volume-control-symbolic"},
    Symbol{"speaker.wave.3.fill", "audio-volume-high-symbolic"},
    Symbol{"square.and.arrow.down", "document-save-symbolic"},
    Symbol{"square.stack.3d.up", ":/icons/square-stack-3d-up.svg"},
    Symbol{"stop.fill", "media-playback-stop-symbolic"},
    Symbol{"tag", ":/icons/tag.svg"},
    Symbol{"text.badge.plus", ":/icons/text-badge-plus.svg"},
    Symbol{"text.line.last.and.arrowtriangle.forward",
        ":/icons/text-line-last-and-arrowtriangle-forward.svg"},
    Symbol{"timer", ":/icons/timer.svg"},
    Symbol{"wand.and.stars", ":/icons/wand-and-stars.svg"},
    Symbol{"waveform", ":/icons/waveform.svg"},
    Symbol{"waveform.circle.fill", ":/icons/waveform-circle-fill.svg"},
    Symbol{"wind", "weather-windy-symbolic"},
    Symbol{"xmark.circle", ":/icons/xmark-circle.svg"},
    Symbol{"xmark.circle.fill", ":/icons/xmark-circle-fill.svg"},
};

std::optional<std::string_view> sourceOf(const QString& name)
{
    const QByteArray key = name.toUtf8();
    const auto found = std::find_if(symbols.begin(), symbols.end(), [&](const Symbol& symbol) {
        return symbol.name == std::string_view(key.constData(), key.size());
    });
    if (found == symbols.end())
        return std::nullopt;
    return found->source;
}

// A symbol's source rasterised at a size in device pixels, kept for every icon made from that
// source: each icon has an engine of its own, and would otherwise read and rasterise its file
// again at its first paint.
QPixmap sourcePixmap(
    const QIcon& source, const QString& sourceKey, const QSize& pixels, QIcon::State state)
{
    const QString cacheKey = QStringLiteral("velvora-source/%1/%2x%3/%4")
                                 .arg(sourceKey)
                                 .arg(pixels.width())
                                 .arg(pixels.height())
                                 .arg(int(state));
    QPixmap cached;
    if (!QPixmapCache::find(cacheKey, &cached)) {
        // The source's own disabled look would grey it; the tint already says disabled.
        cached = source.pixmap(pixels, 1.0, QIcon::Normal, state);
        QPixmapCache::insert(cacheKey, cached);
    }
    return cached;
}

// Draws a single-colour source icon in one colour, rendered at the pixel size asked for (device
// pixel ratio included) so that it stays sharp on every screen. Without a colour of its own it
// follows the application palette at paint time, so a palette change recolours it.
class TintedIconEngine final : public QIconEngine {
public:
    TintedIconEngine(QIcon source, QString sourceKey, std::optional<QColor> tint)
        : source_(std::move(source))
        , sourceKey_(std::move(sourceKey))
        , tint_(std::move(tint))
    {
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal scale = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
        painter->drawPixmap(rect, scaledPixmap(rect.size() * scale, mode, state, scale));
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }

    // Qt hands over the size in device pixels already, with the ratio it was scaled by.
    QPixmap scaledPixmap(
        const QSize& pixels, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        if (pixels.isEmpty())
            return {};
        const QColor colour = colourFor(mode);
        // Table cells repaint their symbols on every scroll step: render each one only once.
        const QString cacheKey = QStringLiteral("velvora-symbol/%1/%2x%3@%4/%5/%6")
                                     .arg(sourceKey_)
                                     .arg(pixels.width())
                                     .arg(pixels.height())
                                     .arg(scale)
                                     .arg(colour.rgba(), 8, 16)
                                     .arg(int(state));
        QPixmap cached;
        if (QPixmapCache::find(cacheKey, &cached))
            return cached;

        QImage image = sourcePixmap(source_, sourceKey_, pixels, state)
                           .toImage()
                           .convertToFormat(QImage::Format_ARGB32_Premultiplied);
        {
            QPainter painter(&image);
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            painter.fillRect(image.rect(), colour);
        }
        QPixmap tinted = QPixmap::fromImage(std::move(image));
        tinted.setDevicePixelRatio(scale);
        QPixmapCache::insert(cacheKey, tinted);
        return tinted;
    }

    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return source_.actualSize(size, mode, state);
    }

    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return source_.availableSizes(mode, state);
    }

    QString iconName() override { return source_.name(); }
    bool isNull() override { return source_.isNull(); }
    QString key() const override { return QStringLiteral("velvora-tinted"); }
    QIconEngine* clone() const override { return new TintedIconEngine(*this); }

private:
    QColor colourFor(QIcon::Mode mode) const
    {
        const QPalette palette = QGuiApplication::palette();
        if (!tint_) {
            switch (mode) {
            case QIcon::Disabled:
                return palette.color(QPalette::Disabled, QPalette::WindowText);
            case QIcon::Selected:
                return palette.color(QPalette::Active, QPalette::HighlightedText);
            default:
                return palette.color(QPalette::Active, QPalette::WindowText);
            }
        }
        QColor colour = *tint_;
        if (mode == QIcon::Disabled)
            colour.setAlphaF(colour.alphaF() * 0.4f);
        return colour;
    }

    QIcon source_;
    QString sourceKey_;
    std::optional<QColor> tint_;
};

QString pathOf(std::string_view source)
{
    return QString::fromUtf8(source.data(), qsizetype(source.size()));
}

QIcon sourceIcon(const QString& path)
{
    return path.startsWith(QLatin1String(":/")) ? QIcon(path) : QIcon::fromTheme(path);
}

QIcon tinted(const QString& name, std::optional<QColor> tint)
{
    const auto source = sourceOf(name);
    if (!source)
        return {};
    const QString path = pathOf(*source);
    const QIcon icon = sourceIcon(path);
    if (icon.isNull())
        return {};
    return QIcon(new TintedIconEngine(icon, path, std::move(tint)));
}

// The sizes, in device-independent pixels, at which the window's rows, buttons and toolbars show
// their symbols.
constexpr std::array firstPaintSizes{16, 24};

void warmUpNextSymbol(PacedSteps& paced, std::size_t index)
{
    if (index >= symbols.size())
        return;
    // A symbol's later tinting at these sizes starts from the source rasterised here.
    const QString path = pathOf(symbols[index].source);
    const QIcon icon = sourceIcon(path);
    if (!icon.isNull()) {
        const qreal scale = qApp->devicePixelRatio();
        for (const int size : firstPaintSizes)
            (void)sourcePixmap(icon, path, QSize(size, size) * scale, QIcon::Off);
    }
    paced.queue(qApp, [&paced, index] { warmUpNextSymbol(paced, index + 1); });
}

} // namespace

void install()
{
    // Qt's own list knows only the desktop's defaults; under the offscreen platform it may not
    // contain the system folders at all. XDG_DATA_HOME and XDG_DATA_DIRS come first, as the
    // freedesktop icon theme lookup asks.
    QStringList paths = QIcon::themeSearchPaths();
    const auto addPath = [&](const QString& path) {
        const QString cleaned = QDir::cleanPath(path);
        if (!paths.contains(cleaned))
            paths.append(cleaned);
    };
    for (const QString& dataDir :
        QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation))
        addPath(dataDir + QStringLiteral("/icons"));
    addPath(QStringLiteral("/usr/share/icons"));
    QIcon::setThemeSearchPaths(paths);
    // The symbol table names Adwaita's icons; other themes lack most of the "-symbolic" names.
    QIcon::setThemeName(QStringLiteral("Adwaita"));
    QIcon::setFallbackThemeName(QStringLiteral("hicolor"));
}

QIcon symbol(const QString& name)
{
    return tinted(name, std::nullopt);
}

QIcon symbol(const QString& name, const QColor& tint)
{
    return tinted(name, tint);
}

void warmUpSymbols(PacedSteps& paced)
{
    paced.queue(qApp, [&paced] { warmUpNextSymbol(paced, 0); });
}

bool isKnown(const QString& name)
{
    return sourceOf(name).has_value();
}

QStringList knownSymbols()
{
    QStringList names;
    names.reserve(qsizetype(symbols.size()));
    for (const Symbol& symbol : symbols)
        names.append(QString::fromUtf8(symbol.name.data(), qsizetype(symbol.name.size())));
    return names;
}

QIcon applicationIcon()
{
    return QIcon(QStringLiteral(":/icons/velvora.svg"));
}

} // namespace velvora::icons
