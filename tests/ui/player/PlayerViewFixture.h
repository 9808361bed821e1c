#pragma once

// The player panel on the real coordinator (virtual clock, offline graph, temp database) and the
// real mix sequencer in front of the Apple Music controller on the fake music service.

#include "applemusic/AppleMusicController.h"
#include "playback/MixSequencer.h"
#include "support/FakeMusicService.h"
#include "support/PlaybackCoordinatorFixture.h"
#include "ui/player/PlayerView.h"

#include <QApplication>
#include <QTest>
#include <memory>

namespace velvora::test {

class PlayerViewFixture : public PlaybackCoordinatorTest {
protected:
    void SetUp() override
    {
        PlaybackCoordinatorTest::SetUp();
        start();
        apple = std::make_unique<AppleMusicController>(service, clock);
        sequencer = std::make_unique<MixSequencer>(*coordinator, *apple, clock);
    }

    void TearDown() override
    {
        view.reset();
        sequencer.reset();
        apple.reset();
        PlaybackCoordinatorTest::TearDown();
    }

    PlayerView& open()
    {
        view = std::make_unique<PlayerView>(*coordinator, *sequencer);
        view->resize(1300, 210);
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        settle();
        return *view;
    }

    // Lets the queued refresh and the repaints run.
    static void settle()
    {
        for (int i = 0; i < 3; ++i)
            QApplication::processEvents();
    }

    // A track of the given length playing from its file, its waveform scan delivered.
    void playFile(double seconds, std::optional<double> bpm = std::nullopt)
    {
        coordinator->play(fileTrack(QStringLiteral("Walzer"), seconds, bpm));
        clock.runPending();
        if (!backgroundJobs.empty())
            runBackgroundJob(backgroundJobs.size() - 1);
        settle();
    }

    FakeMusicService service{clock};
    std::unique_ptr<AppleMusicController> apple;
    std::unique_ptr<MixSequencer> sequencer;
    std::unique_ptr<PlayerView> view;
};

} // namespace velvora::test
