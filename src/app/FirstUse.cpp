#include "app/FirstUse.h"

#include "ui/library/TrackSorting.h"
#include "ui/shell/Icons.h"
#include "ui/shell/PacedSteps.h"
#include "ui/shell/ViewSupport.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QThreadPool>
#include <array>

namespace velvora {

namespace {

// The type sizes and weights the window's first paint draws its texts in.
constexpr std::array fontScales{1.0, 0.95, 0.9, 0.85, 0.75};
constexpr std::array fontWeights{QFont::Normal, QFont::DemiBold, QFont::Bold};

// Rasterises the letters of one of the window's fonts into the main thread's glyph cache (the
// cache belongs to the thread that paints, so no worker can fill it), one font per turn.
void prepareNextFont(std::size_t index)
{
    if (index >= fontScales.size() * fontWeights.size())
        return;
    static const QString letters = QStringLiteral(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÜabcdefghijklmnopqrstuvwxyzäöüß0123456789 .,:;!?-–…()/+%&'\"");
    const QFont font = scaledFont(QGuiApplication::font(), fontScales[index % fontScales.size()],
        fontWeights[index / fontScales.size()]);
    QImage image(QFontMetrics(font).size(Qt::TextSingleLine, letters), QImage::Format_RGB32);
    if (!image.isNull()) {
        QPainter painter(&image);
        painter.setFont(font);
        painter.drawText(image.rect(), Qt::AlignLeft, letters);
    }
    queuePacedStep(qApp, [index] { prepareNextFont(index + 1); });
}

} // namespace

void prepareWindowFirstUse()
{
    icons::prepareFirstPaint();
    QThreadPool::globalInstance()->start([font = QGuiApplication::font()] {
        (void)QFontDatabase::families();
        (void)QFontMetrics(font).horizontalAdvance(QStringLiteral("Alle Tracks"));
        // The glyphs only once the database is loaded: the main thread would wait for its lock.
        QMetaObject::invokeMethod(
            qApp, [] { queuePacedStep(qApp, [] { prepareNextFont(0); }); }, Qt::QueuedConnection);
        (void)TextSortKeys::makeCollator().sortKey(QStringLiteral("Tango"));
    });
}

} // namespace velvora
