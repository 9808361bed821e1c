#include "support/MixSequencerFixture.h"

using namespace velvora;
using namespace velvora::test;

namespace {

class MixSequencerTest : public MixSequencerFixture { };

// --- Runs and their players ---

TEST_F(MixSequencerTest, AStartHandsTheRunFromTheEntryToItsPlayer)
{
    struct Case {
        bool queueMode;
        qsizetype start;
        QStringList localLog; // calls of the local player after the start
        QStringList localQueue;
        QStringList appleQueue; // the Apple Music player's new queue, if any
    };
    const Case cases[] = {
        {true, 0, {"stopBed", "play:L1", "stems:L2", "rearm"}, {"L2"}, {}},
        {true, 1, {"stopBed", "play:L2", "rearm"}, {}, {}},
        {true, 2, {"stop", "bed:5"}, {}, {"setQueue:am1,am2"}},
        {true, 3, {"stop", "bed:5"}, {}, {"setQueue:am2"}},
        {true, 4, {"stopBed", "play:L3", "rearm"}, {}, {}},
        {false, 0, {"stopBed", "play:L1", "rearm"}, {}, {}},
        {false, 2, {"stop", "bed:5"}, {}, {"setQueue:am1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "queue mode " << c.queueMode << ", start " << c.start);
        SetUp();
        setProfile(c.queueMode);
        sequencer->playAll(shape("LLAAL"));
        local->log.clear();
        player.clearCalls();
        sequencer->start(c.start);
        clock.runPending();

        EXPECT_EQ(local->log, c.localLog);
        if (c.appleQueue.isEmpty()) { // a stopped coordinator keeps its queue
            EXPECT_EQ(local->queueTitles(), c.localQueue);
        }
        EXPECT_EQ(appleCalls("setQueue"), c.appleQueue);
        EXPECT_EQ(sequencer->currentIndex(), c.start);
        EXPECT_EQ(apple.isActive(), !c.appleQueue.isEmpty());
        TearDown();
    }
}

TEST_F(MixSequencerTest, AnUnplayableTrackIsPassedOverForTheNextOfItsRun)
{
    local->failing = {"L1"};
    sequencer->playAll(shape("LLLA"));
    EXPECT_EQ(local->log, QStringList({"stopBed", "play:L1", "play:L2", "stems:L3", "rearm"}));
    EXPECT_EQ(local->queueTitles(), QStringList({"L3"}));
    clock.runPending();
    EXPECT_EQ(sequencer->currentIndex(), 1) << "the index follows the track that plays";
}

// A long playlist reaches the player's queue whole, in one handover after the old queue is
// cleared: handed over song by song, each handover copied the growing queue and redrew its view.
TEST_F(MixSequencerTest, ALongRunReachesTheQueueInOneHandover)
{
    setProfile(true);
    const QList<Track> tracks = shape(QString(300, u'L'));
    sequencer->playAll(tracks);
    QStringList expected = titles(tracks);
    expected.removeFirst();
    EXPECT_EQ(local->queueTitles(), expected);
    EXPECT_LE(local->queueHandovers, 2);
}

TEST_F(MixSequencerTest, PlayAllKeepsOnlyPlayableTracksAndPlayNowTakesAnyTrack)
{
    QList<Track> tracks = shape("LLL");
    tracks[0].drmProtected = true;
    tracks[2].isCloud = true;
    sequencer->playAll(tracks);
    EXPECT_EQ(titles(sequencer->entries()), QStringList({"L2"}));

    // Nothing playable: list and playback stay as they were.
    local->log.clear();
    sequencer->playAll({tracks[0], tracks[2]});
    EXPECT_EQ(titles(sequencer->entries()), QStringList({"L2"}));
    EXPECT_TRUE(local->log.isEmpty());

    sequencer->enqueue(tracks[1]);
    sequencer->enqueue(track("L4"));
    // playNow drops the current entry and those before it; a protected track still goes to its
    // player.
    sequencer->playNow(tracks[0]);
    EXPECT_EQ(titles(sequencer->entries()), QStringList({"L1", "L2", "L4"}));
    EXPECT_EQ(local->log.last(), "rearm");
    EXPECT_TRUE(local->log.contains("play:L1"));

    sequencer->stop();
    EXPECT_FALSE(sequencer->currentIndex());
    sequencer->playNow(tracks[2]);
    EXPECT_EQ(titles(sequencer->entries()), QStringList({"L3", "L1", "L2", "L4"}))
        << "nothing current: every entry is upcoming";
}

TEST_F(MixSequencerTest, EnqueueExtendsTheRunThatIsPlaying)
{
    // Nothing current: the track starts at once.
    sequencer->enqueue(track("L1"));
    EXPECT_EQ(local->current->title, "L1");

    // A local track joins the coordinator's queue.
    sequencer->enqueue(track("L2"));
    EXPECT_EQ(local->queueTitles(), QStringList({"L2"}));

    // An Apple Music track after a local one starts a run of its own: no player is touched.
    player.clearCalls();
    sequencer->enqueue(track("A1", "am1"));
    clock.runPending();
    EXPECT_TRUE(player.calls().isEmpty());
    EXPECT_EQ(local->queueTitles(), QStringList({"L2"}));

    // While the Apple Music run at the end of the list plays, it grows the player's queue.
    sequencer->start(2);
    clock.runPending();
    player.clearCalls();
    sequencer->enqueue(track("A2", "am2"));
    clock.runPending();
    EXPECT_EQ(player.calls(), QStringList({"insert:am2"}));
}

TEST_F(MixSequencerTest, NextDoesNotWrapAndAStartOutsideTheListStops)
{
    setProfile(true, true, true);
    sequencer->playAll(shape("LL"));
    sequencer->next();
    EXPECT_EQ(sequencer->currentIndex(), 1);
    local->log.clear();
    sequencer->next();
    EXPECT_EQ(sequencer->currentIndex(), 1);
    EXPECT_TRUE(local->log.isEmpty());

    sequencer->start(2);
    EXPECT_FALSE(sequencer->currentIndex());
    EXPECT_EQ(local->log, QStringList({"stop", "stopBed"}));
    EXPECT_EQ(sequencer->entries().size(), 2) << "stop keeps the list";
}

// --- Editing ---

TEST_F(MixSequencerTest, EditsChangeOnlyTheUpcomingEntriesAndRefillTheQueue)
{
    const QList<Track> list = shape("LLLLA");
    sequencer->playAll(list);
    sequencer->next();
    ASSERT_EQ(sequencer->currentIndex(), 1);

    sequencer->remove(list[1].id); // the current entry stays
    EXPECT_EQ(sequencer->entries().size(), 5);

    sequencer->moveUpcoming({1}, 0); // L4 before L3
    EXPECT_EQ(titles(sequencer->entries()), QStringList({"L1", "L2", "L4", "L3", "A1"}));
    EXPECT_EQ(local->queueTitles(), QStringList({"L4", "L3"}));

    sequencer->moveUpcoming({0, 1}, 3); // both after A1: the run now ends at once
    EXPECT_EQ(titles(sequencer->entries()), QStringList({"L1", "L2", "A1", "L4", "L3"}));
    EXPECT_TRUE(local->queueTitles().isEmpty());

    sequencer->remove(list[0].id); // an earlier entry: the index moves with the current one
    EXPECT_EQ(sequencer->currentIndex(), 0);
    EXPECT_EQ(sequencer->currentEntry()->title, "L2");

    sequencer->shuffleUpcoming();
    EXPECT_EQ(sequencer->entries().first().title, "L2");
    EXPECT_EQ(sequencer->entries().size(), 4);

    sequencer->clearUpcoming();
    EXPECT_EQ(titles(sequencer->entries()), QStringList({"L2"}));
    EXPECT_TRUE(local->queueTitles().isEmpty());
    EXPECT_TRUE(sequencer->upcomingEntries().isEmpty());
}

TEST_F(MixSequencerTest, RemovingAnUpcomingOffsetRemovesThatCopyOfATrackQueuedTwice)
{
    // L1 L2 X L3 X with L2 playing: the first X is upcoming offset 0, the second offset 2.
    const QList<Track> base = shape("LLL");
    const Track twice = track(QStringLiteral("X"));
    sequencer->playAll({base[0], base[1], twice, base[2], twice});
    sequencer->next();
    ASSERT_EQ(sequencer->currentIndex(), 1);

    sequencer->removeUpcoming(2);
    EXPECT_EQ(titles(sequencer->entries()), QStringList({"L1", "L2", "X", "L3"}));
    EXPECT_EQ(local->queueTitles(), QStringList({"X", "L3"}));
    EXPECT_EQ(sequencer->currentIndex(), 1) << "the history before the current entry stays";

    for (qsizetype outside : {qsizetype(-1), qsizetype(2)}) {
        sequencer->removeUpcoming(outside);
        EXPECT_EQ(sequencer->entries().size(), 4) << outside;
    }

    sequencer->stop(); // nothing current: offsets count from the first entry
    sequencer->removeUpcoming(0);
    EXPECT_EQ(titles(sequencer->entries()), QStringList({"L2", "X", "L3"}));
}

// A stop leaves nothing current, and then every entry counts as upcoming. One whose track had
// played to its end goes with those before it: what was upcoming stays upcoming, and a run that
// had ended offers nothing. Stopped while its track runs, or while another player's entry is
// current, the list stays whole.
TEST_F(MixSequencerTest, AStopAfterTheCurrentTrackEndedOffersOnlyWhatWasUpcoming)
{
    const struct {
        const char* name;
        bool queueMode;
        QString shape;
        qsizetype current;
        bool atEnd;
        QStringList upcoming; // after the stop
    } cases[] = {
        {"a run played to its end", true, "LL", 1, true, {}},
        {"a single track ended, two after it", false, "LLL", 0, true, {"L2", "L3"}},
        {"a track still playing", true, "LL", 1, false, {"L1", "L2"}},
        {"an Apple Music entry current", true, "LA", 1, true, {"L1", "A1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        setProfile(c.queueMode);
        sequencer->playAll(shape(c.shape));
        sequencer->start(c.current);
        clock.runPending();
        local->atEnd = c.atEnd;

        sequencer->stop();
        EXPECT_FALSE(sequencer->currentIndex());
        EXPECT_EQ(titles(sequencer->upcomingEntries()), c.upcoming);
        TearDown();
    }
}

TEST_F(MixSequencerTest, EditsWithNothingCurrentStartAndStopNothing)
{
    sequencer->playAll(shape("LLL"));
    sequencer->stop();
    local->log.clear();

    sequencer->moveUpcoming({2}, 0);
    EXPECT_EQ(titles(sequencer->entries()), QStringList({"L3", "L1", "L2"}));
    sequencer->shuffleUpcoming();
    EXPECT_EQ(sequencer->entries().size(), 3);
    EXPECT_EQ(sequencer->upcomingEntries().size(), 3);
    sequencer->clearUpcoming();
    EXPECT_TRUE(sequencer->entries().isEmpty());
    EXPECT_TRUE(local->log.isEmpty());
    EXPECT_TRUE(player.calls().isEmpty());
}

TEST_F(MixSequencerTest, AnEditDuringATransitionReachesTheQueueWhenItEnds)
{
    sequencer->playAll(shape("LLL"));
    clock.runPending();
    local->transitioning = true;
    sequencer->enqueue(track("L4"));
    EXPECT_EQ(local->queueTitles(), QStringList({"L2", "L3"})) << "the transition keeps its queue";

    local->advanceQueue(); // the transition lands on L2
    clock.advance(1.0);
    EXPECT_EQ(local->queueTitles(), QStringList({"L3"}));

    local->transitioning = false;
    clock.advance(MixSequencer::tickInterval);
    EXPECT_EQ(sequencer->currentIndex(), 1);
    EXPECT_EQ(local->queueTitles(), QStringList({"L3", "L4"}));
}

// --- Following the coordinator ---

TEST_F(MixSequencerTest, TheIndexFollowsTheCoordinatorOnALaterTurnAndNeverBackwards)
{
    const Track twice = track("Zweimal");
    sequencer->playAll({twice, track("Mitte"), twice, track("Ende")});
    clock.runPending();

    local->advanceQueue();
    EXPECT_EQ(sequencer->currentIndex(), 0) << "delivered on a later turn";
    clock.runPending();
    EXPECT_EQ(sequencer->currentIndex(), 1);

    local->advanceQueue(); // the same track again, further down the run
    clock.runPending();
    EXPECT_EQ(sequencer->currentIndex(), 2);

    // Started by the sequencer itself at its second place, the track keeps that place.
    sequencer->start(2);
    clock.runPending();
    EXPECT_EQ(sequencer->currentIndex(), 2);
    sequencer->start(0);
    clock.runPending();
    EXPECT_EQ(sequencer->currentIndex(), 0);
}

// --- The coming transition ---

TEST_F(MixSequencerTest, TheComingTransitionAndWhyItIsNotThePreferredOne)
{
    struct Case {
        const char* shape;
        bool usingStems;
        bool nextHasStems;
        TransitionKind kind;
        std::optional<QString> reason;
    };
    const Case cases[] = {
        {"LL", true, true, TransitionKind::ambient, std::nullopt},
        {"LL", true, false, TransitionKind::volume, "erzwungen – nächster Titel ohne Stems"},
        {"LL", false, true, TransitionKind::volume, "erzwungen – läuft noch ohne Stems"},
        {"LA", true, false, TransitionKind::overlap, "erzwungen – Apple Music ♫"},
        {"AL", false, false, TransitionKind::overlap, "erzwungen – Apple Music ♫"},
        {"AA", false, false, TransitionKind::sequential, "erzwungen – Apple Music ♫"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape);
        SetUp();
        local->profile_.transitionOrder
            = {TransitionKind::ambient, TransitionKind::volume, TransitionKind::overlap};
        local->playingOnStems = c.usingStems;
        const QList<Track> list = shape(QString::fromLatin1(c.shape));
        if (c.nextHasStems)
            local->withStems.insert(list[1].title);
        sequencer->playAll(list);
        const auto transition = sequencer->upcomingTransition();
        ASSERT_TRUE(transition);
        EXPECT_EQ(transition->first, c.kind);
        EXPECT_EQ(transition->second, c.reason);

        sequencer->next(); // nothing follows the last entry
        EXPECT_FALSE(sequencer->upcomingTransition());
        TearDown();
    }
}

} // namespace
