#pragma once

// The Apple Music views on the real controller over the fake music service and the virtual
// clock; the browser and the player bar also on the real playback coordinator (offline graph,
// library database in a private folder).

#include "applemusic/AppleMusicController.h"
#include "platform/musicservice/ArtworkLoader.h"
#include "support/FakeMusicService.h"
#include "support/PlaybackCoordinatorFixture.h"
#include "support/VirtualClock.h"
#include "ui/applemusic/ArtworkCache.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace velvora::test {

// A loader that writes down every request and answers only when the test says so.
class HeldArtworkLoader final : public ArtworkLoader {
public:
    struct Request {
        QString key;
        int pixelSize = 0;
        QPointer<QObject> context;
        std::function<void(QByteArray)> done;
    };

    void load(const MusicArtwork& artwork, int pixelSize, QObject* context,
        std::function<void(QByteArray)> done) override
    {
        requests.push_back({artwork.key, pixelSize, context, std::move(done)});
    }

    // Answers every request not yet answered with a square of this colour (empty data for an
    // invalid colour).
    void answerAll(const QColor& colour)
    {
        for (Request& request : requests) {
            if (!request.done)
                continue;
            auto done = std::move(request.done);
            request.done = nullptr;
            if (request.context)
                done(colour.isValid() ? png(colour, request.pixelSize) : QByteArray());
        }
    }

    static QByteArray png(const QColor& colour, int size)
    {
        QImage image(size, size, QImage::Format_RGB32);
        image.fill(colour);
        QByteArray data;
        QBuffer buffer(&data);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return data;
    }

    std::vector<Request> requests;
};

struct ClockOnly : ::testing::Test {
    VirtualClock clock;
};

template <class Base> class AppleMusicFixture : public Base {
protected:
    using Request = FakeMusicService::Request;

    void TearDown() override
    {
        widgets.clear();
        apple.reset();
        Base::TearDown();
    }

    // The controller reads the access status when it is made: set `service.status` first.
    AppleMusicController& controller()
    {
        if (!apple)
            apple = std::make_unique<AppleMusicController>(service, this->clock);
        return *apple;
    }

    template <class W> W& show(std::unique_ptr<W> widget, QSize size)
    {
        W& shown = *widget;
        shown.resize(size);
        shown.show();
        QApplication::setActiveWindow(&shown);
        widgets.push_back(std::move(widget));
        settle();
        return shown;
    }

    // Lets the controller's later steps, the views' queued refreshes and the repaints run.
    void settle()
    {
        for (int i = 0; i < 4; ++i) {
            this->clock.runPending();
            QApplication::processEvents();
        }
    }

    // Waits for the covers decoded on worker threads.
    void settleArtwork(const ArtworkCache& cache)
    {
        QElapsedTimer timer;
        timer.start();
        while (cache.pendingCount() > 0 && timer.elapsed() < 10'000) {
            this->clock.runPending();
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        settle();
    }

    static MusicSong song(
        const QString& id, const QString& title, std::optional<MusicArtwork> artwork = std::nullopt)
    {
        MusicSong made = fakeSong(id, title);
        made.artwork = std::move(artwork);
        return made;
    }

    FakeMusicService service{this->clock};
    FakeMusicPlayer& player = service.fakePlayer();
    std::unique_ptr<AppleMusicController> apple;
    std::vector<std::unique_ptr<QWidget>> widgets;
};

// With the playback coordinator, for the views that hold the player bar.
class AppleMusicViewFixture : public AppleMusicFixture<PlaybackCoordinatorTest> {
protected:
    void SetUp() override
    {
        AppleMusicFixture::SetUp();
        start();
    }
};

} // namespace velvora::test
