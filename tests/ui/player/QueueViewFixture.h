#pragma once

// The queue, the transition card and its settings on the real playback coordinator (offline
// graph, virtual clock, library database in a private folder), the real mix sequencer and the
// Apple Music controller on the fake music service.

#include "applemusic/AppleMusicController.h"
#include "core/TrackRepository.h"
#include "playback/MixSequencer.h"
#include "support/FakeMusicService.h"
#include "support/PlaybackCoordinatorFixture.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPaintEvent>
#include <QRegion>
#include <QStringList>
#include <QWidget>
#include <memory>

namespace velvora::test {

class QueueViewFixture : public PlaybackCoordinatorTest {
protected:
    void SetUp() override
    {
        PlaybackCoordinatorTest::SetUp();
        start();
        sequencer = std::make_unique<MixSequencer>(*coordinator, apple, clock);
    }

    void TearDown() override
    {
        widget.reset();
        sequencer.reset();
        PlaybackCoordinatorTest::TearDown();
    }

    // Lets the models' later steps and the views' queued refreshes run.
    void settle()
    {
        for (int i = 0; i < 4; ++i) {
            clock.runPending();
            QCoreApplication::processEvents();
        }
    }

    [[nodiscard]] TrackRepository::PlaybackSettings storedSettings()
    {
        return read(
            [](DatabaseConnection& db) { return TrackRepository::loadPlaybackSettings(db); });
    }

    [[nodiscard]] static QStringList titles(const QList<Track>& tracks)
    {
        QStringList list;
        for (const Track& track : tracks)
            list << track.title;
        return list;
    }

    FakeMusicService service{clock};
    AppleMusicController apple{service, clock};
    std::unique_ptr<MixSequencer> sequencer;
    std::unique_ptr<QWidget> widget;
};

// Collects what a widget and its descendants repaint, in the widget's own coordinates.
class PaintCounter final : public QObject {
public:
    explicit PaintCounter(QWidget& root)
        : root_(root)
    {
        root.installEventFilter(this);
        for (QWidget* child : root.findChildren<QWidget*>())
            child->installEventFilter(this);
    }

    QRegion painted;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            auto* widget = static_cast<QWidget*>(watched);
            const QRect rect = static_cast<QPaintEvent*>(event)->rect();
            painted += QRect(widget->mapTo(&root_, rect.topLeft()), rect.size());
        }
        return false;
    }

private:
    QWidget& root_;
};

} // namespace velvora::test
