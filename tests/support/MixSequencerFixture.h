#pragma once

// The mix sequencer on the virtual clock, between a scripted local player and the real Apple
// Music controller on the fake music service. Header-only: velvora_test_support does not link
// playback.

#include "applemusic/AppleMusicController.h"
#include "core/DebugLog.h"
#include "playback/MixSequencer.h"
#include "support/FakeMusicService.h"
#include "support/VirtualClock.h"

#include <QSet>
#include <QStringList>
#include <gtest/gtest.h>
#include <memory>

namespace velvora::test {

// Stands in for the playback coordinator: writes every call the sequencer makes to `log`
// ("play:T", "play:T fade 5", "stop", "fadeOut:0.5", "bed:5", "stopBed", "rearm", "stems:T") and
// answers from fields the test sets. Playing a track assigns the current track and reports it at
// once, as the coordinator does; the sequencer delivers it to itself later.
class FakeMixLocalPlayer final : public MixSequencer::LocalPlayer {
public:
    void setHooks(Hooks h) override { hooks = std::move(h); }

    void play(const Track& track) override { start(track, QStringLiteral("play:") + track.title); }
    void play(const Track& track, double fadeIn) override
    {
        start(track, QStringLiteral("play:%1 fade %2").arg(track.title).arg(fadeIn));
    }
    void stop() override { log << QStringLiteral("stop"); }
    void fadeOut(double seconds) override { log << QStringLiteral("fadeOut:%1").arg(seconds); }
    void startAmbientBed(double release) override { log << QStringLiteral("bed:%1").arg(release); }
    void stopAmbientBed() override { log << QStringLiteral("stopBed"); }
    void rearmTransition() override { log << QStringLiteral("rearm"); }
    void updateNextTitle() override { }
    [[nodiscard]] bool hasStems(const Track& track) const override
    {
        return withStems.contains(track.title);
    }
    [[nodiscard]] QList<Track> queue() const override { return queue_; }
    void setQueue(const QList<Track>& q) override
    {
        queue_ = q;
        ++queueHandovers;
    }
    void wantStems(const Track& track) override { log << QStringLiteral("stems:") + track.title; }

    [[nodiscard]] bool hasTrack() const override { return current.has_value(); }
    [[nodiscard]] bool usingStems() const override { return playingOnStems; }
    [[nodiscard]] std::optional<QUuid> currentTrackID() const override
    {
        return current ? std::optional<QUuid>(current->id) : std::nullopt;
    }
    [[nodiscard]] CrossfadeProfile profile() const override { return profile_; }
    [[nodiscard]] bool inTransition() const override { return transitioning; }
    [[nodiscard]] double duration() const override { return duration_; }
    [[nodiscard]] double position() const override { return position_; }
    [[nodiscard]] double currentPosition() const override { return position_; }
    [[nodiscard]] bool stoppedAtEnd() const override { return atEnd; }

    // The coordinator moving on through its own queue at a track's end.
    void advanceQueue()
    {
        ASSERT_FALSE(queue_.isEmpty());
        const Track next = queue_.takeFirst();
        current = next;
        if (hooks.currentTrackIDAssigned)
            hooks.currentTrackIDAssigned(next.id);
    }

    [[nodiscard]] QStringList queueTitles() const
    {
        QStringList titles;
        for (const Track& track : queue_)
            titles << track.title;
        return titles;
    }

    Hooks hooks;
    QStringList log;
    int queueHandovers = 0; // calls of setQueue
    CrossfadeProfile profile_;
    QSet<QString> failing; // titles that cannot be played
    QSet<QString> withStems;
    bool playingOnStems = false;
    bool transitioning = false;
    double duration_ = 0;
    double position_ = 0;
    bool atEnd = false; // the current track has played to its end
    std::optional<Track> current;

private:
    void start(const Track& track, const QString& line)
    {
        log << line;
        if (failing.contains(track.title)) {
            current.reset();
            return;
        }
        current = track;
        if (hooks.currentTrackIDAssigned)
            hooks.currentTrackIDAssigned(track.id);
    }

    QList<Track> queue_;
};

class MixSequencerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto fake = std::make_unique<FakeMixLocalPlayer>();
        local = fake.get();
        sequencer = std::make_unique<MixSequencer>(std::move(fake), apple, clock);
        sequencer->onTrackPlayed = [this](const Track& track) { played << track.title; };
        DebugLog::shared().setText(QString());
    }

    void TearDown() override { sequencer.reset(); }

    // A local track, or an Apple Music one (known to the service, 180 s) when `appleID` is set.
    Track track(const QString& title, std::optional<QString> appleID = std::nullopt,
        double appleSeconds = 180.0)
    {
        Track t;
        t.id = QUuid::createUuid();
        t.title = title;
        t.appleMusicID = appleID;
        if (appleID)
            service.library.push_back(fakeSong(*appleID, title, appleSeconds));
        return t;
    }

    // A list from a shape like "LLAAL"; titles L1, L2, A1, A2, L3 in order of their kind.
    QList<Track> shape(const QString& kinds)
    {
        QList<Track> list;
        int locals = 0;
        int apples = 0;
        for (QChar kind : kinds) {
            if (kind == u'A') {
                const QString n = QString::number(++apples);
                list << track(QStringLiteral("A") + n, QStringLiteral("am") + n);
            } else {
                list << track(QStringLiteral("L") + QString::number(++locals));
            }
        }
        return list;
    }

    void setProfile(bool queueMode, bool overlap = true, bool repeatAll = false)
    {
        local->profile_.queueMode = queueMode;
        local->profile_.overlapEnabled = overlap;
        local->profile_.repeatAll = repeatAll;
    }

    [[nodiscard]] QStringList titles(const QList<Track>& tracks) const
    {
        QStringList list;
        for (const Track& t : tracks)
            list << t.title;
        return list;
    }

    [[nodiscard]] QStringList appleCalls(const QString& prefix) const
    {
        return player.calls().filter(prefix);
    }

    // The Apple Music player at this time of its current song, seen by both timers.
    void applePlaysAt(double seconds)
    {
        player.setTime(seconds);
        clock.advance(0.5);
    }

    VirtualClock clock;
    FakeMusicService service{clock};
    FakeMusicPlayer& player = service.fakePlayer();
    AppleMusicController apple{service, clock};
    FakeMixLocalPlayer* local = nullptr;
    std::unique_ptr<MixSequencer> sequencer;
    QStringList played;
};

} // namespace velvora::test
