#include "app/FirstUse.h"

#include "ui/library/TrackSorting.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QThreadPool>

namespace velvora {

void prepareWindowFirstUse()
{
    QThreadPool::globalInstance()->start([font = QGuiApplication::font()] {
        (void)QFontDatabase::families();
        (void)QFontMetrics(font).horizontalAdvance(QStringLiteral("Alle Tracks"));
        (void)TextSortKeys::makeCollator().sortKey(QStringLiteral("Tango"));
    });
}

} // namespace velvora
