// The queue's list of 500 entries, each figure the best of several runs against a plain Qt
// baseline timed in the same run:
//
// ratio queue = handing the list a new row set (a model reset) and painting its viewport, with
//               the queue's model and row delegate (now-playing row, numbers, source symbols,
//               two-line titles, remove buttons), against a QListView over a QStringListModel
//               of the same 500 titles (goal <= 3)

#include "core/Track.h"
#include "support/BestOf.h"
#include "ui/player/QueueDelegate.h"
#include "ui/player/QueueModel.h"
#include "ui/shell/Icons.h"

#include <QApplication>
#include <QListView>
#include <QStringListModel>
#include <QUuid>
#include <cstdio>

using namespace velvora;
using velvora::bench::bestOf;

namespace {

constexpr int entryCount = 500;
constexpr int runs = 7;
constexpr int resetsPerRun = 20;
constexpr QSize listSize(300, 800);

QList<Track> entries(const QString& prefix)
{
    QList<Track> list;
    for (int i = 0; i < entryCount; ++i) {
        Track track;
        track.id = QUuid::createUuid();
        track.title
            = QStringLiteral("%1 Titel Nummer %2 mit einem längeren Namen").arg(prefix).arg(i);
        if (i % 3 != 0)
            track.artist = QStringLiteral("Künstler %1").arg(i % 17);
        if (i % 5 == 0)
            track.appleMusicID = QString::number(1000 + i);
        list << track;
    }
    return list;
}

QStringList titles(const QList<Track>& tracks)
{
    QStringList list;
    for (const Track& track : tracks)
        list << track.title;
    return list;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    icons::install();
    qsizetype sink = 0;

    // Two row sets taking turns, so that every hand-over is a new row set.
    const QList<Track> sets[] = {entries(QStringLiteral("A")), entries(QStringLiteral("B"))};
    const QStringList titleSets[] = {titles(sets[0]), titles(sets[1])};

    QueueModel model;
    QListView queue;
    queue.setModel(&model);
    queue.setItemDelegate(new QueueDelegate(&queue));
    queue.setUniformItemSizes(true);
    queue.setFrameShape(QFrame::NoFrame);
    queue.resize(listSize);
    queue.show();

    QStringListModel plainModel;
    QListView plain;
    plain.setModel(&plainModel);
    plain.setUniformItemSizes(true);
    plain.setFrameShape(QFrame::NoFrame);
    plain.resize(listSize);
    plain.show();
    QCoreApplication::processEvents();

    // Warm both up (fonts, symbols) outside the timing.
    model.setRows(sets[1].first(), sets[1].sliced(1), false);
    queue.doItemsLayout();
    sink += queue.viewport()->grab().width();
    plainModel.setStringList(titleSets[1]);
    plain.doItemsLayout();
    sink += plain.viewport()->grab().width();

    int turn = 0;
    const double ours = bestOf(runs, [&] {
        for (int i = 0; i < resetsPerRun; ++i, ++turn) {
            const QList<Track>& set = sets[turn % 2];
            model.setRows(set.first(), set.sliced(1), false);
            // The view lays out a new row set on its next turn; here at once.
            queue.doItemsLayout();
            sink += queue.viewport()->grab().width();
        }
    });
    const double reference = bestOf(runs, [&] {
        for (int i = 0; i < resetsPerRun; ++i, ++turn) {
            plainModel.setStringList(titleSets[turn % 2]);
            plain.doItemsLayout();
            sink += plain.viewport()->grab().width();
        }
    });

    std::printf("queue: %.3f ms per reset and paint, reference %.3f ms\n",
        ours * 1e3 / resetsPerRun, reference * 1e3 / resetsPerRun);
    std::printf("ratio queue = %.2f\n", ours / reference);
    return sink > 0 ? 0 : 1;
}
