/*
 * Tests how the mix sequencer passes playback between the local coordinator and the Apple Music
 * player. It covers play counting at 60 percent, the overlapped hand-offs in both directions, the
 * plain follow-on without overlaps, the list's end, play without queue mode and what keeps an
 * Apple run from ending. Each test drives the fixture's clock, the fake local player's hooks and
 * the fake Apple player's status and playhead. It then checks the local call log, the Apple calls,
 * the sequencer's current index and the shared debug log.
 */
#include "support/MixSequencerFixture.h"

using namespace velvora;
using namespace velvora::test;

namespace {

// Adds helpers that put a list into a known playing state with empty call logs, so each
// expectation sees only the calls its own test steps cause.
class MixSequencerHandoffTest : public MixSequencerFixture {
protected:
    // Starts the list at the entry and lets the Apple Music player begin when it is an Apple
    // Music entry.
    void startAt(const QList<Track>& list, qsizetype index)
    {
        sequencer->playAll(list);
        // playAll already starts the first entry, so only another index needs an explicit start.
        if (index != 0)
            sequencer->start(index);
        // Runs posted work such as the Apple queue handover, then lets half a second of timed work
        // pass before the logs are cleared.
        clock.runPending();
        clock.advance(0.5);
        local->log.clear();
        player.clearCalls();
    }

    // Counts the pause calls the fake Apple player received since the last clearCalls.
    [[nodiscard]] qsizetype pauses() const { return appleCalls("pause").size(); }

    [[nodiscard]] bool logged(const QString& line) const
    {
        // Searches the shared log's whole text, so a line logged anywhere earlier in the test also
        // matches.
        return DebugLog::shared().text().contains(line);
    }
};

// --- Play counting ---

TEST_F(MixSequencerHandoffTest, AnEntryIsReportedOnceAt60PercentForEachTimeItIsMadeCurrent)
{
    const QList<Track> list = {track("Vorher"), track("Lokal"), track("Apple", "am1", 180)};
    startAt(list, 1);
    local->duration_ = 200;
    // 60 percent of 200 s is 120 s: 119.9 s stays just below the threshold and 120 s reaches it.
    local->position_ = 119.9;
    clock.advance(0.5);
    EXPECT_TRUE(played.isEmpty());
    local->position_ = 120;
    clock.advance(0.5);
    EXPECT_EQ(played, QStringList({"Lokal"}));

    // Its stems arrive and the coordinator reloads it: the same play, announced again.
    local->hooks.currentTrackIDAssigned(list[1].id);
    // Announcing the current entry's id again is the same play, so the count stays at one.
    clock.advance(0.5);
    EXPECT_EQ(played.size(), 1);

    local->position_ = 10; // seeking back and forth
    clock.advance(0.5);
    local->position_ = 150;
    clock.advance(0.5);
    EXPECT_EQ(played.size(), 1);

    // Removing the entry before it moves the current entry from index 1 to 0; at 150 s of 200 it
    // is past 120 s and is reported again at once.
    sequencer->remove(list[0].id); // the current entry moves up and counts anew
    clock.advance(0.5);
    EXPECT_EQ(played, QStringList({"Lokal", "Lokal"}));
    // A restart counts anew, and the position is still past the threshold.
    sequencer->start(0); // started anew
    clock.advance(0.5);
    EXPECT_EQ(played.size(), 3);

    // A duration of 0 never counts.
    sequencer->start(0);
    local->duration_ = 0;
    clock.advance(1.0);
    EXPECT_EQ(played.size(), 3);

    // Apple Music counts by its own playhead.
    sequencer->start(1);
    clock.runPending();
    // 60 percent of the 180 s song is 108 s.
    applePlaysAt(107.9);
    EXPECT_EQ(played.size(), 3);
    applePlaysAt(108);
    EXPECT_EQ(played.last(), "Apple");
}

// --- Apple Music to local ---

TEST_F(MixSequencerHandoffTest, LocalFadesInFiveSecondsBeforeTheAppleSongEndsAndAppleStopsAfterIt)
{
    startAt({track("Apple", "am1", 180), track("Lokal"), track("Danach")}, 0);
    // The hand-off point is 175 s, five seconds before the 180 s end.
    applePlaysAt(174.9);
    EXPECT_TRUE(local->log.isEmpty());
    applePlaysAt(175);
    EXPECT_EQ(local->log, QStringList({"play:Lokal fade 5", "stems:Danach", "rearm", "stopBed"}));
    EXPECT_EQ(sequencer->currentIndex(), 1);
    EXPECT_EQ(local->queueTitles(), QStringList({"Danach"}));
    EXPECT_EQ(pauses(), 0) << "both sound together";
    clock.runPending();
    EXPECT_TRUE(logged("🔀 Handoff Apple→lokal: Lokal"));

    // The song ends at 180 s; the player is paused 0.4 s after that, once.
    clock.advance(4.8);
    EXPECT_EQ(pauses(), 0);
    clock.advance(0.7);
    EXPECT_EQ(pauses(), 1);
    EXPECT_FALSE(apple.isActive());
    clock.advance(10);
    EXPECT_EQ(pauses(), 1);
}

TEST_F(MixSequencerHandoffTest, AStartOrStopBeforeTheDelayedAppleStopCancelsIt)
{
    // Each case intervenes after the hand-off but before the delayed pause, which must then never
    // arrive.
    struct Case {
        const char* name;
        std::function<void(MixSequencer&)> intervene;
        bool appleActiveAfter;
    };
    const Case cases[] = {
        {"start of the Apple Music entry",
            [this](MixSequencer& s) {
                // Rewinding both the fake player and the playhead makes the restarted entry begin
                // at 0 s rather than at 175 s.
                player.setTime(0);
                apple.playhead().setPosition(0);
                s.start(0);
            },
            true},
        {"stop", [](MixSequencer& s) { s.stop(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp and TearDown by hand give each case a fresh fixture inside one test.
        SetUp();
        startAt({track("Apple", "am1", 180), track("Lokal")}, 0);
        applePlaysAt(175);
        ASSERT_EQ(sequencer->currentIndex(), 1);
        c.intervene(*sequencer);
        clock.runPending();
        // Counting after runPending lets the intervention's own calls pass, so only the delayed
        // pause could raise the count.
        const qsizetype pausesBefore = pauses();
        clock.advance(10);
        EXPECT_EQ(pauses(), pausesBefore);
        EXPECT_EQ(apple.isActive(), c.appleActiveAfter);
        TearDown();
    }
}

TEST_F(MixSequencerHandoffTest, AnUnknownAppleDurationWaitsForTheEndOfTheSong)
{
    // With duration 0 there is no hand-off point, so even 500 s starts nothing; only the stopped
    // status moves on, without a fade.
    startAt({track("Apple", "am1", 0), track("Lokal")}, 0);
    applePlaysAt(500);
    EXPECT_TRUE(local->log.isEmpty());
    player.setStatus(MusicPlayer::PlaybackStatus::stopped);
    clock.advance(0.5);
    EXPECT_EQ(local->log.first(), "stopBed");
    EXPECT_EQ(local->log.at(1), "play:Lokal");
}

// --- Local to Apple Music ---

TEST_F(MixSequencerHandoffTest, TheLocalTrackFadesOutOverWhatIsLeftOfItWithinHalfASecondToFive)
{
    struct Case {
        double position; // of a 200 s track
        const char* fadeOut;
    };
    // The fade is what is left of the track, held between 0.5 and 5 s: 200 − 195 = 5, 200 − 197 =
    // 3, and 0.2 s or a negative rest rises to 0.5.
    const Case cases[]
        = {{195, "fadeOut:5"}, {197, "fadeOut:3"}, {199.8, "fadeOut:0.5"}, {210, "fadeOut:0.5"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        SetUp();
        startAt({track("Lokal"), track("Apple", "am1"), track("Apple 2", "am2")}, 0);
        local->duration_ = 200;
        local->position_ = c.position;
        local->hooks.approachingEnd();
        EXPECT_EQ(local->log, QStringList({c.fadeOut, "bed:5"}));
        EXPECT_EQ(sequencer->currentIndex(), 1);
        EXPECT_FALSE(logged("🔀 Handoff lokal→Apple: Apple")) << "logged after the hand-off";
        clock.runPending();
        // The Apple queue holds the whole Apple run from the new current entry.
        EXPECT_EQ(appleCalls("setQueue"), QStringList({"setQueue:am1,am2"}));
        EXPECT_TRUE(logged("🔀 Handoff lokal→Apple: Apple"));

        // The silent local track ends later; that changes nothing.
        local->log.clear();
        // The faded-out track's own end must not move the list a second time.
        local->hooks.runFinished();
        EXPECT_TRUE(local->log.isEmpty());
        EXPECT_EQ(sequencer->currentIndex(), 1);
        TearDown();
    }
}

// --- Without overlaps, at the end of the list, without queue mode ---

TEST_F(MixSequencerHandoffTest, WithoutOverlapsOneRunFollowsTheOtherAtItsEnd)
{
    // The second flag turns overlaps off: the approaching end does nothing and only the run's
    // finish hands over.
    setProfile(true, false);
    startAt({track("Lokal"), track("Apple", "am1", 180), track("Lokal 2")}, 0);
    local->hooks.approachingEnd();
    EXPECT_TRUE(local->log.isEmpty());

    local->hooks.runFinished();
    EXPECT_EQ(local->log, QStringList({"stop", "bed:5"}));
    clock.runPending();
    EXPECT_EQ(appleCalls("setQueue"), QStringList({"setQueue:am1"}));

    clock.advance(0.5);
    // One second before the end, no overlap has started the local entry.
    applePlaysAt(179);
    EXPECT_EQ(sequencer->currentIndex(), 1) << "no overlap into the local run";
    player.setStatus(MusicPlayer::PlaybackStatus::stopped);
    clock.advance(0.5);
    EXPECT_EQ(sequencer->currentIndex(), 2);
    EXPECT_TRUE(local->log.contains("play:Lokal 2"));
    EXPECT_FALSE(logged("Handoff"));
}

TEST_F(MixSequencerHandoffTest, AtTheEndOfTheListRepeatAllStartsAgain)
{
    struct Case {
        bool lastIsApple;
        bool repeatAll;
        std::optional<qsizetype> indexAfter;
    };
    // Ending on the last entry restarts at 0 with repeat all; without it an Apple run stops with
    // nothing current, and a finished local run keeps its index.
    const Case cases[] = {
        {true, true, 0},
        {true, false, std::nullopt},
        {false, true, 0},
        {false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(
            testing::Message() << "Apple last " << c.lastIsApple << ", repeat " << c.repeatAll);
        SetUp();
        setProfile(true, true, c.repeatAll);
        const Track apple = track("Apple", "am1");
        const Track file = track("Lokal");
        startAt(c.lastIsApple ? QList<Track>{file, apple} : QList<Track>{apple, file}, 1);
        if (c.lastIsApple) {
            player.setStatus(MusicPlayer::PlaybackStatus::stopped);
            clock.advance(0.5);
        } else {
            local->hooks.runFinished();
            clock.runPending();
        }
        EXPECT_EQ(sequencer->currentIndex(), c.indexAfter);
        const bool startedAgain = c.indexAfter == 0;
        // A restart shows either as the local track playing again or as one new Apple queue,
        // whichever entry is first.
        EXPECT_EQ(
            local->log.contains("play:Lokal") || appleCalls("setQueue").size() == 1, startedAgain);
        TearDown();
    }
}

TEST_F(MixSequencerHandoffTest, WithoutQueueModeAnAppleEntryStopsAfterPlayingAndLocalEndsAlone)
{
    // Without queue mode the Apple entry ends with nothing current, and neither local end hook
    // moves on from index 1.
    setProfile(false);
    startAt({track("Apple", "am1"), track("Lokal")}, 0);
    player.setStatus(MusicPlayer::PlaybackStatus::stopped);
    clock.advance(0.5);
    EXPECT_FALSE(sequencer->currentIndex());

    sequencer->start(1);
    local->log.clear();
    local->hooks.runFinished();
    local->hooks.approachingEnd();
    EXPECT_TRUE(local->log.isEmpty());
    EXPECT_EQ(sequencer->currentIndex(), 1);
}

// --- What never moves the list on, and what does ---

TEST_F(MixSequencerHandoffTest, APausedOrNotYetPlayingAppleRunNeverEnds)
{
    startAt({track("Apple", "am1"), track("Lokal")}, 0);
    player.setStatus(MusicPlayer::PlaybackStatus::paused);
    clock.advance(10);
    EXPECT_EQ(sequencer->currentIndex(), 0);

    // A new run whose songs are still being looked up has not played yet.
    service.hold(FakeMusicService::Request::librarySong);
    // While the library lookup is held, the new run has not begun, so a stopped status must not
    // end it.
    sequencer->playAll({track("Apple 2", "am2"), track("Lokal")});
    player.setStatus(MusicPlayer::PlaybackStatus::stopped);
    clock.advance(10);
    EXPECT_EQ(sequencer->currentIndex(), 0);
    EXPECT_FALSE(local->log.contains("play:Lokal"));
}

TEST_F(MixSequencerHandoffTest, TheTickFollowsTheApplePlayerAndARunWithAMissingLastSongEnds)
{
    Track missing = track("Fehlt");
    // This Apple ID never reaches the player: only two entries land in its queue.
    missing.appleMusicID = QStringLiteral("gone");
    startAt({track("Apple", "am1"), track("Apple 2", "am2"), missing, track("Lokal")}, 0);
    EXPECT_EQ(player.entries().size(), 2u);

    // The sequencer's index follows the Apple player's current song on the next tick.
    player.setCurrentIndex(1);
    clock.advance(0.5);
    EXPECT_EQ(sequencer->currentIndex(), 1);

    // The stop ends the whole run, the unresolved entry included, and the list moves on to index
    // 3.
    player.setStatus(MusicPlayer::PlaybackStatus::stopped);
    clock.advance(0.5);
    EXPECT_EQ(sequencer->currentIndex(), 3);
    EXPECT_TRUE(local->log.contains("play:Lokal"));
}

TEST_F(MixSequencerHandoffTest, LeavingAHoldStartsOnlyAnAppleEntry)
{
    EXPECT_FALSE(local->hooks.holdResumeExternal()) << "nothing current";
    startAt({track("Lokal"), track("Apple", "am1"), track("Lokal 2")}, 0);
    // With a local entry current and an Apple entry next, it moves to that entry and returns true.
    EXPECT_TRUE(local->hooks.holdResumeExternal());
    EXPECT_EQ(sequencer->currentIndex(), 1);
    // Now a local entry is next, so it refuses and the index stays.
    EXPECT_FALSE(local->hooks.holdResumeExternal());
    EXPECT_EQ(sequencer->currentIndex(), 1);
}

} // namespace
