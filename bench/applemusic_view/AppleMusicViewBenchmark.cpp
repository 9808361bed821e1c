// The Apple Music queue panel's list of 500 entries with covers, the best of several runs against
// the same list painting plain squares in the covers' places, timed in the same run:
//
// ratio queue_artwork = the first paint and a full scroll, page by page, of the list with its
//                       32-point covers coming from the artwork cache, against the same list and
//                       rows with plain squares instead of covers (goal <= 2)
//
// It also checks the cache's promise: the loader is asked once per row painted at first, once
// per further row while scrolling down, and not at all when scrolling back.

#include "platform/musicservice/ArtworkLoader.h"
#include "support/BestOf.h"
#include "ui/applemusic/AppleQueueRowDelegate.h"
#include "ui/applemusic/ArtworkCache.h"
#include "ui/applemusic/UpcomingEntriesModel.h"

#include <QApplication>
#include <QBuffer>
#include <QColor>
#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QListView>
#include <QPointer>
#include <QScrollBar>
#include <QTimer>
#include <cstdio>

using namespace velvora;

namespace {

constexpr int runs = 7;
constexpr int entryCount = 500;
const QSize listSize(320, 640);

// Answers on the next turn with a square picture in one of a few colours, as a service would.
class CountingLoader final : public ArtworkLoader {
public:
    void load(const MusicArtwork& artwork, int pixelSize, QObject* context,
        std::function<void(QByteArray)> done) override
    {
        ++calls;
        const int hue = static_cast<int>(qHash(artwork.key) % 12) * 30;
        const QString key = QString::number(hue) + u'@' + QString::number(pixelSize);
        auto found = encoded_.find(key);
        if (found == encoded_.end()) {
            QImage image(pixelSize, pixelSize, QImage::Format_RGB32);
            image.fill(QColor::fromHsv(hue, 160, 200));
            QByteArray data;
            QBuffer buffer(&data);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "PNG");
            found = encoded_.insert(key, data);
        }
        QTimer::singleShot(0, context, [done = std::move(done), data = *found] { done(data); });
    }

    int calls = 0;

private:
    QHash<QString, QByteArray> encoded_;
};

void flush()
{
    QApplication::processEvents();
}

void settle(const ArtworkCache& cache)
{
    QElapsedTimer timer;
    timer.start();
    while (cache.pendingCount() > 0 && timer.elapsed() < 10'000)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    flush();
}

int visibleRows(QListView& list)
{
    int rows = 0;
    for (int row = 0; row < list.model()->rowCount(); ++row)
        rows += list.visualRect(list.model()->index(row, 0)).intersects(list.viewport()->rect());
    return rows;
}

// The first paint at the top, then one paint per page down to the end.
long paintThrough(QListView& list)
{
    long sink = 0;
    QScrollBar* bar = list.verticalScrollBar();
    const int page = list.viewport()->height();
    for (int value = 0;; value += page) {
        bar->setValue(std::min(value, bar->maximum()));
        sink += list.viewport()->grab().width();
        if (value >= bar->maximum())
            break;
    }
    return sink;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    std::vector<MusicPlayer::Entry> entries;
    for (int i = 0; i < entryCount; ++i) {
        MusicSong song{QStringLiteral("s%1").arg(i), QStringLiteral("Titel Nummer %1").arg(i),
            QStringLiteral("Künstlerin %1").arg(i), std::nullopt, 200.0,
            MusicArtwork{QStringLiteral("cover-%1").arg(i)}};
        entries.push_back(
            {QStringLiteral("E%1").arg(i), song.title, song.artistName, song.artwork, song});
    }
    UpcomingEntriesModel model;
    model.setEntries(entries);

    CountingLoader loader;
    ArtworkCache cache(loader);
    const auto makeList = [&](ArtworkCache* withCache) {
        auto* list = new QListView;
        list->setModel(&model);
        list->setItemDelegate(new AppleQueueRowDelegate(withCache, list));
        list->setUniformItemSizes(true);
        list->setSelectionMode(QAbstractItemView::NoSelection);
        list->setFrameShape(QFrame::NoFrame);
        list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        list->resize(listSize);
        list->show();
        return list;
    };
    std::unique_ptr<QListView> covers(makeList(&cache));
    std::unique_ptr<QListView> squares(makeList(nullptr));
    flush();

    // The loader's calls: the first paint, a full scroll down, and back up.
    covers->viewport()->repaint();
    const int firstPaint = loader.calls;
    const int firstRows = visibleRows(*covers);
    settle(cache);
    QScrollBar* bar = covers->verticalScrollBar();
    const int page = covers->viewport()->height();
    for (int value = 0;; value += page) {
        bar->setValue(std::min(value, bar->maximum()));
        covers->viewport()->repaint();
        settle(cache);
        if (value >= bar->maximum())
            break;
    }
    const int fullScroll = loader.calls;
    for (int value = bar->maximum();; value -= page) {
        bar->setValue(std::max(value, 0));
        covers->viewport()->repaint();
        settle(cache);
        if (value <= 0)
            break;
    }
    const int back = loader.calls - fullScroll;
    std::printf("loader calls: %d at the first paint (%d rows visible), %d after scrolling down "
                "(%d rows), %d more scrolling back\n",
        firstPaint, firstRows, fullScroll, entryCount, back);
    const bool promiseKept = firstPaint == firstRows && fullScroll == entryCount && back == 0;
    if (!promiseKept)
        std::printf("the cache asked the loader more or less often than once per painted row\n");

    long sink = 0;
    const double ours = bench::bestOf(runs, [&] { sink += paintThrough(*covers); });
    const double reference = bench::bestOf(runs, [&] { sink += paintThrough(*squares); });
    std::printf("queue_artwork: %.3f ms per first paint and full scroll, reference %.3f ms (%ld)\n",
        ours * 1e3, reference * 1e3, sink);
    std::printf("ratio queue_artwork = %.2f\n", ours / reference);
    return promiseKept ? 0 : 1;
}
