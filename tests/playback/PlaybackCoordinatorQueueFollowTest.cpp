#include "support/AudioFixtures.h"
#include "support/PlaybackCoordinatorFixture.h"

using namespace velvora;
using namespace Qt::StringLiterals;

namespace {

constexpr double kFirstHertz = 440;
constexpr double kNextHertz = 1000; // far enough from the first for 10 ms windows
constexpr double kStep = 0.01; // seconds: finer than the tick, as fine as the switch should be

// Which of the two tracks of a follow are stem tracks.
struct Sides {
    const char* name;
    bool firstStems;
    bool nextStems;
};
constexpr Sides kAllSides[] = {
    {"file to file", false, false},
    {"file to stems", false, true},
    {"stems to stems", true, true},
    {"stems to file", true, false},
};

class PlaybackCoordinatorQueueFollowTest : public PlaybackCoordinatorTest {
protected:
    // A run without transitions, so that the queue's tracks follow one another at their ends.
    PlaybackCoordinator& startRun()
    {
        PlaybackCoordinator& player = start();
        changeProfile([](CrossfadeProfile& p) {
            p.enabled = false;
            p.volumeEnabled = false;
        });
        return player;
    }

    Track tone(const QString& title, double seconds, double hertz, bool stems)
    {
        return stems ? toneStemTrack(title, seconds, {hertz, hertz, hertz, hertz}, kRate)
                     : toneFileTrack(title, seconds, hertz);
    }

    // The clock time at which the next track's tone is first heard over the first one's, in 10 ms
    // windows.
    [[nodiscard]] std::optional<double> nextHeard(double from, double to) const
    {
        for (double at = from; at < to; at += 0.01) {
            const double next = recordedTone(at, at + 0.01, kNextHertz);
            if (next > 0.1 && next > recordedTone(at, at + 0.01, kFirstHertz))
                return at;
        }
        return std::nullopt;
    }

    // What the views see of the coordinator at one moment.
    struct Shown {
        double at = 0;
        std::optional<QString> title;
        std::optional<QUuid> trackID;
        double position = 0;
        double duration = 0;
        qsizetype queued = 0;
        std::optional<QString> nextTitle;
        std::optional<double> bpm;
        float speed = 1.0f;
    };
    [[nodiscard]] Shown shown() const
    {
        const PlaybackCoordinator& player = *coordinator;
        return {clock.now(), player.currentTitle(), player.currentTrackID(),
            coordinator->playhead().position(), player.duration(), player.queue().size(),
            player.nextTitle(), player.currentBPM(), player.playbackSpeed()};
    }
    // Steps the clock in kStep until `to`, noting what is shown after each step.
    std::vector<Shown> watch(double to)
    {
        std::vector<Shown> seen;
        while (clock.now() < to - 1e-9) {
            clock.advance(kStep);
            seen.push_back(shown());
        }
        return seen;
    }
};

} // namespace

// The next track is asked for seconds before the playing one ends (here at once), but the teacher
// hears the playing one to its end: until the next one is heard, everything the views show stays
// with the playing track (its title, its position running on to its end, its length and tempo, the
// queue and the next title), and all of it switches at once when the next one is heard.
TEST_F(PlaybackCoordinatorQueueFollowTest, WhatIsShownSwitchesWhenTheNextTrackIsHeard)
{
    int index = 0;
    for (const Sides& c : kAllSides) {
        SCOPED_TRACE(c.name);
        PlaybackCoordinator& player = startRun();
        const QString n = QString::number(index++);
        Track first = tone("Eins" + n, 2.0, kFirstHertz, c.firstStems);
        first.bpm = 100;
        Track next = tone("Zwei" + n, 3.0, kNextHertz, c.nextStems);
        next.bpm = 120;
        const Track third = toneFileTrack("Drei" + n, 1.0, kFirstHertz);
        int nextAnnounced = 0;
        QObject::connect(&player, &PlaybackCoordinator::currentTrackIDChanged, &player,
            [&] { nextAnnounced += player.currentTrackID() == next.id ? 1 : 0; });
        const double t0 = clock.now();
        player.play(first);
        player.setQueue({next, third});
        player.updateNextTitle();
        startRecording();
        advanceTo(t0 + 1.0);
        const std::vector<Shown> seen = watch(t0 + 3.0);

        const std::optional<double> heard = nextHeard(t0 + 1.0, t0 + 3.0);
        ASSERT_TRUE(heard);
        const auto switched = std::find_if(
            seen.begin(), seen.end(), [&](const Shown& s) { return s.title == next.title; });
        ASSERT_NE(switched, seen.end());
        EXPECT_GE(switched->at, *heard - 0.01) << "shown before it was heard";
        EXPECT_LE(switched->at, *heard + 0.04) << "shown late";

        double last = 0;
        for (auto s = seen.begin(); s != switched; ++s) {
            EXPECT_EQ(s->title, first.title) << s->at;
            EXPECT_EQ(s->trackID, first.id) << s->at;
            EXPECT_NEAR(s->duration, 2.0, 0.05) << s->at;
            EXPECT_EQ(s->queued, 2) << s->at;
            EXPECT_EQ(s->nextTitle, next.title) << s->at;
            EXPECT_EQ(s->bpm, first.bpm) << s->at;
            EXPECT_GE(s->position, last) << s->at << ": the position went back";
            last = s->position;
        }
        // The tick shows the position; the switch comes with the next one heard, which may be
        // just before the tick that would have shown the very end.
        EXPECT_GE(last, 2.0 - PlaybackCoordinator::tickInterval - 0.02)
            << "the playing track was not shown to its end";
        // At the switch, all of it at once.
        EXPECT_EQ(switched->trackID, next.id);
        EXPECT_NEAR(switched->duration, 3.0, 0.05);
        EXPECT_EQ(switched->queued, 1);
        EXPECT_EQ(switched->nextTitle, third.title);
        EXPECT_LT(switched->position, 0.1);
        EXPECT_EQ(switched->bpm, next.bpm);
        EXPECT_EQ(nextAnnounced, 1);
        EXPECT_EQ(player.usingStems(), c.nextStems);
        coordinator.reset();
        advanceTo(clock.now() + 0.2);
    }
}

// On a busy machine the main thread may go without a core for a second or more (the heard-latency
// benchmark under load saw it wait from half a second to four) while the sound server's thread
// renders on. A stall that begins a second before the playing track's end leaves no hole before
// the next one: it was placed at that end before the stall.
TEST_F(PlaybackCoordinatorQueueFollowTest, TheNextTrackFollowsWithoutAHoleThroughAStalledMainThread)
{
    constexpr double kStall = 1.5;
    int index = 0;
    for (const Sides& c : kAllSides) {
        SCOPED_TRACE(c.name);
        PlaybackCoordinator& player = startRun();
        const QString n = QString::number(index++);
        const Track first = tone("Eins" + n, 3.0, kFirstHertz, c.firstStems);
        const Track next = tone("Zwei" + n, 3.0, kNextHertz, c.nextStems);
        const double t0 = clock.now();
        player.play(first);
        player.setQueue({next});
        startRecording();
        advanceTo(t0 + 2.0);
        // The render thread plays on through the stall; no step of the main thread runs.
        const std::vector<float> stalled = output.render(std::llround(kStall * kRate));
        for (std::size_t i = 0; i < stalled.size(); i += 2)
            recorded.push_back(stalled[i]);
        advanceTo(clock.now() + 0.5);
        // From half a second in (past the first track's fade-in) to the end of what was heard.
        const std::vector<float> heard(recorded.begin() + kRate / 2, recorded.end());
        EXPECT_LT(test::longestQuiet(heard, 1e-4f, 1), kRate / 200) << "a hole between the two";
        EXPECT_GT(toneLevel({recorded.end() - kRate / 4, recorded.end()}, kNextHertz), 0.1)
            << "the next track is not heard";
        EXPECT_EQ(player.currentTitle(), next.title);
        coordinator.reset();
        advanceTo(clock.now() + 0.2);
    }
}

// With a target tempo, each track plays at its own speed from its first frame to its last: the
// playing one keeps its speed to its end (so the next begins where it ends), and the speed shown
// switches with the track.
TEST_F(PlaybackCoordinatorQueueFollowTest, EachTrackKeepsItsOwnTempoToItsEnd)
{
    PlaybackCoordinator& player = startRun();
    player.setTargetBPMEnabled(true);
    player.setTargetBPM(100);
    Track first = toneFileTrack("Eins", 2.0, kFirstHertz);
    first.bpm = 100;
    Track next = toneFileTrack("Zwei", 3.0, kNextHertz);
    next.bpm = 115; // played at 100/115 of its speed
    const double t0 = clock.now();
    player.play(first);
    player.setQueue({next});
    startRecording();
    advanceTo(t0 + 1.0);
    const std::vector<Shown> seen = watch(t0 + 3.0);
    const auto switched = std::find_if(
        seen.begin(), seen.end(), [&](const Shown& s) { return s.title == next.title; });
    ASSERT_NE(switched, seen.end());
    for (auto s = seen.begin(); s != switched; ++s)
        EXPECT_EQ(s->speed, 1.0f) << s->at;
    EXPECT_NEAR(switched->speed, 100.0 / 115.0, 0.02);

    // The first is heard at its own speed to its end: 2 s of its tone, in 20 ms windows, and the
    // next follows without a hole.
    int firstWindows = 0;
    for (double at = t0; at < t0 + 3.0; at += 0.02)
        firstWindows += recordedTone(at, at + 0.02, kFirstHertz) > 0.1 ? 1 : 0;
    EXPECT_NEAR(firstWindows, 100, 2) << "the first was not heard at its own speed to its end";
    EXPECT_LT(test::longestQuiet(recordedBetween(t0 + 0.5, t0 + 3.0), 1e-4f, 1), kRate / 200)
        << "a hole between the two";
}

// A pause or a stop in the last half second stops what is heard, the playing track; it stays the
// current one, where it stopped, with the next one still queued. Play takes it up there, and the
// next one follows at its end, announced once. A pause after its end, while the next one's files
// were still opening, leaves it at its end, and play moves on to the next one.
TEST_F(PlaybackCoordinatorQueueFollowTest, APauseBeforeTheNextTrackIsHeardEndsConsistently)
{
    struct Case {
        const char* name;
        bool stop; // else togglePlayPause
        bool afterTheEnd; // the next track's files open only after the first has ended
    };
    const Case cases[] = {
        {"pause in the lead", false, false},
        {"stop in the lead", true, false},
        {"pause after the end", false, true},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlaybackCoordinator& player = startRun();
        const QString n = QString::number(index++);
        const Track first = toneFileTrack("Eins" + n, 2.0, kFirstHertz);
        const Track next = toneFileTrack("Zwei" + n, 3.0, kNextHertz);
        const Track third = toneFileTrack("Drei" + n, 1.0, kFirstHertz);
        int nextAnnounced = 0;
        QObject::connect(&player, &PlaybackCoordinator::currentTrackIDChanged, &player,
            [&] { nextAnnounced += player.currentTrackID() == next.id ? 1 : 0; });
        const double t0 = clock.now();
        player.play(first);
        player.setQueue({next, third});
        clock.runPending();
        if (c.afterTheEnd)
            holdBackOpening();
        startRecording();
        advanceTo(t0 + (c.afterTheEnd ? 2.3 : 1.75));
        if (c.stop)
            player.stop();
        else
            player.togglePlayPause();
        if (c.afterTheEnd)
            runOpenJobs(); // the files of the next track arrive after the pause
        advanceTo(clock.now() + 1.0);
        EXPECT_FALSE(player.isPlaying());
        EXPECT_EQ(player.currentTitle(), first.title);
        EXPECT_EQ(player.currentTrackID(), first.id);
        EXPECT_NEAR(player.playhead().position(), c.afterTheEnd ? 2.0 : 1.75, 0.03);
        EXPECT_EQ(player.queue().size(), 2);
        EXPECT_EQ(player.nextTitle(), next.title);
        EXPECT_LT(recordedRms(clock.now() - 0.8, clock.now()), 1e-4) << "not silent in the pause";
        EXPECT_EQ(nextAnnounced, 0);
        EXPECT_EQ(runsFinished, 0);

        const double resumedAt = clock.now();
        player.togglePlayPause();
        runOpenJobs();
        advanceTo(resumedAt + 1.0);
        EXPECT_TRUE(player.isPlaying());
        EXPECT_EQ(player.currentTitle(), next.title);
        EXPECT_EQ(player.queue().size(), 1);
        EXPECT_EQ(player.nextTitle(), third.title);
        EXPECT_EQ(nextAnnounced, 1);
        EXPECT_GT(recordedTone(resumedAt + 0.7, resumedAt + 1.0, kNextHertz), 0.1);
        if (!c.afterTheEnd) {
            // What was left of the first is heard after the pause, and then the next.
            EXPECT_GT(recordedTone(resumedAt + 0.02, resumedAt + 0.2, kFirstHertz), 0.1);
        }
        coordinator.reset();
        advanceTo(clock.now() + 0.2);
    }
}

// A seek, another track asked for or a changed queue in the last half second: the next track that
// was about to follow is neither shown nor lost from the queue, and what follows the playing track
// is the track that stands first in the queue when it ends.
TEST_F(PlaybackCoordinatorQueueFollowTest, OtherPressesBeforeTheNextTrackIsHeardLoseNoTrack)
{
    enum class Press { seekBack, playAnother, reorderQueue };
    struct Case {
        const char* name;
        Press press;
        const char* followedBy; // the track current at the end
        qsizetype queuedAfter; // and how many stay queued
    };
    const Case cases[] = {
        {"seek back", Press::seekBack, "Zwei", 0},
        {"another track", Press::playAnother, "Drei", 1},
        {"queue reordered", Press::reorderQueue, "Drei", 1},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlaybackCoordinator& player = startRun();
        const QString n = QString::number(index++);
        const Track first = toneFileTrack("Eins" + n, 2.0, kFirstHertz);
        const Track next = toneFileTrack("Zwei" + n, 3.0, kNextHertz);
        const Track third = toneFileTrack("Drei" + n, 3.0, kNextHertz);
        QList<QUuid> announced;
        QObject::connect(&player, &PlaybackCoordinator::currentTrackIDChanged, &player, [&] {
            if (player.currentTrackID()
                && announced.value(announced.size() - 1) != *player.currentTrackID())
                announced << *player.currentTrackID();
        });
        const double t0 = clock.now();
        player.play(first);
        player.setQueue({next});
        advanceTo(t0 + 1.75);
        ASSERT_EQ(player.currentTitle(), first.title);
        switch (c.press) {
        case Press::seekBack:
            player.seek(0.5);
            break;
        case Press::playAnother:
            player.play(third);
            break;
        case Press::reorderQueue:
            player.setQueue({third, next});
            break;
        }
        advanceTo(clock.now() + 1.5);
        EXPECT_EQ(player.currentTitle(), c.followedBy + n);
        EXPECT_EQ(player.queue().size(), c.queuedAfter);
        EXPECT_EQ(
            player.queue().value(0).id, c.followedBy == QLatin1String("Zwei") ? QUuid() : next.id)
            << "the next track was lost from the queue";
        const QList<QUuid> expected{
            first.id, c.followedBy == QLatin1String("Zwei") ? next.id : third.id};
        EXPECT_EQ(announced, expected);
        EXPECT_TRUE(player.isPlaying());
        coordinator.reset();
        advanceTo(clock.now() + 0.2);
    }
}

// A next track whose file cannot be opened never becomes the current one: the playing track is
// shown, running, to its end. The alert names the failed track; it is passed over in the queue, and
// the track after it follows in its place, or the run ends with the playing track.
TEST_F(PlaybackCoordinatorQueueFollowTest, AFailedNextTrackLeavesThePlayingOneShownToItsEnd)
{
    for (const bool another : {true, false}) {
        SCOPED_TRACE(another ? "another track after it" : "the last queued track");
        PlaybackCoordinator& player = startRun();
        const QString n = another ? u"a"_s : u"b"_s;
        const Track first = toneFileTrack("Eins" + n, 2.0, kFirstHertz);
        Track broken = toneFileTrack("Kaputt" + n, 2.0, kNextHertz);
        ASSERT_TRUE(QFile::remove(broken.sourcePath.localPath()));
        const Track third = toneFileTrack("Drei" + n, 2.0, kNextHertz);
        QStringList titles;
        QObject::connect(&player, &PlaybackCoordinator::currentTitleChanged, &player,
            [&] { titles << player.currentTitle().value_or(u"(keiner)"_s); });
        const double t0 = clock.now();
        player.play(first);
        player.setQueue(another ? QList<Track>{broken, third} : QList<Track>{broken});
        startRecording();
        advanceTo(t0 + 1.0);
        std::vector<Shown> seen = watch(t0 + 1.9);
        EXPECT_TRUE(player.hasTrack());
        EXPECT_TRUE(player.isPlaying());
        ASSERT_TRUE(player.playbackError());
        EXPECT_TRUE(player.playbackError()->startsWith(u"»Kaputt"_s + n + u"« "_s));
        EXPECT_EQ(player.queue().size(), another ? 1 : 0);
        EXPECT_EQ(player.nextTitle(), another ? std::optional<QString>(third.title) : std::nullopt);
        for (const Shown& s : watch(t0 + 2.05))
            seen.push_back(s);
        double last = 0;
        for (const Shown& s : seen) {
            if (s.title == third.title)
                break;
            EXPECT_EQ(s.title, first.title) << s.at;
            EXPECT_NEAR(s.duration, 2.0, 0.05) << s.at;
            EXPECT_GE(s.position, last) << s.at;
            last = s.position;
        }
        // The tick shows the position; the switch comes with the next one heard, which may be
        // just before the tick that would have shown the very end.
        EXPECT_GE(last, 2.0 - PlaybackCoordinator::tickInterval - 0.02)
            << "the playing track was not shown to its end";

        advanceTo(t0 + 3.0);
        EXPECT_FALSE(titles.contains(broken.title)) << titles.join(u", "_s).toStdString();
        EXPECT_FALSE(titles.contains(u"(keiner)"_s)) << titles.join(u", "_s).toStdString();
        if (another) {
            EXPECT_EQ(player.currentTitle(), third.title);
            EXPECT_TRUE(player.isPlaying());
            EXPECT_EQ(runsFinished, 0);
            EXPECT_GT(recordedTone(t0 + 2.1, t0 + 2.9, kNextHertz), 0.1);
            EXPECT_LT(
                test::longestQuiet(recordedBetween(t0 + 1.0, t0 + 2.9), 1e-4f, 1), kRate / 200)
                << "a hole before the track after it";
        } else {
            EXPECT_EQ(player.currentTitle(), first.title);
            EXPECT_FALSE(player.isPlaying());
            EXPECT_EQ(runsFinished, 1);
            EXPECT_DOUBLE_EQ(player.playhead().position(), player.duration());
        }
        coordinator.reset();
        advanceTo(clock.now() + 0.2);
    }
}
